// SPDX-License-Identifier: GPL-3.0-or-later
#include "media/Icon.h"

#include "container/Stream.h"
#include "container/Text.h"

#include <png.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace {

constexpr std::size_t kDirHeader = 6;
constexpr std::size_t kDirEntry = 16;
constexpr std::size_t kInfoHeader = 40;
// An icon directory describes at most 256 x 256 pixels (a byte a side, 0
// meaning 256): a cursor larger than that is no icon a recorder writes, and a
// 1-bit image of a few megabytes could otherwise claim a gigabyte of pixels.
// Both the PNG and the bitmap forms are held to it before anything is sized.
constexpr int64_t kMaxIconSide = 256;
const uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

int64_t colorRowBytes(int64_t width, int bitsPerPixel)
{
    return (width * bitsPerPixel + 31) / 32 * 4;
}

int64_t maskRowBytes(int64_t width)
{
    return (width + 31) / 32 * 4;
}

bool fail(std::string* error, const std::string& reason)
{
    if (error)
        *error = reason;
    return false;
}

// A PNG stored as the icon's image: its alpha is the only transparency.
std::optional<CursorIcon> loadPngIcon(const uint8_t* data, std::size_t size, std::string* error)
{
    if (size > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        fail(error, "icon image too large");
        return std::nullopt;
    }
    // A PNG of a few kilobytes could claim hundreds of megabytes: its
    // header's size is checked before it is decoded.
    const auto bigEndian = [data](std::size_t at) {
        return uint32_t{data[at]} << 24 | uint32_t{data[at + 1]} << 16 | uint32_t{data[at + 2]} << 8 | data[at + 3];
    };
    if (size < 24 || std::memcmp(data + 12, "IHDR", 4) != 0 || bigEndian(16) > kMaxIconSide ||
        bigEndian(20) > kMaxIconSide) {
        fail(error, "icon holds a PNG image larger than 256 x 256 or without its header");
        return std::nullopt;
    }
    // libpng's simplified reader, straight into 0xAARRGGBB words (B, G, R, A
    // bytes in memory), alpha not premultiplied.
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    CursorIcon icon;
    if (png_image_begin_read_from_memory(&png, data, size)) {
        png.format = PNG_FORMAT_BGRA;
        icon.color = Picture(static_cast<int>(png.width), static_cast<int>(png.height), 0);
        if (icon.color.isNull() || !png_image_finish_read(&png, nullptr, icon.color.bits(),
                                                          static_cast<png_int_32>(icon.color.stride() * 4), nullptr))
            icon.color = Picture();
    }
    png_image_free(&png);
    if (icon.color.isNull()) {
        fail(error, "icon holds a PNG image that cannot be read");
        return std::nullopt;
    }
    icon.mask = Picture(icon.color.width(), icon.color.height(), 0);
    for (int y = 0; y < icon.color.height(); ++y) {
        const uint32_t* c = icon.color.row(y);
        uint32_t* m = icon.mask.row(y);
        for (int x = 0; x < icon.color.width(); ++x)
            m[x] = (c[x] >> 24) == 0 ? kMaskKeep : 0;
    }
    icon.hasAlpha = true;
    return icon;
}

struct DibLayout {
    int32_t width = 0;
    int32_t height = 0; // of the colour image: half the header's height
    int bitsPerPixel = 0;
    int64_t paletteAt = 0;
    int64_t paletteCount = 0;
    int64_t pixelsAt = 0;
    int64_t maskAt = 0;
    bool hasMask = true;
};

