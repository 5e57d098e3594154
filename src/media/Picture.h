// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

// A pixel position.
struct Point {
    int x = 0;
    int y = 0;
    bool operator==(const Point&) const = default;
};

// A rectangle of pixels: left, top, width, height; right() and bottom() are
// its last column and row.
struct Rect {
    int x = 0;
    int y = 0;
    int w = 0;
    int h = 0;

    int left() const { return x; }
    int top() const { return y; }
    int width() const { return w; }
    int height() const { return h; }
    int right() const { return x + w - 1; }
    int bottom() const { return y + h - 1; }
    void setBottom(int b) { h = b - y + 1; }
    bool contains(int px, int py) const { return px >= x && py >= y && px - x < w && py - y < h; }
    bool contains(Point p) const { return contains(p.x, p.y); }
    bool contains(const Rect& r) const
    {
        return r.w > 0 && r.h > 0 && contains(r.x, r.y) && contains(r.right(), r.bottom());
    }
    bool empty() const { return w <= 0 || h <= 0; }
    bool operator==(const Rect&) const = default;
};

// The common part of a and b; empty when they do not meet.
inline Rect Intersection(const Rect& a, const Rect& b)
{
    const int64_t left = std::max<int64_t>(a.x, b.x);
    const int64_t top = std::max<int64_t>(a.y, b.y);
    const int64_t right = std::min<int64_t>(int64_t{a.x} + a.w, int64_t{b.x} + b.w);
    const int64_t bottom = std::min<int64_t>(int64_t{a.y} + a.h, int64_t{b.y} + b.h);
    if (a.empty() || b.empty() || right <= left || bottom <= top)
        return {};
    return {static_cast<int>(left), static_cast<int>(top), static_cast<int>(right - left),
            static_cast<int>(bottom - top)};
}

// The smallest rectangle holding a and b (an empty one adds nothing).
inline Rect Union(const Rect& a, const Rect& b)
{
    if (a.empty())
        return b.empty() ? Rect{} : b;
    if (b.empty())
        return a;
    const int left = std::min(a.x, b.x);
    const int top = std::min(a.y, b.y);
    const int right = std::max(a.x + a.w, b.x + b.w);
    const int bottom = std::max(a.y + a.h, b.y + b.h);
    return {left, top, right - left, bottom - top};
}

// A picture of 32-bit pixels: 0xAARRGGBB words in native byte order, rows
// top to bottom, stride() words from one row to the next (at least width()).
// The memory layout is that of an RGB32/ARGB32 bitmap, so a toolkit can show
// a picture by wrapping its pixels, without a copy.
//
// A picture owns its pixels, or borrows someone else's (view()); a borrowed
// picture never outlives the memory it was made over. Copying a picture
// copies its pixels into one of its own; moving it moves them.
class Picture {
public:
    Picture() = default;
    // An owned width × height picture, every pixel `fill`. Null when either
    // side is not positive or the allocation fails.
    Picture(int width, int height, uint32_t fill = 0xFF000000u);
    // A picture over pixels someone else owns.
    static Picture view(uint32_t* pixels, int width, int height, std::ptrdiff_t stride);

    Picture(const Picture& other);
    Picture& operator=(const Picture& other);
    Picture(Picture&& other) noexcept;
    Picture& operator=(Picture&& other) noexcept;

    bool isNull() const { return pixels_ == nullptr; }
    int width() const { return width_; }
    int height() const { return height_; }
    std::ptrdiff_t stride() const { return stride_; } // in pixels
    bool ownsPixels() const { return !owned_.empty(); }

    uint32_t* bits() { return pixels_; }
    const uint32_t* bits() const { return pixels_; }
    uint32_t* row(int y) { return pixels_ + y * stride_; }
    const uint32_t* row(int y) const { return pixels_ + y * stride_; }
    uint32_t pixel(int x, int y) const { return row(y)[x]; }
    void setPixel(int x, int y, uint32_t value) { row(y)[x] = value; }

    void fill(uint32_t value);
    // The w × h rectangle at (x, y) as a picture of its own; what lies outside
    // this picture is zero (transparent black).
    Picture copy(int x, int y, int w, int h) const;
    Picture copy(const Rect& r) const { return copy(r.x, r.y, r.w, r.h); }
    Rect rect() const { return {0, 0, width_, height_}; }

    // Same size and the same pixels.
    bool operator==(const Picture& other) const;

private:
    std::vector<uint32_t> owned_;
    uint32_t* pixels_ = nullptr;
    int width_ = 0;
    int height_ = 0;
    std::ptrdiff_t stride_ = 0;
};

// 0xFFRRGGBB from 8-bit channels.
constexpr uint32_t Rgb(int r, int g, int b)
{
    return 0xFF000000u | (static_cast<uint32_t>(r & 0xFF) << 16) | (static_cast<uint32_t>(g & 0xFF) << 8) |
           static_cast<uint32_t>(b & 0xFF);
}
// 0xAARRGGBB from 8-bit channels and alpha (not premultiplied).
constexpr uint32_t Rgba(int r, int g, int b, int a)
{
    return (Rgb(r, g, b) & 0x00FFFFFFu) | static_cast<uint32_t>(a & 0xFF) << 24;
}
constexpr int RedOf(uint32_t p)
{
    return static_cast<int>((p >> 16) & 0xFF);
}
constexpr int GreenOf(uint32_t p)
{
    return static_cast<int>((p >> 8) & 0xFF);
}
constexpr int BlueOf(uint32_t p)
{
    return static_cast<int>(p & 0xFF);
}
constexpr int AlphaOf(uint32_t p)
{
    return static_cast<int>(p >> 24);
}

// Copies picture onto canvas with its top-left corner at (x, y), clipped
// (positions may be anything a file says).
void CopyPicture(Picture& canvas, const Picture& picture, int x, int y);
