// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/Overlay.h"

#include <algorithm>
#include <cstdlib>

namespace {

constexpr int kLargestFontPixels = 512;

} // namespace

uint32_t RgbFromWindows(int32_t value)
{
    const auto v = static_cast<uint32_t>(value);
    return Rgb(static_cast<int>(v & 0xFF), static_cast<int>((v >> 8) & 0xFF), static_cast<int>((v >> 16) & 0xFF));
}

int PointsToPixels(int points)
{
    const int64_t magnitude = std::llabs(static_cast<int64_t>(points));
    const int64_t pixels = (magnitude * 96 + 36) / 72;
    return static_cast<int>(std::clamp<int64_t>(pixels, 1, kLargestFontPixels));
}

Point TimeLabelPosition(const Picture& canvas)
{
    return {canvas.width() - kTimeLabelWidth, 0};
}

Picture SaveTimeLabelBackground(const Picture& canvas)
{
    const Point at = TimeLabelPosition(canvas);
    return canvas.copy(at.x, at.y, kTimeLabelWidth, kTimeLabelHeight);
}

void RestoreTimeLabelBackground(Picture& canvas, const Picture& background)
{
    RestoreBackground(canvas, background, canvas.width() - background.width(), 0);
}

std::vector<ClickRing> ClickRings(int x, int y, const std::string& kind)
{
    const uint32_t color = kind == "2" ? Rgb(255, 255, 0) : Rgb(255, 0, 0);
    std::vector<ClickRing> rings;
    // The bounding square (x − r, y − r) to (x + r, y + r), its right and
    // bottom edges excluded.
    if (kind == "3")
        rings.push_back({Rect{x - 20, y - 20, 40 - 1, 40 - 1}, color, 2});
    rings.push_back({Rect{x - 15, y - 15, 30 - 1, 30 - 1}, color, 2});
    return rings;
}

void DrawClickRing(Picture& canvas, const ClickRing& ring)
{
    // In doubled coordinates, so that centres of pixels and of the square
    // are whole numbers: pixel (px, py) has its centre at 2px + 1; the circle
    // is the one inscribed in the square, and the pen lies half inside it,
    // half outside.
    const Rect& b = ring.bounds;
    const int64_t diameter = b.w;
    const int64_t inner = std::max<int64_t>(0, diameter - ring.penWidth);
    const int64_t outer = diameter + ring.penWidth;
    const int64_t centreX = 2 * int64_t{b.x} + b.w;
    const int64_t centreY = 2 * int64_t{b.y} + b.h;
    const Rect area =
        Intersection(Rect{b.x - ring.penWidth, b.y - ring.penWidth, b.w + 2 * ring.penWidth, b.h + 2 * ring.penWidth},
                     canvas.rect());
    for (int py = area.y; py < area.y + area.h; ++py) {
        const int64_t ey = 2 * int64_t{py} + 1 - centreY;
        uint32_t* row = canvas.row(py);
        for (int px = area.x; px < area.x + area.w; ++px) {
            const int64_t ex = 2 * int64_t{px} + 1 - centreX;
            const int64_t d = ex * ex + ey * ey;
            if (d >= inner * inner && d < outer * outer)
                row[px] = ring.color;
        }
    }
}

void DrawClickRings(Picture& canvas, int x, int y, const std::string& kind)
{
    if (canvas.isNull())
        return;
    for (const ClickRing& ring : ClickRings(x, y, kind))
        DrawClickRing(canvas, ring);
}

Rect ClickRingsArea(int x, int y)
{
    return Rect{x - 22, y - 22, 45, 45};
}

Picture SaveCursorBackground(const Picture& canvas, float x, float y, int width, int height)
{
    if (width <= 0 || height <= 0)
        return Picture();
    const int left = TruncToPixel(x);
    const int top = TruncToPixel(y);
    const int right = TruncToPixel(static_cast<float>(width) + x);
    const int bottom = TruncToPixel(static_cast<float>(height) + y);
    if (right - left == width && bottom - top == height)
        return canvas.copy(left, top, width, height);
    if (right <= left || bottom <= top)
        return Picture(width, height, 0);
    // Far-off positions round so that the sums lose a pixel: the saved
    // rectangle is fitted to the icon's size, each pixel from the nearest.
    const int sw = right - left;
    const int sh = bottom - top;
    const Picture saved = canvas.copy(left, top, sw, sh);
    Picture fitted(width, height, 0);
    if (saved.isNull() || fitted.isNull())
        return fitted;
    for (int fy = 0; fy < height; ++fy) {
        const uint32_t* src = saved.row(static_cast<int>(int64_t{fy} * sh / height));
        uint32_t* dst = fitted.row(fy);
        for (int fx = 0; fx < width; ++fx)
            dst[fx] = src[int64_t{fx} * sw / width];
    }
    return fitted;
}

void RestoreBackground(Picture& canvas, const Picture& background, int x, int y)
{
    CopyPicture(canvas, background, x, y);
}

void DrawCursor(Picture& canvas, int x, int y, const CursorIcon& icon)
{
    if (canvas.isNull() || icon.isNull())
        return;
    DrawIcon(canvas, x, y, icon);
}
