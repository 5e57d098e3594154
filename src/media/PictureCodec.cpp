// SPDX-License-Identifier: GPL-3.0-or-later
#include "media/PictureCodec.h"

#include "container/Records.h"
#include "container/Text.h"
#include "media/Inflate.h"
#include "media/JpegErrors.h"

#include <algorithm>
#include <bit>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>

#include <jpeglib.h>

#if defined(__wasm_simd128__)
#include <wasm_simd128.h>
#endif

// Word data is handed between the expansion and the BMP reader as the bytes of
// a uint16_t array; the file stores its words little-endian.
static_assert(std::endian::native == std::endian::little, "word buffers are read as little-endian bytes");

namespace {

const char* const kZlibFailure = "高度无损解压缩出错";
const char* const kCapacityFailure = "解压缩1出错";

int64_t saturatingProduct(int64_t a, int64_t b)
{
    int64_t r = 0;
    if (__builtin_mul_overflow(a, b, &r))
        return ((a < 0) != (b < 0)) ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    return r;
}

// The most words n input words can expand to: every four input words may be
// a run of 65535, the rest copy one to one.
int64_t maxExpansion(std::size_t n)
{
    return static_cast<int64_t>(n / kRunWords) * kMaxRunCount + static_cast<int64_t>(n % kRunWords);
}

} // namespace

int64_t RowBytes16(int32_t width)
{
    // Truncating division, as the recorder computes it (negative widths give
    // non-positive rows, so nothing fits).
    return ((static_cast<int64_t>(width) * 16 + 31) / 32) * 4;
}

int64_t CapacityWords(int32_t width, int32_t height)
{
    const int64_t bytes = saturatingProduct(RowBytes16(width), height);
    if (bytes > std::numeric_limits<int64_t>::max() - 5120)
        return std::numeric_limits<int64_t>::max() / 2;
    return (bytes + 5120) / 2;
}

UpdateArea ClipUpdate(int32_t left, int32_t top, int32_t right, int32_t bottom, int32_t pictureWidth,
                      int32_t pictureHeight)
{
    // In 64 bits: the corners come from the file.
    const int64_t l = std::max<int64_t>(left, 0);
    const int64_t t = std::max<int64_t>(top, 0);
    UpdateArea area;
    area.sized = int64_t{left} < right && int64_t{top} < bottom;
    area.visible = area.sized && right > l && bottom > t && l < pictureWidth && t < pictureHeight;
    if (!area.visible)
        return area;
    area.width = static_cast<int32_t>(std::min<int64_t>(right, int64_t{pictureWidth} + kUpdateOverhang) - l);
    area.height = static_cast<int32_t>(std::min<int64_t>(bottom, int64_t{pictureHeight} + kUpdateOverhang) - t);
    return area;
}

namespace {

// The expansion itself, into a buffer of at least `limit` words. Returns the
// number of words written, or −1 when more than capacityWords are needed.
// A trailing odd byte is no word and is ignored (recordings never have one).
int64_t expandInto(const uint8_t* data, std::size_t n, uint16_t* out, int64_t capacityWords)
{
    if (n == 0)
        return 0;
    if (capacityWords < 1)
        return -1;
    const auto word = [data](std::size_t i) { return loadUInt16(data + 2 * i); };
    int64_t count = 0;
    out[count++] = word(0);
    std::size_t i = 1;
    // The run test is made afresh at every word, so 0, 0, 0, c, v opens the
    // run at the second zero.
    const std::size_t runsBefore = n > 3 ? n - 3 : 0; // no run starts at the last three words
    while (i < runsBefore) {
        // A run starts only at a zero word: the words up to the next one are
        // copied at once, found four at a time (a 16-bit lane of v is zero).
        std::size_t j = i;
        for (; j + 4 <= runsBefore; j += 4) {
            uint64_t v = 0;
            std::memcpy(&v, data + 2 * j, sizeof v);
            if (((v - 0x0001000100010001u) & ~v & 0x8000800080008000u) != 0)
                break;
        }
        while (j < runsBefore && word(j) != 0)
            ++j;
        if (j > i) {
            if (static_cast<int64_t>(j - i) > capacityWords - count)
                return -1;
            std::memcpy(out + count, data + 2 * i, (j - i) * 2);
            count += static_cast<int64_t>(j - i);
            i = j;
            continue;
        }
        const uint16_t w = word(i);
        if (w == 0 && word(i + 1) == 0) {
            const uint16_t runLength = word(i + 2);
            if (runLength != 0) {
                if (runLength > capacityWords - count)
                    return -1;
                std::fill_n(out + count, runLength, word(i + 3));
                count += runLength;
                i += kRunWords;
                continue;
            }
        }
        if (count >= capacityWords)
            return -1;
        out[count++] = w;
        ++i;
    }
    // No run starts at any of the last three words.
    for (; i < n; ++i) {
        if (count >= capacityWords)
            return -1;
        out[count++] = word(i);
    }
    return count;
}

} // namespace

