// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include "media/Icon.h"
#include "media/Picture.h"

#include <cstdint>
#include <string>
#include <vector>

// Where everything the player draws over a recorded picture goes: caption,
// time label, click rings and cursor. Free of player state and of any
// toolkit, so that every front end places them alike; the caption and the
// time label are written by the front end's own text drawing.

// A colour value of the recording, 0x00BBGGRR, as a pixel 0xFFRRGGBB.
uint32_t RgbFromWindows(int32_t value);

// Font sizes are points on a 96-dpi screen, as the recordings were made.
int PointsToPixels(int points);

struct CaptionStyle {
    std::string text; // UTF-8
    int x = 0;        // top-left corner of the text
    int y = 0;
    int sizePoints = 9;
    std::string fontName; // UTF-8; empty means "宋体"
    int32_t color = 0;
    bool bold = false;
    bool italic = false;
    bool underline = false;
    bool strikeOut = false;
};

// The time label: 10 pt bold red "宋体" in the top-right corner, over a
// 100 × 20 area whose pixels are saved before and restored after.
inline constexpr int kTimeLabelWidth = 100;
inline constexpr int kTimeLabelHeight = 20;
inline constexpr uint32_t kTimeLabelColor = 0xFFFF0000u;
inline constexpr int kTimeLabelPoints = 10;
// The top-left corner of the time label's text and area.
Point TimeLabelPosition(const Picture& canvas);
Picture SaveTimeLabelBackground(const Picture& canvas);
void RestoreTimeLabelBackground(Picture& canvas, const Picture& background);

// A click ring: the circle inscribed in `bounds` (its right and bottom edges
// excluded, as the platform's ellipse excludes them), drawn with a pen
// `penWidth` wide.
struct ClickRing {
    Rect bounds;
    uint32_t color = 0;
    int penWidth = 2;
};
// The rings around (x, y): yellow for kind "2", red otherwise; kind "3" adds
// a ring of radius 20 to the ring of radius 15.
std::vector<ClickRing> ClickRings(int x, int y, const std::string& kind);
// Draws a ring by one pixel rule, the same in every front end: the pixels
// whose centres lie within half the pen's width of the circle inscribed in
// the bounds. Only circles (square bounds).
void DrawClickRing(Picture& canvas, const ClickRing& ring);
// The rings ClickRings places around (x, y), drawn into canvas.
void DrawClickRings(Picture& canvas, int x, int y, const std::string& kind);
// The area the rings around (x, y) may cover, pens included.
Rect ClickRingsArea(int x, int y);

// The cursor: the rectangle of the icon's size at (x, y) is copied into
// background (outside the canvas it holds zeros), restored by drawing
// background back, and the icon drawn as DrawIcon draws it.
// The saved rectangle runs from the truncations of (x, y) to those of
// (width + x, height + y), sums in floating point, and is fitted into a
// width × height picture (nearest pixel).
Picture SaveCursorBackground(const Picture& canvas, float x, float y, int width, int height);
void RestoreBackground(Picture& canvas, const Picture& background, int x, int y);
void DrawCursor(Picture& canvas, int x, int y, const CursorIcon& icon);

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
