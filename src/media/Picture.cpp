// SPDX-License-Identifier: GPL-3.0-or-later
#include "media/Picture.h"

#include <algorithm>
#include <cstring>
#include <new>

// Builds, borrows, copies and compares pixel pictures. Owned pictures and views are both reached
// through one pointer and a stride; the vector holds pixels only for owned ones. Copy construction
// runs through copy assignment, which has CopyPicture transfer the pixels, and copy() relies on
// the same clipped routine.
Picture::Picture(int width, int height, uint32_t fill)
{
    if (width <= 0 || height <= 0)
        return;
    try {
        owned_.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), fill);
    } catch (const std::bad_alloc&) {
        return;
    }
    pixels_ = owned_.data();
    width_ = width;
    height_ = height;
    stride_ = width;
}

Picture Picture::view(uint32_t* pixels, int width, int height, std::ptrdiff_t stride)
{
    Picture p;
    if (pixels == nullptr || width <= 0 || height <= 0 || stride < width)
        return p;
    p.pixels_ = pixels;
    p.width_ = width;
    p.height_ = height;
    p.stride_ = stride;
    return p;
}

Picture::Picture(const Picture& other)
{
    *this = other;
}

Picture& Picture::operator=(const Picture& other)
{
    if (this == &other)
        return *this;
    if (other.isNull()) {
        *this = Picture();
        return *this;
    }
    Picture fresh(other.width_, other.height_);
    if (!fresh.isNull())
        CopyPicture(fresh, other, 0, 0);
    // The old pixels are released only here, after the copying, so other may be a view into them.
    // When fresh could not be allocated it is null, and this picture becomes null too.
    return *this = std::move(fresh);
}

Picture::Picture(Picture&& other) noexcept
{
    *this = std::move(other);
}

Picture& Picture::operator=(Picture&& other) noexcept
{
    if (this == &other)
        return *this;
    // A vector's buffer stays where it is when the vector moves.
    owned_ = std::move(other.owned_);
    pixels_ = other.pixels_;
    width_ = other.width_;
    height_ = other.height_;
    stride_ = other.stride_;
    // The source has to end up null, or it would still point into the buffer now held here.
    other.owned_.clear();
    other.pixels_ = nullptr;
    other.width_ = other.height_ = 0;
    other.stride_ = 0;
    return *this;
}

void Picture::fill(uint32_t value)
{
    // Goes row by row so that the words between the rows of a view stay untouched.
    for (int y = 0; y < height_; ++y)
        std::fill_n(row(y), width_, value);
}

Picture Picture::copy(int x, int y, int w, int h) const
{
    Picture out(w, h, 0);
    if (out.isNull() || isNull())
        return out;
    Picture shifted = Picture::view(out.bits(), w, h, w);
    // Our (0, 0) lies at (−x, −y) of the copy.
    const int64_t left = -static_cast<int64_t>(x);
    const int64_t top = -static_cast<int64_t>(y);
    // Also keeps the casts below within int: x = INT_MIN gives left = 2147483648, more than w can
    // be, so the zeroed copy is returned.
    if (left > w || top > h || left < -static_cast<int64_t>(width_) || top < -static_cast<int64_t>(height_))
        return out;
    CopyPicture(shifted, *this, static_cast<int>(left), static_cast<int>(top));
    return out;
}

bool Picture::operator==(const Picture& other) const
{
    if (width_ != other.width_ || height_ != other.height_)
        return false;
    // Compares by rows, since equal pictures may differ in stride. Two null pictures have no rows
    // and are equal.
    for (int y = 0; y < height_; ++y)
        if (std::memcmp(row(y), other.row(y), static_cast<std::size_t>(width_) * 4) != 0)
            return false;
    return true;
}

void CopyPicture(Picture& canvas, const Picture& picture, int x, int y)
{
    if (canvas.isNull() || picture.isNull())
        return;
    // Clip in 64 bits: positions come from the file.
    const int64_t left = std::max<int64_t>(x, 0);
    const int64_t top = std::max<int64_t>(y, 0);
    const int64_t right = std::min<int64_t>(static_cast<int64_t>(x) + picture.width(), canvas.width());
    const int64_t bottom = std::min<int64_t>(static_cast<int64_t>(y) + picture.height(), canvas.height());
    if (left >= right || top >= bottom)
        return;
    const auto bytes = static_cast<std::size_t>(right - left) * sizeof(uint32_t);
    // A picture 4 wide at x = -1 on a canvas 10 wide gives left 0 and right 3: three pixels a row,
    // read from picture column 1.
    for (int64_t r = top; r < bottom; ++r)
        std::memmove(canvas.row(static_cast<int>(r)) + left, picture.row(static_cast<int>(r - y)) + (left - x), bytes);
}