namespace {

template <class Words>
bool expandWordRuns(const uint8_t* data, std::size_t byteLength, Words& out, int64_t capacityWords)
{
    const std::size_t n = byteLength / 2;
    // The buffer never needs more than the capacity nor more than the input can
    // expand to, so a huge width × height costs nothing unless the data is there.
    const int64_t bound = std::min(capacityWords, maxExpansion(n));
    out.resize(static_cast<std::size_t>(std::max<int64_t>(bound, 1)));
    const int64_t count = expandInto(data, n, out.data(), capacityWords);
    if (count < 0)
        return false;
    out.resize(static_cast<std::size_t>(count));
    return true;
}

} // namespace

bool ExpandWordRuns(const uint8_t* data, std::size_t byteLength, std::vector<uint16_t>& out, int64_t capacityWords)
{
    return expandWordRuns(data, byteLength, out, capacityWords);
}

bool ExpandWordRuns(const uint8_t* data, std::size_t byteLength, GrowBuffer<uint16_t>& out, int64_t capacityWords)
{
    return expandWordRuns(data, byteLength, out, capacityWords);
}

// BMP

namespace {

struct ChannelMask {
    uint32_t shift = 0;
    uint32_t bits = 0;
    uint8_t table[256] = {}; // channel value → 8 bits, by bit replication
};

// A mask must be one contiguous block of bits; wider than 8 bits keeps the top 8.
bool makeChannel(uint32_t mask, ChannelMask& ch)
{
    if (mask == 0) {
        ch.bits = 0;
        return true;
    }
    const uint32_t shift = static_cast<uint32_t>(std::countr_zero(mask));
    const uint32_t bits = static_cast<uint32_t>(std::popcount(mask));
    if ((mask >> shift) != static_cast<uint32_t>((uint64_t{1} << bits) - 1)) // 32 bits: all ones
        return false;
    ch.bits = std::min<uint32_t>(bits, 8);
    ch.shift = shift + (bits - ch.bits);
    // Replicate the value's bits downwards until 8 are filled: 5 bits give
    // v << 3 | v >> 2, 6 bits v << 2 | v >> 4; all ones stays 255.
    for (uint32_t v = 0; v < (1u << ch.bits); ++v) {
        uint32_t wide = 0;
        int filled = 0;
        while (filled < 8) {
            const int s = 8 - filled - static_cast<int>(ch.bits);
            wide |= s >= 0 ? v << s : v >> -s;
            filled += static_cast<int>(ch.bits);
        }
        ch.table[v] = static_cast<uint8_t>(wide & 0xFF);
    }
    return true;
}

inline uint32_t channelValue(const ChannelMask& ch, uint32_t px)
{
    return ch.bits == 0 ? 0 : ch.table[(px >> ch.shift) & ((1u << ch.bits) - 1)];
}

// The masks recordings use, widened with plain arithmetic the compiler can
// vectorise: a full picture is millions of pixels per frame.
template <uint32_t RedShift, uint32_t GreenBits>
void widenRow(const uint8_t* src, uint32_t* dst, int32_t width)
{
    constexpr uint32_t greenMask = (1u << GreenBits) - 1;
    for (int32_t x = 0; x < width; ++x) {
        const uint32_t px = static_cast<uint32_t>(src[2 * x]) | static_cast<uint32_t>(src[2 * x + 1]) << 8;
        const uint32_t r = px >> RedShift & 0x1F;
        const uint32_t g = px >> 5 & greenMask;
        const uint32_t b = px & 0x1F;
        const uint32_t g8 = GreenBits == 6 ? (g << 2 | g >> 4) : (g << 3 | g >> 2);
        dst[x] = 0xFF000000u | (r << 3 | r >> 2) << 16 | g8 << 8 | (b << 3 | b >> 2);
    }
}

#if defined(__wasm_simd128__)
// In WebAssembly a table load per pixel is slow and SIMD has no gather: eight
// pixels at a time with shifts and masks, the same bit replication as
// widenRow<11, 6>, lanes of 16 bits interleaved into the 32-bit pixels.
void widenRow565(const uint8_t* src, uint32_t* dst, int32_t width)
{
    const v128_t five = wasm_i16x8_splat(0x1F);
    const v128_t six = wasm_i16x8_splat(0x3F);
    const v128_t alpha = wasm_i16x8_splat(static_cast<int16_t>(0xFF00));
    int32_t x = 0;
    for (; x + 8 <= width; x += 8) {
        const v128_t px = wasm_v128_load(src + 2 * x);
        const v128_t r = wasm_u16x8_shr(px, 11);
        const v128_t g = wasm_v128_and(wasm_u16x8_shr(px, 5), six);
        const v128_t b = wasm_v128_and(px, five);
        const v128_t r8 = wasm_v128_or(wasm_i16x8_shl(r, 3), wasm_u16x8_shr(r, 2));
        const v128_t g8 = wasm_v128_or(wasm_i16x8_shl(g, 2), wasm_u16x8_shr(g, 4));
        const v128_t b8 = wasm_v128_or(wasm_i16x8_shl(b, 3), wasm_u16x8_shr(b, 2));
        const v128_t low = wasm_v128_or(wasm_i16x8_shl(g8, 8), b8); // green, blue
        const v128_t high = wasm_v128_or(r8, alpha);                // alpha, red
        wasm_v128_store(dst + x, wasm_i16x8_shuffle(low, high, 0, 8, 1, 9, 2, 10, 3, 11));
        wasm_v128_store(dst + x + 4, wasm_i16x8_shuffle(low, high, 4, 12, 5, 13, 6, 14, 7, 15));
    }
    widenRow<11, 6>(src + 2 * x, dst + x, width - x);
}
#else
// 5-6-5, the form of every lossless picture, through one table of all 65536
// pixel values: a load and a store per pixel. Built once, on first use.
void widenRow565(const uint8_t* src, uint32_t* dst, int32_t width)
{
    static const std::vector<uint32_t> table = [] {
        std::vector<uint32_t> t(65536);
        for (uint32_t px = 0; px < 65536; ++px) {
            const uint8_t bytes[2] = {static_cast<uint8_t>(px), static_cast<uint8_t>(px >> 8)};
            widenRow<11, 6>(bytes, &t[px], 1);
        }
        return t;
    }();
    const uint32_t* lut = table.data();
    for (int32_t x = 0; x < width; ++x)
        dst[x] = lut[static_cast<uint32_t>(src[2 * x]) | static_cast<uint32_t>(src[2 * x + 1]) << 8];
}
#endif

void widenRowAnyMask(const uint8_t* src, uint32_t* dst, int32_t width, const ChannelMask (&ch)[3])
{
    for (int32_t x = 0; x < width; ++x) {
        const uint32_t px = loadUInt16(src + 2 * x);
        dst[x] = 0xFF000000u | channelValue(ch[0], px) << 16 | channelValue(ch[1], px) << 8 | channelValue(ch[2], px);
    }
}

// Makes `out` a picture of the given size, reusing its pixels when it
// already is one (the frame tick decodes picture after picture of one size).
bool prepareTarget(Picture& out, int32_t width, int32_t height)
{
    if (out.width() == width && out.height() == height && !out.isNull())
        return true;
    Picture fresh(width, height);
    if (fresh.isNull())
        return false;
    out = std::move(fresh);
    return true;
}

// Where the rows of a 16-bit BMP file image lie and how its pixels widen,
// once every size has been checked against the bytes.
struct Bmp16 {
    int32_t width = 0;
    int64_t height = 0;
    bool topDown = false;
    int64_t offset = 0;
    int64_t stride = 0;
    enum Form { Is565, Is555, AnyMask } form = AnyMask;
    ChannelMask channels[3];

