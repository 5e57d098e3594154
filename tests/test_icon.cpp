// SPDX-License-Identifier: GPL-3.0-or-later
// Cursor icons: reading ICO/CUR images of every depth with their AND mask,
// drawing them as screen AND mask XOR colour (or blended by alpha), clipping,
// and rejecting broken icon bytes.
#include "container/Stream.h"
#include "media/Icon.h"

#include <gtest/gtest.h>
#include <png.h>

#include <climits>

namespace {

using Bytes = std::vector<uint8_t>;

// Stores v low byte first, the order ICO directories and DIB headers use: 0x0102 becomes 02 01.
// The caller must make sure that at + 1 lies inside b, as nothing here checks it.
void put16(Bytes& b, std::size_t at, uint16_t v)
{
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}

// An ICO file image around one image (a DIB or a PNG).
Bytes wrapIcon(const Bytes& image, uint16_t type = 1)
{
    // 22 bytes come before the image: the 6-byte directory header and one 16-byte entry. They
    // start as zeros, so the entry's width, height and depth bytes stay 0 and only the fields set
    // below carry a value.
    Bytes ico(22 + image.size(), 0);
    std::copy(image.begin(), image.end(), ico.begin() + 22);
    put16(ico, 2, type);
    put16(ico, 4, 1);
    // The entry starts at byte 6, with the image's length 8 bytes into it and the image's offset
    // 12 bytes in. That puts them at bytes 14 and 18 of the file, the places
    // BrokenIconsAreRejected patches.
    storeInt32(ico.data() + 6 + 8, static_cast<int32_t>(image.size()));
    storeInt32(ico.data() + 6 + 12, 22);
    return ico;
}

// A DIB icon image written by hand: pixels are palette indexes for 1, 4 and
// 8 bits, 0xAARRGGBB for 24 and 32 bits; mask bits are 1 where the screen is kept.
Bytes makeDib(int width, int height, int bits, const std::vector<uint32_t>& palette,
              const std::vector<uint32_t>& pixels, const std::vector<int>& mask)
{
    // Rows are padded to whole 32-bit words. Three pixels of 24 bits are 72 bits, (72 + 31) / 32 =
    // 3 words, so 12 bytes of which 9 are used; the mask row of the same image takes 4 bytes for 3
    // bits.
    const std::size_t colorStride = static_cast<std::size_t>((width * bits + 31) / 32 * 4);
    const std::size_t maskStride = static_cast<std::size_t>((width + 31) / 32 * 4);
    Bytes dib(40 + 4 * palette.size() + (colorStride + maskStride) * static_cast<std::size_t>(height), 0);
    storeInt32(dib.data(), 40);
    storeInt32(dib.data() + 4, width);
    // An icon's DIB header counts the colour rows and the mask rows together, hence twice the
    // picture's height.
    storeInt32(dib.data() + 8, height * 2);
    put16(dib, 12, 1);
    put16(dib, 14, static_cast<uint16_t>(bits));
    // The number of entries really stored, which may be fewer than the depth allows: the 8-bit
    // case with the single colour 0x112233 writes 1 here, and its pixel 7 then points past the
    // palette.
    storeInt32(dib.data() + 32, static_cast<int32_t>(palette.size()));
    // Entries are stored as blue, green, red and a fourth byte, which the masking leaves 0.
    for (std::size_t i = 0; i < palette.size(); ++i)
        storeInt32(dib.data() + 40 + 4 * i, static_cast<int32_t>(palette[i] & 0xFFFFFF));
    uint8_t* colors = dib.data() + 40 + 4 * palette.size();
    uint8_t* masks = colors + colorStride * static_cast<std::size_t>(height);
    for (int y = 0; y < height; ++y) {
        // Rows are stored bottom-up: with height 2, row 0 goes into the second stored row and row
        // 1 into the first. The mask below follows the same order.
        uint8_t* c = colors + colorStride * static_cast<std::size_t>(height - 1 - y);
        uint8_t* m = masks + maskStride * static_cast<std::size_t>(height - 1 - y);
        for (int x = 0; x < width; ++x) {
            const uint32_t p = pixels[static_cast<std::size_t>(y * width + x)];
            switch (bits) {
            case 1:
                // The leftmost pixel takes the highest bit: x = 0 shifts by 7, x = 2 by 5. OR is
                // enough because the buffer began as zeros, but p must be 0 or 1 or it would spill
                // into its neighbours.
                c[x / 8] |= static_cast<uint8_t>(p << (7 - x % 8));
                break;
            case 4:
                // Two pixels share a byte, the even x in the high half: indexes 1 and 2 side by
                // side give 0x12.
                c[x / 2] |= static_cast<uint8_t>(x % 2 ? p : p << 4);
                break;
            case 8:
                c[x] = static_cast<uint8_t>(p);
                break;
            case 24:
                c[3 * x] = static_cast<uint8_t>(p);
                c[3 * x + 1] = static_cast<uint8_t>(p >> 8);
                c[3 * x + 2] = static_cast<uint8_t>(p >> 16);
                break;
            default:
                // The whole word goes in low byte first, giving blue, green, red, alpha. Unlike at
                // 24 bits, the alpha byte survives.
                storeInt32(c + 4 * x, static_cast<int32_t>(p));
            }
            if (mask[static_cast<std::size_t>(y * width + x)])
                m[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
        }
    }
    return dib;
}

bool maskBit(const CursorIcon& icon, int x, int y)
{
    return icon.mask.pixel(x, y) != 0;
}

// Loads an icon the test expects to be good. ASSERT macros need a void function, so a failure is
// recorded with EXPECT and an empty icon returned; the size checks in the callers then stop the
// test before pixels are compared.
CursorIcon load(const Bytes& ico)
{
    std::string error;
    std::optional<CursorIcon> icon = LoadIcon(ico.data(), ico.size(), &error);
    EXPECT_TRUE(icon.has_value()) << error;
    return icon.value_or(CursorIcon{});
}

// Loads every depth: colours through the palette or straight, the mask kept
// apart, rows bottom-up, odd widths padded.
TEST(Icon, LoadsEveryDepth)
{
    const int w = 3, h = 2;
    // The mask is set at (0, 0) and (1, 1) only. The expected colours take no notice of it, which
    // shows that loading keeps the two apart and leaves combining them to DrawIcon.
    const std::vector<int> mask = {1, 0, 0, 0, 1, 0};
    const std::vector<uint32_t> palette = {0x000000, 0xFF0000, 0x00FF00, 0x0000FF};
    const std::vector<uint32_t> indexes = {0, 1, 1, 1, 0, 0};
    const std::vector<uint32_t> indexes4 = {0, 1, 2, 3, 2, 1};
    struct Case {
        int bits;
        std::vector<uint32_t> palette;
        std::vector<uint32_t> pixels;
        // Depths without alpha are expected with 0xFF in the top byte; the 32-bit pixels must come
        // back exactly as written, even the one that is all zeros.
        std::vector<uint32_t> expected;
    };
    const std::vector<Case> cases = {
        {1, {0x000000, 0xFFFFFF}, indexes, {0xFF000000, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFF000000, 0xFF000000}},
        {4, palette, indexes4, {0xFF000000, 0xFFFF0000, 0xFF00FF00, 0xFF0000FF, 0xFF00FF00, 0xFFFF0000}},
        {8, palette, indexes4, {0xFF000000, 0xFFFF0000, 0xFF00FF00, 0xFF0000FF, 0xFF00FF00, 0xFFFF0000}},
        {8,
         {0x112233},
         {0, 7, 0, 0, 0, 0}, // index beyond a short palette reads as black
         {0xFF112233, 0xFF000000, 0xFF112233, 0xFF112233, 0xFF112233, 0xFF112233}},
        {24,
         {},
         {0x123456, 0xABCDEF, 0, 0xFFFFFF, 0x010203, 0x808080},
         {0xFF123456, 0xFFABCDEF, 0xFF000000, 0xFFFFFFFF, 0xFF010203, 0xFF808080}},
        {32,
         {},
         {0x80123456, 0xFFABCDEF, 0, 0x10FFFFFF, 0x01010203, 0xFF808080},
         {0x80123456, 0xFFABCDEF, 0, 0x10FFFFFF, 0x01010203, 0xFF808080}},
    };
    for (const Case& c : cases) {
        for (uint16_t type : {1, 2}) { // ICO and CUR
            const CursorIcon icon = load(wrapIcon(makeDib(w, h, c.bits, c.palette, c.pixels, mask), type));
            ASSERT_EQ(icon.color.rect(), (Rect{0, 0, w, h})) << c.bits;
            ASSERT_EQ(icon.mask.rect(), (Rect{0, 0, w, h})) << c.bits;
            EXPECT_EQ(icon.hasAlpha, c.bits == 32) << c.bits;
            for (int y = 0; y < h; ++y) {
                for (int x = 0; x < w; ++x) {
                    const auto i = static_cast<std::size_t>(y * w + x);
                    EXPECT_EQ(icon.color.pixel(x, y), c.expected[i]) << c.bits << " bits at " << x << "," << y;
                    EXPECT_EQ(maskBit(icon, x, y), mask[i] != 0) << c.bits << " bits at " << x << "," << y;
                }
            }
        }
    }
}

// A 32-bit image whose alpha bytes are all 0 counts as having no alpha, otherwise it would be
// invisible. It is drawn by mask and XOR instead: over 0F F0 33, a set mask with white gives F0 0F
// CC, while a clear mask first blacks the screen out and leaves 12 34 56.
TEST(Icon, ThirtyTwoBitsWithoutAlphaUseTheMask)
{
    const CursorIcon icon = load(wrapIcon(makeDib(2, 1, 32, {}, {0x00FFFFFF, 0x00123456}, {1, 0})));
    EXPECT_FALSE(icon.hasAlpha);
    Picture canvas(2, 1);
    canvas.fill(Rgb(0x0F, 0xF0, 0x33));
    DrawIcon(canvas, 0, 0, icon);
    EXPECT_EQ(canvas.pixel(0, 0), Rgb(0xF0, 0x0F, 0xCC)); // mask set, white colour: inverted
    EXPECT_EQ(canvas.pixel(1, 0), Rgb(0x12, 0x34, 0x56));
}

TEST(Icon, PngInsideIco)
{
    Picture png(4, 3);
    png.fill(Rgba(10, 20, 30, 255));
    // One clear pixel among opaque ones, so that the test sees the PNG's own alpha come through
    // rather than a constant.
    png.setPixel(1, 1, Rgba(0, 0, 0, 0));
    // libpng writes it: 0xAARRGGBB words are B, G, R, A bytes.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = 4;
    image.height = 3;
    image.format = PNG_FORMAT_BGRA;
    png_alloc_size_t size = 0;
    // This libpng macro takes the struct and the size by name and adds the address operators
    // itself, so no & is written here. It only asks for the size needed; the call below does the
    // writing.
    ASSERT_TRUE(png_image_write_get_memory_size(image, size, 0, png.bits(), 0, nullptr));
    Bytes bytes(size);
    ASSERT_TRUE(png_image_write_to_memory(&image, bytes.data(), &size, 0, png.bits(), 0, nullptr));
    // libpng puts the number of bytes it wrote into size, so the buffer is trimmed to it before
    // its length goes into the directory entry.
    bytes.resize(size);
    const CursorIcon icon = load(wrapIcon(bytes));
    ASSERT_EQ(icon.color.rect(), (Rect{0, 0, 4, 3}));
    EXPECT_TRUE(icon.hasAlpha);
    EXPECT_EQ(icon.color.pixel(0, 0), Rgba(10, 20, 30, 255));
    EXPECT_EQ(AlphaOf(icon.color.pixel(1, 1)), 0);
}

// One pixel over a known background, for every way a pixel can be drawn.
TEST(Icon, DrawSemantics)
{
    // Three different channel values, so that a swap of red and blue would show in the result.
    const uint32_t background = Rgb(0x12, 0x34, 0x56);
    struct Case {
        const char* name;
        int bits;
        uint32_t color;
        int mask;
        uint32_t expected;
    };
    // Without alpha the result is (screen AND mask) XOR colour: white under a set mask turns 0x12
    // into 0xED. With alpha the mask has no say, so the opaque pixel covers despite mask 1 and the
    // clear one leaves the background despite mask 0. Half alpha rounds to nearest: red is (255 *
    // 128 + 18 * 127 + 127) / 255 = 137.
    const std::vector<Case> cases = {
        {"transparent", 24, 0x000000, 1, background},
        {"opaque colour", 24, 0xA0B0C0, 0, Rgb(0xA0, 0xB0, 0xC0)},
        {"opaque black", 24, 0x000000, 0, Rgb(0, 0, 0)},
        {"inverting", 24, 0xFFFFFF, 1, Rgb(0xED, 0xCB, 0xA9)},
        {"partly inverting", 24, 0x0F0F0F, 1, Rgb(0x12 ^ 0x0F, 0x34 ^ 0x0F, 0x56 ^ 0x0F)},
        {"palette inverting", 1, 1, 1, Rgb(0xED, 0xCB, 0xA9)},
        {"alpha opaque", 32, 0xFF102030, 1, Rgb(0x10, 0x20, 0x30)},
        {"alpha clear", 32, 0x00FFFFFF, 0, background},
        {"alpha half", 32, 0x80FF0000, 0,
         Rgb((0xFF * 128 + 0x12 * 127 + 127) / 255, (0x34 * 127 + 127) / 255, (0x56 * 127 + 127) / 255)},
    };
    for (const Case& c : cases) {
        // A second pixel with some alpha keeps the 32-bit icons blended.
        const std::vector<uint32_t> pixels = {c.color, c.bits == 32 ? 0xFF000000u : 0u};
        const std::vector<uint32_t> palette =
            c.bits == 1 ? std::vector<uint32_t>{0, 0xFFFFFF} : std::vector<uint32_t>{};
        const CursorIcon icon = load(wrapIcon(makeDib(2, 1, c.bits, palette, pixels, {c.mask, 0})));
        // One pixel wider than the icon, so that column 2 shows whether drawing stays within the
        // icon's width.
        Picture canvas(3, 1);
        canvas.fill(background);
        DrawIcon(canvas, 0, 0, icon);
        EXPECT_EQ(canvas.pixel(0, 0), c.expected) << c.name;
        EXPECT_EQ(canvas.pixel(2, 0), background) << c.name;
    }
}

// An icon of distinct opaque pixels drawn at positions over every edge: each
// canvas pixel shows the icon's pixel where it covers it and the background
// elsewhere.
TEST(Icon, DrawIsClippedAtEveryEdge)
{
    const int iw = 32, ih = 32;
    // Steps of 8 over 32 columns and rows reach 248 at most, so every pixel has a colour of its
    // own and a shift by a single pixel cannot go unnoticed.
    Picture color(iw, ih);
    for (int y = 0; y < ih; ++y)
        for (int x = 0; x < iw; ++x)
            color.setPixel(x, y, Rgb(x * 8, y * 8, 77));
    const CursorIcon icon = load(MakeIcon(color));
    const uint32_t background = Rgb(1, 1, 1);
    // On the 100 x 50 canvas, (-31, -31) and (99, 49) leave one icon pixel in view, while (-32,
    // 0), (100, 0) and (0, 50) just miss it. The last two positions lie near the ends of int,
    // where adding the icon's size to INT_MAX - 5 would overflow.
    const Point positions[] = {{95, -10}, {-10, 5}, {80, 40}, {-31, -31},       {99, 49},        {-32, 0},
                               {100, 0},  {0, 50},  {10, 10}, {INT_MAX - 5, 0}, {0, INT_MIN + 3}};
    for (const Point at : positions) {
        Picture canvas(100, 50);
        canvas.fill(background);
        DrawIcon(canvas, at.x, at.y, icon);
        for (int y = 0; y < canvas.height(); ++y) {
            for (int x = 0; x < canvas.width(); ++x) {
                // Worked out in 64 bits because 49 - (INT_MIN + 3) is 2147483694, more than an int
                // holds.
                const int64_t ix = int64_t{x} - at.x, iy = int64_t{y} - at.y;
                const bool covered = ix >= 0 && ix < iw && iy >= 0 && iy < ih;
                const uint32_t expected =
                    covered ? color.pixel(static_cast<int>(ix), static_cast<int>(iy)) : background;
                ASSERT_EQ(canvas.pixel(x, y), expected)
                    << "icon at " << at.x << "," << at.y << " pixel " << x << "," << y;
            }
        }
    }
}

TEST(Icon, StandardCursors)
{
    const CursorIcon arrow = load(MakeArrowCursorIcon());
    ASSERT_EQ(arrow.color.rect(), (Rect{0, 0, 32, 32}));
    EXPECT_FALSE(arrow.hasAlpha);
    Picture canvas(40, 40);
    const uint32_t grey = Rgb(100, 100, 100);
    canvas.fill(grey);
    DrawIcon(canvas, 0, 0, arrow);
    EXPECT_EQ(canvas.pixel(0, 0), Rgb(0, 0, 0));       // the tip's outline
    EXPECT_EQ(canvas.pixel(1, 3), Rgb(255, 255, 255)); // the white body
    EXPECT_EQ(canvas.pixel(31, 31), grey);             // transparent corner
    EXPECT_EQ(canvas.pixel(20, 2), grey);

    // The beam draws only by inverting: over grey 100 a pixel may stay as it was or become 255 -
    // 100 = 155, and no other colour may appear.
    const CursorIcon beam = load(MakeBeamCursorIcon());
    canvas.fill(grey);
    DrawIcon(canvas, 4, 4, beam);
    int inverted = 0;
    for (int y = 0; y < canvas.height(); ++y) {
        for (int x = 0; x < canvas.width(); ++x) {
            const uint32_t p = canvas.pixel(x, y);
            ASSERT_TRUE(p == grey || p == Rgb(155, 155, 155)) << x << "," << y;
            inverted += p != grey;
        }
    }
    // Guards against a beam that draws nothing, which would pass the loop above.
    EXPECT_GT(inverted, 10);
    EXPECT_EQ(canvas.pixel(4 + 15, 4 + 15), Rgb(155, 155, 155)); // the stem
}

TEST(Icon, MakeIconKeepsPartialAlpha)
{
    Picture color(5, 4);
    color.fill(Rgba(200, 100, 50, 128));
    color.setPixel(0, 0, Rgba(0, 0, 0, 0));
    const CursorIcon icon = load(MakeIcon(color));
    EXPECT_TRUE(icon.hasAlpha);
    EXPECT_EQ(icon.color.pixel(3, 2), Rgba(200, 100, 50, 128));
    // MakeIcon also fills the mask: set for the fully clear pixel, clear for the half transparent
    // one beside it.
    EXPECT_TRUE(maskBit(icon, 0, 0));
    EXPECT_FALSE(maskBit(icon, 1, 0));
}

TEST(Icon, BrokenIconsAreRejected)
{
    const Bytes good = MakeArrowCursorIcon();
    // Each patch works on a fresh copy of the good icon, so a case holds just the damage it names.
    const auto patched32 = [&](std::size_t at, int32_t v) {
        Bytes b = good;
        storeInt32(b.data() + at, v);
        return b;
    };
    const auto patched16 = [&](std::size_t at, uint16_t v) {
        Bytes b = good;
        put16(b, at, v);
        return b;
    };
    // Where the DIB starts. From there the width is at 4, the height at 8, the depth at 14, the
    // compression at 16 and the palette count at 32.
    const std::size_t dib = 22;
    // Read as unsigned, the offset -1 is 0xFFFFFFFF, and adding the length in 32 bits would wrap
    // to a small number that looks valid. The bounds check has to hold against that.
    const std::vector<std::pair<const char*, Bytes>> cases = {
        {"empty", {}},
        {"five bytes", Bytes(good.begin(), good.begin() + 5)},
        {"wrong type", patched16(2, 3)},
        {"no images", patched16(4, 0)},
        {"huge image count", patched16(4, 0xFFFF)},
        {"image offset outside", patched32(18, 0x7FFFFFFF)},
        {"image length outside", patched32(14, 0x7FFFFFFF)},
        {"offset plus length wraps", patched32(18, -1)},
        {"offset inside the directory", patched32(18, 2)},
        {"huge header size", patched32(dib, 0x7FFFFFFF)},
        {"zero width", patched32(dib + 4, 0)},
        {"negative height", patched32(dib + 8, -64)},
        {"huge width", patched32(dib + 4, 0x7FFFFFFF)},
        {"huge height", patched32(dib + 8, 0x7FFFFFFE)},
        {"huge width and height",
         [&] {
             Bytes b = patched32(dib + 4, 0x7FFFFFFF);
             storeInt32(b.data() + dib + 8, 0x7FFFFFFE);
             return b;
         }()},
        {"16 bits", patched16(dib + 14, 16)},
        {"compressed", patched32(dib + 16, 1)},
        {"palette too long",
         [&] {
             // 100000 entries would take 400000 bytes, far more than this 2 x 2 image has.
             Bytes b = wrapIcon(makeDib(2, 2, 4, {0, 1}, {0, 1, 1, 0}, {0, 0, 0, 0}));
             storeInt32(b.data() + dib + 32, 100000);
             return b;
         }()},
        {"broken PNG", wrapIcon({0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 1, 2, 3})},
    };
    for (const auto& [name, bytes] : cases) {
        std::string error;
        EXPECT_FALSE(LoadIcon(bytes.data(), bytes.size(), &error).has_value()) << name;
        EXPECT_FALSE(error.empty()) << name;
    }
    // Every cut of a good icon is refused, none read past the end.
    for (std::size_t length = 0; length < good.size(); ++length) {
        // The cut is copied into a vector of its own length, so that a read past its end would
        // leave the vector instead of landing in the rest of the good icon.
        const Bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(length));
        EXPECT_FALSE(LoadIcon(cut.data(), cut.size()).has_value()) << length;
    }
}

} // namespace

// Cursor icons are bounded as an icon directory describes them, 256 x 256,
// whatever their bytes hold: the largest loads, one pixel more does not.
TEST(Icon, AtMost256By256)
{
    // The two refused sizes have only 257 pixels each, far fewer than the largest that loads, so
    // the limit must be on each side and not on the area.
    for (const auto& [w, h, loads] :
         {std::tuple{256, 256, true}, std::tuple{257, 1, false}, std::tuple{1, 257, false}}) {
        SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
        const Picture color(w, h, 0xFF102030u);
        std::string why;
        const Bytes ico = MakeIcon(color);
        EXPECT_EQ(LoadIcon(ico.data(), ico.size(), &why).has_value(), loads) << why;
        // The message is checked too, so that a refusal for some other reason does not pass as the
        // size limit.
        if (!loads) {
            EXPECT_NE(why.find("larger than 256 x 256"), std::string::npos) << why;
        }
    }
}
