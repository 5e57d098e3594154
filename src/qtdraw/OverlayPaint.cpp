// SPDX-License-Identifier: GPL-3.0-or-later
#include "qtdraw/OverlayPaint.h"

#include "qtdraw/QtPicture.h"

#include <QFontMetrics>
#include <QPainter>
#include <QRect>
#include <QStringList>

namespace {

// Writes captions and the time label into a Picture, and builds the fonts they use. DrawCaption
// and DrawTimeLabel both end in DrawTextAt, which paints through a QImage sharing the canvas's
// pixels, so the picture itself changes. QtOverlayText passes the engine's calls on to them and,
// for a caption, also works out the area touched.
const QString kSongTi = QStringLiteral("宋体");

void ApplyCommonFontSettings(QFont& font)
{
    // Recordings were made with plain, non-smoothed text; it also keeps the
    // label's pixels exactly the label colour over any background.
    font.setStyleStrategy(QFont::NoAntialias);
}

void DrawTextAt(Picture& canvas, const QFont& font, const QColor& color, int x, int y, const std::string& text)
{
    // A null canvas would give a null QImage, on which a painter cannot begin.
    if (canvas.isNull() || text.empty())
        return;
    QImage image = AsQImage(canvas);
    // Declared after the image, so the painter is destroyed first and finishes while the pixels
    // are still wrapped.
    QPainter painter(&image);
    painter.setFont(font);
    painter.setPen(color);
    painter.setBrush(Qt::NoBrush);
    // Top-left corner at (x, y), as text-out places it; no background.
    painter.drawText(QRect(x, y, 100000, 100000), Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, ToQString(text));
}

} // namespace

QColor ColorFromWindows(int32_t value)
{
    return QColor::fromRgb(RgbFromWindows(value));
}

void InstallFontSubstitutions()
{
    const QStringList faces{QStringLiteral("WenQuanYi Zen Hei"), QStringLiteral("Noto Sans CJK SC"),
                            QStringLiteral("Noto Sans CJK"), QStringLiteral("DejaVu Sans")};
    // Qt turns to these faces, in list order, when the named family is not installed.
    for (const QString& name : {kSongTi, QStringLiteral("SimSun"), QStringLiteral("MS Sans Serif"),
                                QStringLiteral("新宋体"), QStringLiteral("黑体"), QStringLiteral("SimHei")})
        QFont::insertSubstitutions(name, faces);
}

QFont CaptionFont(const CaptionStyle& style)
{
    QFont font(style.fontName.empty() ? kSongTi : ToQString(style.fontName));
    // A size in pixels keeps the text the same whatever the screen's resolution.
    font.setPixelSize(PointsToPixels(style.sizePoints));
    font.setBold(style.bold);
    font.setItalic(style.italic);
    font.setUnderline(style.underline);
    font.setStrikeOut(style.strikeOut);
    ApplyCommonFontSettings(font);
    return font;
}

void DrawCaption(Picture& canvas, const CaptionStyle& style)
{
    DrawTextAt(canvas, CaptionFont(style), ColorFromWindows(style.color), style.x, style.y, style.text);
}

QFont TimeLabelFont()
{
    QFont font(kSongTi);
    font.setPixelSize(PointsToPixels(kTimeLabelPoints));
    font.setBold(true);
    ApplyCommonFontSettings(font);
    return font;
}

void DrawTimeLabel(Picture& canvas, const std::string& text)
{
    const Point at = TimeLabelPosition(canvas);
    DrawTextAt(canvas, TimeLabelFont(), QColor::fromRgb(kTimeLabelColor), at.x, at.y, text);
}

Rect QtOverlayText::drawCaption(Picture& canvas, const CaptionStyle& style)
{
    DrawCaption(canvas, style);
    const QFont font = CaptionFont(style);
    // Must use the same font, rectangle and flags as DrawTextAt, or the area no longer fits the
    // text. A box 20 high grows by 2 at the left, top and bottom and by 12 at the right.
    QRect area =
        QFontMetrics(font).boundingRect(QRect(style.x, style.y, 100000, 100000),
                                        Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, ToQString(style.text));
    // Italic and bold faces reach a little beyond their advance.
    area.adjust(-2, -2, area.height() / 2 + 2, 2);
    // Clipped, because a caption may run past the canvas edge.
    return Intersection(Rect{area.x(), area.y(), area.width(), area.height()}, canvas.rect());
}

void QtOverlayText::drawTimeLabel(Picture& canvas, const std::string& text)
{
    DrawTimeLabel(canvas, text);
}