    const uint8_t* row(const uint8_t* data, int64_t y) const
    {
        return data + offset + stride * (topDown ? y : height - 1 - y);
    }
    // count pixels of a row from its pixel `from` on.
    void widen(const uint8_t* row, int32_t from, uint32_t* dst, int32_t count) const
    {
        const uint8_t* src = row + 2 * static_cast<int64_t>(from);
        if (form == Is565)
            widenRow565(src, dst, count);
        else if (form == Is555)
            widenRow<10, 5>(src, dst, count);
        else
            widenRowAnyMask(src, dst, count, channels);
    }
};

// The 16-bit form (bit fields, or plain 5-5-5) read by our own code so that
// the channels widen by bit replication. False when the bytes do not hold
// what the headers announce.
bool parseBmp16(const uint8_t* data, std::size_t size, uint32_t compression, Bmp16& bmp)
{
    const int32_t width = loadInt32(data + 18);
    const int32_t rawHeight = loadInt32(data + 22);
    if (width <= 0 || rawHeight == 0 || rawHeight == std::numeric_limits<int32_t>::min())
        return false;
    const bool topDown = rawHeight < 0;
    const int64_t height = topDown ? -static_cast<int64_t>(rawHeight) : rawHeight;

    uint32_t masks[3] = {0x7C00, 0x03E0, 0x001F}; // plain 16-bit pixels are 5-5-5
    if (compression == 3) {
        // Behind a 40-byte header, or inside a longer one: the same bytes.
        const std::size_t maskAt = kBmpFileHeader + kBmpInfoHeader;
        if (size < maskAt + 12)
            return false;
        for (int c = 0; c < 3; ++c)
            masks[c] = static_cast<uint32_t>(loadInt32(data + maskAt + 4 * c));
    }
    for (int c = 0; c < 3; ++c)
        if (!makeChannel(masks[c], bmp.channels[c]))
            return false;

    // Two bytes a pixel must be there before the row arithmetic, which a
    // huge width × height could overflow.
    if (static_cast<int64_t>(width) * height > static_cast<int64_t>(size) / 2)
        return false;
    const int64_t offset = static_cast<uint32_t>(loadInt32(data + 10));
    const int64_t stride = RowBytes16(width);
    const int64_t lastRowEnd = offset + stride * (height - 1) + static_cast<int64_t>(width) * 2;
    if (offset < static_cast<int64_t>(kBmpFileHeader + kBmpInfoHeader) || lastRowEnd > static_cast<int64_t>(size))
        return false;
    bmp.width = width;
    bmp.height = height;
    bmp.topDown = topDown;
    bmp.offset = offset;
    bmp.stride = stride;
    const bool is565 = masks[0] == 0xF800 && masks[1] == 0x07E0 && masks[2] == 0x001F;
    const bool is555 = masks[0] == 0x7C00 && masks[1] == 0x03E0 && masks[2] == 0x001F;
    bmp.form = is565 ? Bmp16::Is565 : is555 ? Bmp16::Is555 : Bmp16::AnyMask;
    return true;
}

// A 16-bit picture into `out`; false leaves it as it was.
bool loadBmp16Into(const uint8_t* data, std::size_t size, uint32_t compression, Picture& out)
{
    Bmp16 bmp;
    if (!parseBmp16(data, size, compression, bmp) || !prepareTarget(out, bmp.width, static_cast<int32_t>(bmp.height)))
        return false;
    for (int64_t y = 0; y < bmp.height; ++y)
        bmp.widen(bmp.row(data, y), 0, out.row(static_cast<int>(y)), bmp.width);
    return true;
}

// The other uncompressed forms: 1, 4 and 8 bits through a palette, 24 bits,
// 32 bits (plain or with bit fields). False, `out` untouched, when the bytes
// do not hold what the headers announce.
bool loadOtherBmpInto(const uint8_t* data, std::size_t size, Picture& out)
{
    const int64_t headerSize = static_cast<uint32_t>(loadInt32(data + 14));
    const int32_t width = loadInt32(data + 18);
    const int32_t rawHeight = loadInt32(data + 22);
    const int bits = loadUInt16(data + 28);
    const uint32_t compression = static_cast<uint32_t>(loadInt32(data + 30));
    const int64_t colorsUsed = static_cast<uint32_t>(loadInt32(data + 46));
    if (headerSize < static_cast<int64_t>(kBmpInfoHeader) || width <= 0 || rawHeight == 0 ||
        rawHeight == std::numeric_limits<int32_t>::min())
        return false;
    const bool topDown = rawHeight < 0;
    const int64_t height = topDown ? -static_cast<int64_t>(rawHeight) : rawHeight;
    const bool bitFields = bits == 32 && compression == 3;
    if ((bits != 1 && bits != 4 && bits != 8 && bits != 24 && bits != 32) || (compression != 0 && !bitFields))
        return false;
    // Every pixel costs at least a bit; nothing larger than a section's picture.
    if (int64_t{width} * height > static_cast<int64_t>(size) * 8 || int64_t{width} * height > kMaxPicturePixels)
        return false;
    ChannelMask channels[3];
    if (bitFields) {
        const std::size_t maskAt = kBmpFileHeader + kBmpInfoHeader;
        if (size < maskAt + 12)
            return false;
        for (int c = 0; c < 3; ++c)
            if (!makeChannel(static_cast<uint32_t>(loadInt32(data + maskAt + 4 * c)), channels[c]))
                return false;
    }
    const int64_t paletteAt = static_cast<int64_t>(kBmpFileHeader) + headerSize;
    int64_t paletteCount = 0;
    if (bits <= 8) {
        const int64_t full = int64_t{1} << bits;
        paletteCount = colorsUsed == 0 || colorsUsed > full ? full : colorsUsed;
        if (paletteAt + 4 * paletteCount > static_cast<int64_t>(size))
            return false;
    }
    const int64_t offset = static_cast<uint32_t>(loadInt32(data + 10));
    const int64_t stride = (int64_t{width} * bits + 31) / 32 * 4;
    if (offset < static_cast<int64_t>(kBmpFileHeader + kBmpInfoHeader) ||
        offset + stride * (height - 1) + (int64_t{width} * bits + 7) / 8 > static_cast<int64_t>(size))
        return false;
    if (!prepareTarget(out, width, static_cast<int32_t>(height)))
        return false;
    // The palette as pixels, an index beyond it reading as black.
    uint32_t palette[256];
    std::fill_n(palette, 256, 0xFF000000u);
    for (int64_t i = 0; i < paletteCount; ++i) {
        const uint8_t* p = data + paletteAt + 4 * i;
        palette[i] = 0xFF000000u | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
    }
    for (int64_t y = 0; y < height; ++y) {
        const uint8_t* src = data + offset + stride * (topDown ? y : height - 1 - y);
        uint32_t* dst = out.row(static_cast<int>(y));
        switch (bits) {
        case 1:
            for (int32_t x = 0; x < width; ++x)
                dst[x] = palette[src[x >> 3] >> (7 - (x & 7)) & 1];
            break;
        case 4:
            for (int32_t x = 0; x < width; ++x)
                dst[x] = palette[(x & 1) ? src[x >> 1] & 0x0F : src[x >> 1] >> 4];
            break;
        case 8:
            for (int32_t x = 0; x < width; ++x)
                dst[x] = palette[src[x]];
            break;
        case 24:
            for (int32_t x = 0; x < width; ++x) {
                const uint8_t* p = src + 3 * static_cast<int64_t>(x);
                dst[x] = 0xFF000000u | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
            }
            break;
        default:
            for (int32_t x = 0; x < width; ++x) {
                const uint32_t px = static_cast<uint32_t>(loadInt32(src + 4 * static_cast<int64_t>(x)));
                dst[x] = bitFields ? 0xFF000000u | channelValue(channels[0], px) << 16 |
                                         channelValue(channels[1], px) << 8 | channelValue(channels[2], px)
                                   : 0xFF000000u | px;
            }
        }
    }
    return true;
}

// Whether bytes are the 16-bit BMP form our own reader takes (with its
// compression field), another BMP, or no BMP.
enum class BmpKind { None, Bits16, Other };

BmpKind bmpKind(const uint8_t* data, std::size_t size, uint32_t& compression)
{
    if (data == nullptr || size < kBmpFileHeader + kBmpInfoHeader || data[0] != 'B' || data[1] != 'M')
        return BmpKind::None;
    const uint32_t headerSize = static_cast<uint32_t>(loadInt32(data + 14));
    if (headerSize >= kBmpInfoHeader) {
        const uint16_t bitsPerPixel = loadUInt16(data + 28);
        compression = static_cast<uint32_t>(loadInt32(data + 30));
        if (bitsPerPixel == 16 && (compression == 0 || compression == 3))
            return BmpKind::Bits16;
    }
    return BmpKind::Other;
}

// Any BMP file image into `out`; false, and `out` untouched, when it is none.
bool loadBmpInto(const uint8_t* data, std::size_t size, Picture& out)
{
    uint32_t compression = 0;
    const BmpKind kind = bmpKind(data, size, compression);
    if (kind == BmpKind::None)
        return false;
    if (kind == BmpKind::Bits16)
        return loadBmp16Into(data, size, compression, out);
    return loadOtherBmpInto(data, size, out);
}

} // namespace

