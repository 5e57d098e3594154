#include "engine/Overlay.h"

#include <QPainter>
#include <QRect>
#include <algorithm>
#include <cmath>

namespace {

const QString kSongTi = QStringLiteral("宋体");
constexpr int kLargestFontPixels = 512;

void ApplyCommonFontSettings(QFont& font)
{
    // Recordings were made with plain, non-smoothed text; it also keeps the
    // label's pixels exactly the label colour over any background.
    font.setStyleStrategy(QFont::NoAntialias);
}

} // namespace

QColor ColorFromWindows(int32_t value)
{
    const auto v = static_cast<uint32_t>(value);
    return QColor(static_cast<int>(v & 0xFF), static_cast<int>((v >> 8) & 0xFF), static_cast<int>((v >> 16) & 0xFF));
}

int PointsToPixels(int points)
{
    const int64_t magnitude = std::llabs(static_cast<int64_t>(points));
    const int64_t pixels = (magnitude * 96 + 36) / 72;
    return static_cast<int>(std::clamp<int64_t>(pixels, 1, kLargestFontPixels));
}

void InstallFontSubstitutions()
{
    const QStringList faces{QStringLiteral("WenQuanYi Zen Hei"), QStringLiteral("Noto Sans CJK SC"),
                            QStringLiteral("Noto Sans CJK"), QStringLiteral("DejaVu Sans")};
    for (const QString& name : {kSongTi, QStringLiteral("SimSun"), QStringLiteral("MS Sans Serif"),
                                QStringLiteral("新宋体"), QStringLiteral("黑体"), QStringLiteral("SimHei")})
        QFont::insertSubstitutions(name, faces);
}

QFont CaptionFont(const CaptionStyle& style)
{
    QFont font(style.fontName.isEmpty() ? kSongTi : style.fontName);
    font.setPixelSize(PointsToPixels(style.sizePoints));
    font.setBold(style.bold);
    font.setItalic(style.italic);
    font.setUnderline(style.underline);
    font.setStrikeOut(style.strikeOut);
    ApplyCommonFontSettings(font);
    return font;
}

static void DrawTextAt(QImage& canvas, const QFont& font, const QColor& color, int x, int y, const QString& text)
{
    if (canvas.isNull() || text.isEmpty())
        return;
    QPainter painter(&canvas);
    painter.setFont(font);
    painter.setPen(color);
    painter.setBrush(Qt::NoBrush);
    // Top-left corner at (x, y), as text-out places it; no background.
    painter.drawText(QRect(x, y, 100000, 100000), Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, text);
}

void DrawCaption(QImage& canvas, const CaptionStyle& style)
{
    DrawTextAt(canvas, CaptionFont(style), ColorFromWindows(style.color), style.x, style.y, style.text);
}

QFont TimeLabelFont()
{
    QFont font(kSongTi);
    font.setPixelSize(PointsToPixels(10));
    font.setBold(true);
    ApplyCommonFontSettings(font);
    return font;
}

QImage SaveTimeLabelBackground(const QImage& canvas)
{
    return canvas.copy(canvas.width() - kTimeLabelWidth, 0, kTimeLabelWidth, kTimeLabelHeight);
}

void RestoreTimeLabelBackground(QImage& canvas, const QImage& background)
{
    RestoreBackground(canvas, background, canvas.width() - background.width(), 0);
}

void DrawTimeLabel(QImage& canvas, const QString& text)
{
    DrawTextAt(canvas, TimeLabelFont(), QColor(255, 0, 0), canvas.width() - kTimeLabelWidth, 0, text);
}

void DrawClickRings(QImage& canvas, int x, int y, const QByteArray& kind)
{
    if (canvas.isNull())
        return;
    QPainter painter(&canvas);
    QPen pen(kind == "2" ? QColor(255, 255, 0) : QColor(255, 0, 0));
    pen.setWidth(2);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    // The bounding square (x − r, y − r) to (x + r, y + r), its right and
    // bottom edges excluded as the platform's ellipse excludes them.
    if (kind == "3")
        painter.drawEllipse(QRect(x - 20, y - 20, 40 - 1, 40 - 1));
    painter.drawEllipse(QRect(x - 15, y - 15, 30 - 1, 30 - 1));
}

QImage SaveCursorBackground(const QImage& canvas, float x, float y, int width, int height)
{
    if (width <= 0 || height <= 0)
        return QImage();
    const int left = TruncToPixel(x);
    const int top = TruncToPixel(y);
    const int right = TruncToPixel(static_cast<float>(width) + x);
    const int bottom = TruncToPixel(static_cast<float>(height) + y);
    if (right - left == width && bottom - top == height)
        return canvas.copy(left, top, width, height);
    if (right <= left || bottom <= top)
        return QImage(width, height, QImage::Format_RGB32);
    return canvas.copy(QRect(left, top, right - left, bottom - top)).scaled(width, height);
}

void RestoreBackground(QImage& canvas, const QImage& background, int x, int y)
{
    if (canvas.isNull() || background.isNull())
        return;
    QPainter painter(&canvas);
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.drawImage(x, y, background);
}

void DrawCursor(QImage& canvas, int x, int y, const CursorIcon& icon)
{
    if (canvas.isNull() || icon.isNull())
        return;
    DrawIcon(canvas, x, y, icon);
}
