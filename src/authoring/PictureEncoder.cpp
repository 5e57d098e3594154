// SPDX-License-Identifier: GPL-3.0-or-later
#include "authoring/PictureEncoder.h"

#include "container/Stream.h"
#include "media/JpegErrors.h"
#include "media/PictureCodec.h"

#include <algorithm>
#include <bit>
#include <csetjmp>
#include <cstdlib>

#include <jpeglib.h>
#include <libdeflate.h>
#include <memory>
#include <zlib.h>

// A BMP file image is handed to the run coding as a uint16_t array, and the
// words back as bytes; the file stores its words little-endian.
static_assert(std::endian::native == std::endian::little, "word buffers are written as little-endian bytes");

std::vector<uint16_t> CompressWordRuns(const uint16_t* words, std::size_t count)
{
    // Invariant that keeps the decoder in step: no two literal zeros ever
    // stand next to each other (any two or more zeros become a run, even a
    // run token of count 1 or 2), so a literal zero is always followed by a
    // nonzero literal, by a run token (0, 0, 0, c is no run start) or by the
    // end. A run token is four words long, so it never begins in the last
    // three words, and the decoder's tail rule cannot split it.
    std::vector<uint16_t> out;
    if (count == 0)
        return out;
    out.reserve(count / 2 + 8);
    out.push_back(words[0]); // the first word is always literal
    std::size_t j = 1;
    while (j < count) {
        const uint16_t value = words[j];
        std::size_t runEnd = j + 1;
        while (runEnd < count && words[runEnd] == value)
            ++runEnd;
        std::size_t left = runEnd - j;
        const bool asRuns = value == 0 ? left >= 2 : left >= kRunWords;
        if (!asRuns) {
            out.insert(out.end(), left, value);
        } else {
            while (left > 0) {
                const auto chunk = static_cast<std::size_t>(std::min<std::size_t>(left, kMaxRunCount));
                if (value != 0 && chunk < kRunWords) {
                    out.insert(out.end(), chunk, value);
                } else {
                    out.insert(out.end(), {0, 0, static_cast<uint16_t>(chunk), value});
                }
                left -= chunk;
            }
        }
        j = runEnd;
    }
    return out;
}

namespace {

uint16_t To565(uint32_t c)
{
    return static_cast<uint16_t>((c >> 8 & 0xF800) | (c >> 5 & 0x07E0) | (c >> 3 & 0x001F));
}

// A 5-6-5 colour as a reader widens it (each channel by bit replication),
// so that a palette entry shows exactly what the 16-bit pixel would.
uint32_t Widen565(uint16_t px)
{
    const uint32_t r = px >> 11, g = px >> 5 & 0x3F, b = px & 0x1F;
    return (r << 3 | r >> 2) << 16 | (g << 2 | g >> 4) << 8 | (b << 3 | b >> 2);
}

} // namespace

std::vector<uint8_t> MakeBmp16(const Picture& picture)
{
    const Picture& rgb = picture;
    const int32_t width = rgb.width();
    const int32_t height = rgb.height();
    const int64_t stride = RowBytes16(width);
    const int64_t imageSize = stride * height;
    constexpr int64_t kPixelOffset = 66;
    std::vector<uint8_t> bmp(static_cast<std::size_t>(kPixelOffset + imageSize), 0);
    uint8_t* p = bmp.data();
    p[0] = 'B';
    p[1] = 'M';
    storeInt32(p + 2, static_cast<int32_t>(kPixelOffset + imageSize));
    storeInt32(p + 10, kPixelOffset);
    storeInt32(p + 14, kBmpInfoHeader);
    storeInt32(p + 18, width);
    storeInt32(p + 22, height); // positive: rows bottom-up
    p[26] = 1;                  // planes
    p[28] = 16;                 // bits per pixel
    storeInt32(p + 30, 3);      // bit fields
    storeInt32(p + 34, static_cast<int32_t>(imageSize));
    storeInt32(p + 54, 0xF800);
    storeInt32(p + 58, 0x07E0);
    storeInt32(p + 62, 0x001F);
    for (int32_t y = 0; y < height; ++y) {
        const uint32_t* src = rgb.row(y);
        uint8_t* dst = p + kPixelOffset + stride * (height - 1 - y);
        for (int32_t x = 0; x < width; ++x) {
            const uint32_t c = src[x];
            const uint16_t px = To565(c);
            dst[2 * x] = static_cast<uint8_t>(px);
            dst[2 * x + 1] = static_cast<uint8_t>(px >> 8);
        }
    }
    return bmp;
}