Picture LoadBmpImage(const uint8_t* data, std::size_t size)
{
    Picture image;
    if (!loadBmpInto(data, size, image))
        return {};
    return image;
}

// ---------------------------------------------------------------------------
// JPEG

namespace {

// Every scan of a progressive JPEG passes over the whole picture, and a scan
// costs only a few bytes: without a limit the decoding time would grow with
// the square of the payload. Encoders write about ten scans.
constexpr int kJpegMaxScans = 100;

extern "C" void jpegLimitScans(j_common_ptr cinfo)
{
    if (!cinfo->is_decompressor || reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number <= kJpegMaxScans)
        return;
    auto* err = reinterpret_cast<JpegErrorManager*>(cinfo->err);
    std::snprintf(err->text, sizeof err->text, "more than %d scans", kJpegMaxScans);
    std::longjmp(err->jump, 1);
}

// Pixels a JPEG of n bytes may declare. Baseline Huffman data needs at least
// two bits per 8 × 8 block and component (about 256 pixels a byte at 4:2:0 with
// optimised tables); 1024 pixels a byte leaves room beyond that, and the
// constant lets progressive or arithmetic-coded pictures of up to 16 million
// pixels (larger than any screen) through however small they are. So a
// payload makes us allocate at most about 4 KB of picture per byte it holds.
constexpr int64_t kJpegPixelsPerByte = 1024;
constexpr int64_t kJpegPixelSlack = int64_t{16} << 20;
constexpr uint32_t kJpegMaxSide = 32767;

} // namespace