// Checks the BITMAPINFOHEADER of an icon image and where its parts lie, all
// within the image's `size` bytes.
bool readDibLayout(const uint8_t* dib, std::size_t size, DibLayout& l, std::string* error)
{
    if (size < kInfoHeader)
        return fail(error, "icon image shorter than its header");
    const int64_t headerSize = static_cast<uint32_t>(loadInt32(dib));
    const int32_t width = loadInt32(dib + 4);
    const int32_t doubledHeight = loadInt32(dib + 8);
    const int bits = loadUInt16(dib + 14);
    const int32_t compression = loadInt32(dib + 16);
    const int64_t colorsUsed = static_cast<uint32_t>(loadInt32(dib + 32));
    if (headerSize < static_cast<int64_t>(kInfoHeader) || headerSize > static_cast<int64_t>(size))
        return fail(error, Format("icon image header size %1 is not valid", headerSize));
    // The header's height counts the colour rows and the mask rows together.
    if (width <= 0 || doubledHeight < 2)
        return fail(error, Format("icon size %1 x %2 is not valid", width, doubledHeight));
    if (width > kMaxIconSide || doubledHeight / 2 > kMaxIconSide)
        return fail(error, Format("icon size %1 x %2 is larger than %3 x %3", width, doubledHeight / 2, kMaxIconSide));
    if (bits != 1 && bits != 4 && bits != 8 && bits != 24 && bits != 32)
        return fail(error, Format("icons with %1 bits per pixel are not supported", bits));
    if (compression != 0)
        return fail(error, "compressed icon images are not supported");
    // Every pixel costs at least a bit: a size the bytes cannot hold is refused
    // before the row arithmetic below, which it could overflow.
    if (int64_t{width} * (doubledHeight / 2) > static_cast<int64_t>(size) * 8)
        return fail(error, Format("icon size %1 x %2 does not fit in %3 bytes", width, doubledHeight / 2, size));
    l.width = width;
    l.height = doubledHeight / 2;
    l.bitsPerPixel = bits;
    l.paletteAt = headerSize;
    if (bits <= 8) {
        const int64_t full = int64_t{1} << bits;
        if (colorsUsed > full)
            return fail(error, Format("icon palette of %1 colours for %2 bits per pixel", colorsUsed, bits));
        l.paletteCount = colorsUsed == 0 ? full : colorsUsed;
    }
    l.pixelsAt = l.paletteAt + 4 * l.paletteCount;
    l.maskAt = l.pixelsAt + colorRowBytes(width, bits) * l.height;
    const int64_t end = l.maskAt + maskRowBytes(width) * l.height;
    const auto available = static_cast<int64_t>(size);
    if (end <= available)
        return true;
    // Some 32-bit icons leave out the mask their alpha makes redundant.
    if (bits == 32 && l.maskAt <= available) {
        l.hasMask = false;
        return true;
    }
    return fail(error,
                Format("icon image of %1 x %2 at %3 bits needs %4 bytes, has %5", width, l.height, bits, end, size));
}

uint32_t paletteColor(const uint8_t* dib, const DibLayout& l, uint32_t index)
{
    if (index >= l.paletteCount)
        return 0xFF000000u; // an index beyond the palette reads as black
    const uint8_t* p = dib + l.paletteAt + 4 * index;
    return 0xFF000000u | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
}

std::optional<CursorIcon> loadDibIcon(const uint8_t* dib, std::size_t size, std::string* error)
{
    DibLayout l;
    if (!readDibLayout(dib, size, l, error))
        return std::nullopt;
    CursorIcon icon;
    icon.color = Picture(l.width, l.height, 0);
    icon.mask = Picture(l.width, l.height, 0);
    if (icon.color.isNull() || icon.mask.isNull()) {
        fail(error, Format("not enough memory for a %1 x %2 icon", l.width, l.height));
        return std::nullopt;
    }
    const int64_t colorStride = colorRowBytes(l.width, l.bitsPerPixel);
    const int64_t maskStride = maskRowBytes(l.width);
    bool anyAlpha = false;
    for (int y = 0; y < l.height; ++y) {
        const int64_t fileRow = l.height - 1 - y; // rows are stored bottom-up
        const uint8_t* src = dib + l.pixelsAt + colorStride * fileRow;
        uint32_t* dst = icon.color.row(y);
        for (int x = 0; x < l.width; ++x) {
            switch (l.bitsPerPixel) {
            case 1:
                dst[x] = paletteColor(dib, l, src[x >> 3] >> (7 - (x & 7)) & 1);
                break;
            case 4:
                dst[x] = paletteColor(dib, l, (x & 1) ? src[x >> 1] & 0x0F : src[x >> 1] >> 4);
                break;
            case 8:
                dst[x] = paletteColor(dib, l, src[x]);
                break;
            case 24: {
                const uint8_t* p = src + 3 * x;
                dst[x] = 0xFF000000u | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
                break;
            }
            default: {
                const uint8_t* p = src + 4 * x;
                dst[x] = uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
                anyAlpha = anyAlpha || p[3] != 0;
            }
            }
        }
        uint32_t* m = icon.mask.row(y);
        const uint8_t* maskRow = dib + l.maskAt + maskStride * fileRow;
        for (int x = 0; x < l.width; ++x)
            m[x] = l.hasMask && (maskRow[x >> 3] >> (7 - (x & 7)) & 1) ? kMaskKeep : 0;
    }
    // A 32-bit image whose alpha is all zero carries no alpha: it is drawn
    // through its mask like any other.
    icon.hasAlpha = l.bitsPerPixel == 32 && anyAlpha;
    if (l.bitsPerPixel == 32 && !anyAlpha) {
        for (int y = 0; y < l.height; ++y) {
            uint32_t* row = icon.color.row(y);
            for (int x = 0; x < l.width; ++x)
                row[x] |= 0xFF000000u;
        }
    }
    return icon;
}

} // namespace