std::vector<uint8_t> MakeBmpIndexed(const Picture& picture)
{
    const int32_t width = picture.width();
    const int32_t height = picture.height();
    if (picture.isNull())
        return {};
    constexpr int most = 256;
    // The picture's 5-6-5 colours, numbered in the order met.
    thread_local std::vector<int16_t> number(1 << 16, -1);
    std::vector<uint16_t> colours;
    std::vector<uint8_t> indices(static_cast<std::size_t>(width) * height);
    bool fits = true;
    for (int32_t y = 0; y < height && fits; ++y) {
        const uint32_t* src = picture.row(y);
        uint8_t* dst = indices.data() + static_cast<std::size_t>(y) * width;
        for (int32_t x = 0; x < width; ++x) {
            const uint16_t px = To565(src[x]);
            int16_t& n = number[px];
            if (n < 0) {
                if (static_cast<int>(colours.size()) == most) {
                    fits = false;
                    break;
                }
                n = static_cast<int16_t>(colours.size());
                colours.push_back(px);
            }
            dst[x] = static_cast<uint8_t>(n);
        }
    }
    for (const uint16_t px : colours)
        number[px] = -1;
    if (!fits)
        return {};
    const int bits = colours.size() <= 2 ? 1 : colours.size() <= 16 ? 4 : 8;
    const int64_t stride = (int64_t{width} * bits + 31) / 32 * 4;
    const int64_t imageSize = stride * height;
    const auto used = static_cast<int64_t>(colours.size());
    const int64_t pixelOffset = static_cast<int64_t>(kBmpFileHeader + kBmpInfoHeader) + 4 * used;
    std::vector<uint8_t> bmp(static_cast<std::size_t>(pixelOffset + imageSize), 0);
    uint8_t* p = bmp.data();
    p[0] = 'B';
    p[1] = 'M';
    storeInt32(p + 2, static_cast<int32_t>(pixelOffset + imageSize));
    storeInt32(p + 10, static_cast<int32_t>(pixelOffset));
    storeInt32(p + 14, kBmpInfoHeader);
    storeInt32(p + 18, width);
    storeInt32(p + 22, height); // positive: rows bottom-up
    p[26] = 1;                  // planes
    p[28] = static_cast<uint8_t>(bits);
    storeInt32(p + 34, static_cast<int32_t>(imageSize));
    storeInt32(p + 46, static_cast<int32_t>(used)); // colours in the palette
    for (std::size_t k = 0; k < colours.size(); ++k)
        storeInt32(p + kBmpFileHeader + kBmpInfoHeader + 4 * k, static_cast<int32_t>(Widen565(colours[k])));
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t* src = indices.data() + static_cast<std::size_t>(y) * width;
        uint8_t* dst = p + pixelOffset + stride * (height - 1 - y);
        for (int32_t x = 0; x < width; ++x) {
            const int at = x * bits;
            dst[at >> 3] |= static_cast<uint8_t>(src[x] << (8 - bits - (at & 7)));
        }
    }
    return bmp;
}

namespace {

struct JpegEncodeOutput {
    unsigned char* buffer = nullptr; // malloc'ed by libjpeg's memory destination
    unsigned long size = 0;
    std::vector<uint8_t> row; // samples when the pixels need converting
    ~JpegEncodeOutput() { std::free(buffer); }
};

bool encodeJpegInto(const Picture& rgb, int quality, JpegEncodeOutput& out)
{
    jpeg_compress_struct cinfo{};
    JpegErrorManager err;
    cinfo.err = err.install();
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&cinfo);
        return false;
    }
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, &out.buffer, &out.size);
    cinfo.image_width = static_cast<JDIMENSION>(rgb.width());
    cinfo.image_height = static_cast<JDIMENSION>(rgb.height());
#ifdef JCS_EXTENSIONS
    cinfo.input_components = 4;
    cinfo.in_color_space = JCS_EXT_BGRX;
#else
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
#endif
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, std::clamp(quality, 1, 100), TRUE);
    jpeg_start_compress(&cinfo, TRUE);