// One libjpeg decompressor, made once and reset after every picture (also
// after a failure), so that the many small pictures of a frame cost no set-up.
struct JpegSession {
    jpeg_decompress_struct cinfo{};
    JpegErrorManager err;
    jpeg_progress_mgr progress{};
    bool ready = false;
    std::vector<uint8_t> row; // decoded samples when they need converting

    JpegSession()
    {
        cinfo.err = err.install();
        if (setjmp(err.jump))
            return; // out of memory while creating: ready stays false
        jpeg_create_decompress(&cinfo);
        progress.progress_monitor = jpegLimitScans;
        cinfo.progress = &progress;
        ready = true;
    }
    ~JpegSession()
    {
        if (ready)
            jpeg_destroy_decompress(&cinfo);
    }
    JpegSession(const JpegSession&) = delete;
    JpegSession& operator=(const JpegSession&) = delete;
};

void JpegSessionFree::operator()(JpegSession* session) const
{
    delete session;
}

int PictureDecoder::jpegWarnings() const
{
    return jpeg_ ? jpeg_->err.warnings : 0;
}

std::string PictureDecoder::jpegWarning() const
{
    return jpegWarnings() > 0 ? std::string(jpeg_->err.warning) : std::string();
}

namespace {

// Where the decoded rows go, asked for once the size is known: the first row
// and the distance between rows, or null when there is no room for them.
using JpegRows = std::function<uint8_t*(int32_t width, int32_t height, std::ptrdiff_t& stride)>;

// Everything between setjmp and a possible longjmp lives in the session, in
// `error` or in libjpeg's own memory, so the jump skips no C++ destructor.
bool decodeJpegWith(JpegSession& s, const uint8_t* data, std::size_t size, const JpegRows& rows, std::string& error)
{
    if (!s.ready) {
        error = "no JPEG decoder (out of memory)";
        return false;
    }
    jpeg_decompress_struct& cinfo = s.cinfo;
    if (setjmp(s.err.jump)) {
        error = Latin1ToUtf8(s.err.text);
        jpeg_abort_decompress(&cinfo);
        return false;
    }
    jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
    jpeg_read_header(&cinfo, TRUE);

    const int64_t pixels = int64_t{cinfo.image_width} * cinfo.image_height;
    if (cinfo.image_width > kJpegMaxSide || cinfo.image_height > kJpegMaxSide || pixels > kMaxPicturePixels ||
        pixels > kJpegPixelsPerByte * static_cast<int64_t>(size) + kJpegPixelSlack) {
        error = Format("declared size %1 x %2 is more than %3 bytes of JPEG data can hold", cinfo.image_width,
                       cinfo.image_height, size);
        jpeg_abort_decompress(&cinfo);
        return false;
    }
    const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
#ifdef JCS_EXTENSIONS
    // Straight into 0xAARRGGBB words (B, G, R, A bytes in memory).
    cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_BGRA;
    const bool direct = !cmyk;
#else
    cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
    const bool direct = false;
#endif
    jpeg_start_decompress(&cinfo);
    std::ptrdiff_t stride = 0;
    uint8_t* const first =
        rows(static_cast<int32_t>(cinfo.output_width), static_cast<int32_t>(cinfo.output_height), stride);
    if (first == nullptr) {
        error = Format("not enough memory for %1 x %2 pixels", cinfo.output_width, cinfo.output_height);
        jpeg_abort_decompress(&cinfo);
        return false;
    }
    if (!direct)
        s.row.resize(std::size_t{cinfo.output_width} * static_cast<std::size_t>(cinfo.output_components));
    while (cinfo.output_scanline < cinfo.output_height) {
        auto* line = reinterpret_cast<uint32_t*>(first + stride * static_cast<std::ptrdiff_t>(cinfo.output_scanline));
        if (direct) {
            JSAMPROW row = reinterpret_cast<JSAMPROW>(line);
            jpeg_read_scanlines(&cinfo, &row, 1);
            continue;
        }
        JSAMPROW row = s.row.data();
        jpeg_read_scanlines(&cinfo, &row, 1);
        for (JDIMENSION x = 0; x < cinfo.output_width; ++x) {
            const uint8_t* p = row + x * static_cast<JDIMENSION>(cinfo.output_components);
            uint32_t r = p[0], g = p[1], b = p[2];
            if (cmyk) {
                // Adobe writes CMYK inverted; k scales what the inks leave.
                const uint32_t k = p[3];
                r = r * k / 255;
                g = g * k / 255;
                b = b * k / 255;
            }
            line[x] = 0xFF000000u | r << 16 | g << 8 | b;
        }
    }
    jpeg_finish_decompress(&cinfo);
    return true;
}

// Rows in a picture of the picture's size, reusing its pixels when it can.
JpegRows rowsIn(Picture& image)
{
    return [&image](int32_t width, int32_t height, std::ptrdiff_t& stride) -> uint8_t* {
        if (!prepareTarget(image, width, height))
            return nullptr;
        stride = image.stride() * 4;
        return reinterpret_cast<uint8_t*>(image.bits());
    };
}

} // namespace