std::optional<CursorIcon> LoadIcon(const uint8_t* data, std::size_t size, std::string* error)
{
    if (data == nullptr || size < kDirHeader + kDirEntry) {
        fail(error, "icon shorter than its directory");
        return std::nullopt;
    }
    const uint16_t reserved = loadUInt16(data);
    const uint16_t type = loadUInt16(data + 2);
    const uint16_t count = loadUInt16(data + 4);
    if (reserved != 0 || (type != 1 && type != 2) || count == 0) {
        fail(error, "no icon or cursor directory");
        return std::nullopt;
    }
    if (kDirHeader + kDirEntry * count > size) {
        fail(error, Format("icon directory of %1 entries does not fit in %2 bytes", count, size));
        return std::nullopt;
    }
    // The first image is the one drawn.
    const uint8_t* entry = data + kDirHeader;
    const int64_t length = static_cast<uint32_t>(loadInt32(entry + 8));
    const int64_t offset = static_cast<uint32_t>(loadInt32(entry + 12));
    if (offset < static_cast<int64_t>(kDirHeader) || length > static_cast<int64_t>(size) ||
        offset > static_cast<int64_t>(size) - length) {
        fail(error, Format("icon image at %1 of %2 bytes lies outside the %3 bytes", offset, length, size));
        return std::nullopt;
    }
    const uint8_t* image = data + offset;
    const auto imageSize = static_cast<std::size_t>(length);
    if (imageSize >= sizeof kPngSignature && std::memcmp(image, kPngSignature, sizeof kPngSignature) == 0)
        return loadPngIcon(image, imageSize, error);
    return loadDibIcon(image, imageSize, error);
}

void DrawIcon(Picture& canvas, int x, int y, const CursorIcon& icon)
{
    if (icon.isNull() || canvas.isNull())
        return;
    // Clip in 64 bits: positions come from the file and may be anything.
    const int64_t left = std::max<int64_t>(x, 0);
    const int64_t top = std::max<int64_t>(y, 0);
    const int64_t right = std::min<int64_t>(int64_t{x} + icon.width(), canvas.width());
    const int64_t bottom = std::min<int64_t>(int64_t{y} + icon.height(), canvas.height());
    const bool masked =
        !icon.hasAlpha && icon.mask.width() == icon.color.width() && icon.mask.height() == icon.color.height();
    for (int64_t cy = top; cy < bottom; ++cy) {
        const int iy = static_cast<int>(cy - y);
        uint32_t* dst = canvas.row(static_cast<int>(cy));
        const uint32_t* src = icon.color.row(iy);
        const uint32_t* mask = masked ? icon.mask.row(iy) : nullptr;
        for (int64_t cx = left; cx < right; ++cx) {
            const auto ix = static_cast<int>(cx - x);
            const uint32_t c = src[ix];
            uint32_t& d = dst[cx];
            if (icon.hasAlpha) {
                // Source over: colour weighted by its alpha, the screen by the rest.
                const uint32_t a = c >> 24;
                const uint32_t inv = 255 - a;
                const auto mix = [&](int shift) {
                    const uint32_t s = c >> shift & 0xFF;
                    const uint32_t b = d >> shift & 0xFF;
                    return ((s * a + b * inv + 127) / 255) << shift;
                };
                d = 0xFF000000u | mix(16) | mix(8) | mix(0);
            } else {
                // Screen AND mask, then XOR colour.
                const uint32_t keep = (mask && mask[ix]) ? 0x00FFFFFFu : 0;
                d = 0xFF000000u | ((d & keep) ^ (c & 0x00FFFFFFu));
            }
        }
    }
}

namespace {

void putHeader(std::vector<uint8_t>& ico, int width, int height, int bits, int64_t imageBytes)
{
    const auto u16 = [&](std::size_t at, uint16_t v) {
        ico[at] = static_cast<uint8_t>(v);
        ico[at + 1] = static_cast<uint8_t>(v >> 8);
    };
    u16(2, 1); // icon
    u16(4, 1); // one image
    uint8_t* e = ico.data() + kDirHeader;
    e[0] = static_cast<uint8_t>(width >= 256 ? 0 : width); // 0 stands for 256
    e[1] = static_cast<uint8_t>(height >= 256 ? 0 : height);
    u16(kDirHeader + 4, 1); // planes
    u16(kDirHeader + 6, static_cast<uint16_t>(bits));
    storeInt32(e + 8, static_cast<int32_t>(kInfoHeader + imageBytes));
    storeInt32(e + 12, static_cast<int32_t>(kDirHeader + kDirEntry));
    uint8_t* h = ico.data() + kDirHeader + kDirEntry;
    storeInt32(h, kInfoHeader);
    storeInt32(h + 4, width);
    storeInt32(h + 8, height * 2); // colour rows and mask rows
    u16(kDirHeader + kDirEntry + 12, 1);
    u16(kDirHeader + kDirEntry + 14, static_cast<uint16_t>(bits));
    storeInt32(h + 20, static_cast<int32_t>(imageBytes));
}

} // namespace