#ifndef JCS_EXTENSIONS
    out.row.resize(std::size_t(rgb.width()) * 3);
#endif
    while (cinfo.next_scanline < cinfo.image_height) {
        const auto* line = reinterpret_cast<const uint8_t*>(rgb.row(static_cast<int>(cinfo.next_scanline)));
#ifdef JCS_EXTENSIONS
        JSAMPROW rowPointer = const_cast<JSAMPROW>(line);
#else
        for (int x = 0; x < rgb.width(); ++x) {
            const uint32_t c = reinterpret_cast<const uint32_t*>(line)[x];
            out.row[3 * x] = c >> 16 & 0xFF;
            out.row[3 * x + 1] = c >> 8 & 0xFF;
            out.row[3 * x + 2] = c & 0xFF;
        }
        JSAMPROW rowPointer = out.row.data();
#endif
        jpeg_write_scanlines(&cinfo, &rowPointer, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return true;
}

} // namespace

std::vector<uint8_t> EncodeJpeg(const Picture& picture, int quality)
{
    if (picture.isNull())
        return {};
    JpegEncodeOutput out;
    if (!encodeJpegInto(picture, quality, out) || out.buffer == nullptr)
        return {};
    return std::vector<uint8_t>(out.buffer, out.buffer + out.size);
}

namespace {

// A BMP file image as a lossless payload of the given mode.
std::vector<uint8_t> encodeBmp(const std::vector<uint8_t>& bmp, int32_t pictureMode, int zlibLevel)
{
    // A BMP file image of ours has an even length (an even header and palette, 4-byte rows).
    const std::vector<uint16_t> words = CompressWordRuns(reinterpret_cast<const uint16_t*>(bmp.data()), bmp.size() / 2);
    const auto* runBytes = reinterpret_cast<const uint8_t*>(words.data());
    const std::size_t runLength = words.size() * 2;
    if (pictureMode == 1)
        return std::vector<uint8_t>(runBytes, runBytes + runLength);

    if (zlibLevel <= 1) {
        uLongf packedLength = compressBound(runLength);
        std::vector<uint8_t> payload(4 + packedLength);
        storeInt32(payload.data(), static_cast<int32_t>(runLength));
        if (compress2(payload.data() + 4, &packedLength, runBytes, runLength, Z_BEST_SPEED) != Z_OK)
            return {};
        payload.resize(4 + packedLength);
        return payload;
    }
    // Harder packing through libdeflate (a zlib stream as zlib writes it, in
    // a fraction of zlib's time at the same level); one compressor a thread and level.
    struct Free {
        void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
    };
    thread_local int compressorLevel = 0;
    thread_local std::unique_ptr<libdeflate_compressor, Free> compressor;
    const int level = std::min(zlibLevel, 12);
    if (!compressor || compressorLevel != level) {
        compressor.reset(libdeflate_alloc_compressor(level));
        compressorLevel = level;
        if (!compressor)
            return {};
    }
    std::vector<uint8_t> payload(4 + libdeflate_zlib_compress_bound(compressor.get(), runLength));
    storeInt32(payload.data(), static_cast<int32_t>(runLength));
    const std::size_t packed =
        libdeflate_zlib_compress(compressor.get(), runBytes, runLength, payload.data() + 4, payload.size() - 4);
    if (packed == 0)
        return {};
    payload.resize(4 + packed);
    return payload;
}

} // namespace

std::vector<uint8_t> EncodePicture(const Picture& picture, int32_t pictureMode, int zlibLevel)
{
    if (pictureMode == 0)
        return EncodeJpeg(picture);
    if (pictureMode < 0 || pictureMode > 3)
        return {};
    return encodeBmp(MakeBmp16(picture), pictureMode, zlibLevel);
}

std::vector<uint8_t> EncodePictureIndexed(const Picture& picture, int32_t pictureMode, int zlibLevel)
{
    if (pictureMode == 0 || pictureMode < 0 || pictureMode > 3)
        return EncodePicture(picture, pictureMode, zlibLevel);
    if (const std::vector<uint8_t> bmp = MakeBmpIndexed(picture); !bmp.empty())
        return encodeBmp(bmp, pictureMode, zlibLevel);
    return encodeBmp(MakeBmp16(picture), pictureMode, zlibLevel);
}