Picture DecodeJpeg(const uint8_t* data, std::size_t size, std::string* error)
{
    Picture image;
    std::string why = "no JPEG data";
    if (data != nullptr && size != 0) {
        JpegSession session;
        if (decodeJpegWith(session, data, size, rowsIn(image), why))
            return image;
    }
    if (error)
        *error = why;
    return {};
}

// ---------------------------------------------------------------------------
// Decoding payloads

namespace {

// The longest output a zlib stream of n bytes can inflate to: deflate codes
// 258 bytes in as little as two bits, so at most 1032 bytes per input byte.
int64_t maxInflated(int64_t compressedLength)
{
    return compressedLength * 1032 + 1032;
}

// The longest run-length data that can expand into capacityWords words or
// fewer: every input word yields at least one output word, except a four-word
// run, which yields at least one, so n words give at least n / 4 words.
int64_t maxRunDataBytes(int64_t capacityWords)
{
    if (capacityWords < 1)
        return 1; // only empty data (or one stray byte) stays within it
    if (capacityWords > std::numeric_limits<int64_t>::max() / 16)
        return std::numeric_limits<int64_t>::max() / 2;
    return (capacityWords * 4 + 3) * 2 + 1;
}

} // namespace

bool PictureDecoder::prepare(Stream& source, int32_t payloadLength, int32_t pictureMode, int32_t width, int32_t height,
                             Picture* jpeg, MessageSink& messages)
{
    const int64_t at = source.pos();
    at_ = at;
    if (jpeg_)
        jpeg_->err.warnings = 0;
    if (payloadLength < 0) {
        messages.reportFault(at, Format("negative picture payload length %1", payloadLength), "图像数据长度错误");
        return false;
    }
    // Read the whole payload first, so the stream stands behind it whatever
    // the decoding makes of it; never allocate more than is really there.
    const auto available = static_cast<std::size_t>(std::min<int64_t>(payloadLength, source.remaining()));
    payload_.resize(available);
    const std::size_t got = available == 0 ? 0 : source.read(payload_.data(), available);
    if (got < static_cast<std::size_t>(payloadLength)) {
        messages.reportFault(at, Format("picture payload of %1 bytes is cut short after %2 bytes", payloadLength, got),
                             "图像数据不完整");
        return false;
    }

    if (pictureMode == 0) {
        if (!jpeg_)
            jpeg_.reset(new JpegSession);
        JpegRows rows = jpeg ? rowsIn(*jpeg) : [this](int32_t w, int32_t h, std::ptrdiff_t& stride) -> uint8_t* {
            // The decoder's own pixels, shown through a view.
            const auto count = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
            if (jpegPixels_.size() < count)
                jpegPixels_.resize(count);
            stride = static_cast<std::ptrdiff_t>(w) * 4;
            piece_ = Picture::view(jpegPixels_.data(), w, h, w);
            return reinterpret_cast<uint8_t*>(jpegPixels_.data());
        };
        std::string error;
        if (!decodeJpegWith(*jpeg_, payload_.data(), payload_.size(), rows, error)) {
            messages.reportFault(at, Format("JPEG picture cannot be decoded: %1", error), "JPEG图像解码出错");
            return false;
        }
        return true;
    }
    if (pictureMode < 0 || pictureMode > 3) {
        messages.reportFault(at, Format("unknown picture mode %1", pictureMode), "未知的图像压缩方式");
        return false;
    }

    // Rectangles come here clipped to their picture (ClipUpdate); a size of
    // more pixels than any section's clipped rectangle, or none, is not
    // decoded. The test is on width × height itself: a rectangle one pixel
    // wide is no smaller for it.
    if (width <= 0 || height <= 0 || int64_t{width} * height > kMaxUpdatePixels) {
        messages.reportFault(at, Format("picture of %1 x %2 is no size a section's picture can have", width, height),
                             "图像尺寸错误");
        return false;
    }
    const int64_t capacity = CapacityWords(width, height);
    const uint8_t* runData = payload_.data();
    std::size_t runLength = payload_.size();
    if (pictureMode >= 2) {
        if (payload_.size() < 4) {
            messages.showMessage(kZlibFailure);
            return false;
        }
        const int64_t u = loadInt32(payload_.data());
        const auto compressedLength = static_cast<int64_t>(payload_.size() - 4);
        // u < 0, or more than the zlib stream could ever give: the stream fails.
        if (u < 0 || u > maxInflated(compressedLength)) {
            messages.showMessage(kZlibFailure);
            return false;
        }
        // More run data than could expand within the capacity: never held in
        // memory. The faults keep their order all the same: a stream that does
        // not inflate to u bytes fails first, one that does fails the expansion.
        if (u > maxRunDataBytes(capacity)) {
            const std::optional<std::size_t> length = ZlibStreamLength(
                payload_.data() + 4, static_cast<std::size_t>(compressedLength), static_cast<std::size_t>(u) + 1);
            const bool inflates = length && *length >= static_cast<std::size_t>(u);
            messages.showMessage(inflates ? kCapacityFailure : kZlibFailure);
            return false;
        }
        inflated_.resize(static_cast<std::size_t>(u) + 1);
        const std::optional<std::size_t> inflatedLength = InflateZlib(
            payload_.data() + 4, static_cast<std::size_t>(compressedLength), inflated_.data(), inflated_.size());
        // A stream giving fewer than u bytes would leave the rest of the
        // buffer undefined: treated as broken rather than decoded from garbage.
        if (!inflatedLength || *inflatedLength < static_cast<std::size_t>(u)) {
            messages.showMessage(kZlibFailure);
            return false;
        }
        runData = inflated_.data();
        runLength = static_cast<std::size_t>(u);
    }

    if (!ExpandWordRuns(runData, runLength, words_, capacity)) {
        messages.showMessage(kCapacityFailure);
        return false;
    }
    return true;
}