std::vector<uint8_t> MakeIcon(const Picture& color, const Picture& invertMask)
{
    if (color.isNull())
        return {};
    const Picture& argb = color;
    const int width = argb.width();
    const int height = argb.height();
    const bool useInvert = !invertMask.isNull() && invertMask.width() == width && invertMask.height() == height;
    // Grey as the toolkits weigh it: (11 red + 16 green + 5 blue) / 32.
    const auto grey = [](uint32_t p) { return (RedOf(p) * 11 + GreenOf(p) * 16 + BlueOf(p) * 5) / 32; };
    const auto inverts = [&](int x, int y) { return useInvert && grey(invertMask.pixel(x, y)) >= 128; };

    bool partialAlpha = false;
    bool anyInvert = false;
    for (int y = 0; y < height; ++y) {
        const uint32_t* row = argb.row(y);
        for (int x = 0; x < width; ++x) {
            const uint32_t a = row[x] >> 24;
            partialAlpha = partialAlpha || (a != 0 && a != 255);
            anyInvert = anyInvert || inverts(x, y);
        }
    }
    // Blending ignores the mask, so inverting pixels need the 24-bit form;
    // there partial alpha is cut at one half.
    const int bits = partialAlpha && !anyInvert ? 32 : 24;
    const int64_t colorStride = colorRowBytes(width, bits);
    const int64_t maskStride = maskRowBytes(width);
    const int64_t imageBytes = (colorStride + maskStride) * height;
    std::vector<uint8_t> ico(kDirHeader + kDirEntry + kInfoHeader + static_cast<std::size_t>(imageBytes), 0);
    putHeader(ico, width, height, bits, imageBytes);
    uint8_t* pixels = ico.data() + kDirHeader + kDirEntry + kInfoHeader;
    uint8_t* masks = pixels + colorStride * height;
    for (int y = 0; y < height; ++y) {
        const uint32_t* row = argb.row(y);
        uint8_t* c = pixels + colorStride * (height - 1 - y);
        uint8_t* m = masks + maskStride * (height - 1 - y);
        for (int x = 0; x < width; ++x) {
            uint32_t px = row[x];
            const uint32_t a = px >> 24;
            bool screenKept = false;
            if (bits == 24) {
                if (inverts(x, y)) {
                    px = 0xFFFFFFFFu; // white XOR inverts the screen
                    screenKept = true;
                } else if (a < 128) {
                    px = 0; // black XOR leaves the screen as it is
                    screenKept = true;
                }
                c[3 * x] = static_cast<uint8_t>(px);
                c[3 * x + 1] = static_cast<uint8_t>(px >> 8);
                c[3 * x + 2] = static_cast<uint8_t>(px >> 16);
            } else {
                screenKept = a == 0;
                storeInt32(c + 4 * x, static_cast<int32_t>(px));
            }
            if (screenKept)
                m[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
        }
    }
    return ico;
}

std::vector<uint8_t> MakeArrowCursorIcon()
{
    // X outline, . white fill, blank transparent; the hot spot is the tip.
    static const char* const kArrow[] = {
        "X",         "XX",        "X.X",        "X..X",        "X...X",        "X....X",      "X.....X",
        "X......X",  "X.......X", "X........X", "X.........X", "X......XXXXX", "X...X..X",    "X..XX..X",
        "X.X  X..X", "XX   X..X", "X     X..X", "      X..X",  "       X..X",  "       X..X", "        XX",
    };
    Picture image(32, 32, 0);
    int y = 0;
    for (const char* line : kArrow) {
        for (int x = 0; line[x] != '\0'; ++x) {
            if (line[x] == 'X')
                image.setPixel(x, y, 0xFF000000u);
            else if (line[x] == '.')
                image.setPixel(x, y, 0xFFFFFFFFu);
        }
        ++y;
    }
    return MakeIcon(image);
}

std::vector<uint8_t> MakeBeamCursorIcon()
{
    // A text beam with serifs that inverts what it covers, so it shows on any
    // background.
    Picture color(32, 32, 0);
    Picture invert(32, 32, Rgb(0, 0, 0));
    const auto set = [&](int x, int y) { invert.setPixel(x, y, Rgb(255, 255, 255)); };
    for (int x : {12, 13, 14, 16, 17, 18}) {
        set(x, 7);
        set(x, 24);
    }
    for (int y = 8; y < 24; ++y)
        set(15, y);
    return MakeIcon(color, invert);
}
