#pragma once
#include "media/Icon.h"

#include <QByteArray>
#include <QColor>
#include <QFont>
#include <QImage>
#include <QString>
#include <cstdint>

// Everything the player draws over a recorded picture: caption, time label,
// click rings and cursor. Widget-free and free of player state, so that the
// player and the video export draw exactly the same pixels.

// A colour value of the recording: 0x00BBGGRR.
QColor ColorFromWindows(int32_t value);

// Font sizes are points on a 96-dpi screen, as the recordings were made.
int PointsToPixels(int points);

// "宋体", "SimSun" and "MS Sans Serif" name faces that Linux machines lack;
// they are mapped onto an installed face that covers Chinese. Run once at start-up.
void InstallFontSubstitutions();

struct CaptionStyle {
    QString text;
    int x = 0;
    int y = 0;
    int sizePoints = 9;
    QString fontName;
    int32_t color = 0;
    bool bold = false;
    bool italic = false;
    bool underline = false;
    bool strikeOut = false;
};

QFont CaptionFont(const CaptionStyle& style);
// Writes the caption with its top-left corner at (x, y), no background.
void DrawCaption(QImage& canvas, const CaptionStyle& style);

// The time label: 10 pt bold red "宋体" in the top-right corner, over a
// 100 × 20 area whose pixels are saved before and restored after.
inline constexpr int kTimeLabelWidth = 100;
inline constexpr int kTimeLabelHeight = 20;
QFont TimeLabelFont();
QImage SaveTimeLabelBackground(const QImage& canvas);
void RestoreTimeLabelBackground(QImage& canvas, const QImage& background);
void DrawTimeLabel(QImage& canvas, const QString& text);

// Click rings around (x, y): pen width 2, yellow for kind "2", red otherwise;
// kind "3" adds a ring of radius 20 to the ring of radius 15.
void DrawClickRings(QImage& canvas, int x, int y, const QByteArray& kind);

// The cursor: the rectangle of the icon's size at (x, y) is copied into
// background (outside the canvas it holds zeros), restored by drawing
// background back, and the icon drawn as DrawIcon draws it.
// The saved rectangle runs from the truncations of (x, y) to those of
// (width + x, height + y), sums in floating point, and is fitted into a
// width × height picture.
QImage SaveCursorBackground(const QImage& canvas, float x, float y, int width, int height);
void RestoreBackground(QImage& canvas, const QImage& background, int x, int y);
void DrawCursor(QImage& canvas, int x, int y, const CursorIcon& icon);

// A cursor coordinate turned into a pixel coordinate: truncated toward zero,
// held within a range where pixel arithmetic cannot overflow.
inline int TruncToPixel(float v)
{
    if (!(v > -1.0e8f))
        return -100000000;
    if (v > 1.0e8f)
        return 100000000;
    return static_cast<int>(v);
}

// One coordinate of glide step s of steps between from and to, in single
// precision (difference, times s, divided by steps, plus from).
inline float GlideCoordinate(float from, float to, int s, int steps)
{
    return (to - from) * static_cast<float>(s) / static_cast<float>(steps) + from;
}