namespace {

void reportNoBmp(MessageSink& messages, int64_t at)
{
    messages.reportFault(at, "lossless picture is no readable BMP", "位图数据出错");
}

} // namespace

bool PictureDecoder::decode(Stream& source, int32_t payloadLength, int32_t pictureMode, int32_t width, int32_t height,
                            Picture& target, MessageSink& messages)
{
    Picture jpeg;
    if (!prepare(source, payloadLength, pictureMode, width, height, &jpeg, messages))
        return false;
    if (pictureMode == 0) {
        target = std::move(jpeg);
        return true;
    }
    if (!loadBmpInto(reinterpret_cast<const uint8_t*>(words_.data()), words_.size() * 2, target)) {
        reportNoBmp(messages, at_);
        return false;
    }
    return true;
}

PictureDecoder::Placed PictureDecoder::decodeOnto(Stream& source, int32_t payloadLength, int32_t pictureMode,
                                                  int32_t width, int32_t height, Picture& canvas, int x, int y,
                                                  MessageSink& messages)
{
    // A JPEG decodes into the decoder's own pixels, seen through piece_.
    if (!prepare(source, payloadLength, pictureMode, width, height, nullptr, messages))
        return Placed::Failed;
    if (pictureMode == 0)
        return Placed::InPiece;
    const auto* bytes = reinterpret_cast<const uint8_t*>(words_.data());
    const std::size_t size = words_.size() * 2;
    uint32_t compression = 0;
    if (bmpKind(bytes, size, compression) != BmpKind::Bits16) {
        if (!loadBmpInto(bytes, size, piece_)) {
            reportNoBmp(messages, at_);
            return Placed::Failed;
        }
        return Placed::InPiece;
    }
    Bmp16 bmp;
    if (!parseBmp16(bytes, size, compression, bmp)) {
        reportNoBmp(messages, at_);
        return Placed::Failed;
    }
    // Clipped in 64 bits: positions come from the file.
    const int64_t left = std::max<int64_t>(x, 0);
    const int64_t top = std::max<int64_t>(y, 0);
    const int64_t right = std::min<int64_t>(static_cast<int64_t>(x) + bmp.width, canvas.width());
    const int64_t bottom = std::min<int64_t>(static_cast<int64_t>(y) + bmp.height, canvas.height());
    for (int64_t row = top; row < bottom && left < right; ++row) {
        uint32_t* dst = canvas.row(static_cast<int>(row)) + left;
        bmp.widen(bmp.row(bytes, row - y), static_cast<int32_t>(left - x), dst, static_cast<int32_t>(right - left));
    }
    return Placed::Drawn;
}

void DecodeFramePicture(Picture& target, Stream& source, int32_t payloadLength, int32_t pictureMode, int32_t width,
                        int32_t height, MessageSink& messages)
{
    PictureDecoder decoder;
    decoder.decode(source, payloadLength, pictureMode, width, height, target, messages);
}
