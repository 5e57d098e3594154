// SPDX-License-Identifier: GPL-3.0-or-later
#include "media/Inflate.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <limits>
#include <memory>

namespace {

// Inflates zlib streams in two ways: libdeflate decodes a whole stream into the caller's buffer in
// one call, while zlib runs through a stream piece by piece just to count its output. The
// libdeflate decompressor is kept per thread and freed through this deleter when the thread ends.
struct DecompressorFree {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// One decompressor per thread (it holds about 30 KB of tables); made on first use.
libdeflate_decompressor* ThreadDecompressor()
{
    thread_local std::unique_ptr<libdeflate_decompressor, DecompressorFree> decompressor(
        libdeflate_alloc_decompressor());
    return decompressor.get();
}

} // namespace

std::optional<std::size_t> InflateZlib(const uint8_t* in, std::size_t n, uint8_t* out, std::size_t capacity)
{
    libdeflate_decompressor* d = ThreadDecompressor();
    if (d == nullptr || in == nullptr || out == nullptr)
        return std::nullopt;
    std::size_t produced = 0;
    // Given a place for the produced count, libdeflate accepts output shorter than capacity;
    // without it, only an exact fit succeeds.
    if (libdeflate_zlib_decompress(d, in, n, out, capacity, &produced) != LIBDEFLATE_SUCCESS)
        return std::nullopt;
    return produced;
}

std::optional<std::size_t> ZlibStreamLength(const uint8_t* in, std::size_t n, std::size_t limit)
{
    z_stream z{};
    if (in == nullptr || inflateInit(&z) != Z_OK)
        return std::nullopt;
    uint8_t scratch[32768];
    std::size_t total = 0;
    std::size_t left = n;
    z.next_in = const_cast<Bytef*>(in);
    int result = Z_OK;
    while (result == Z_OK) {
        if (z.avail_in == 0 && left > 0) {
            // avail_in is a uInt, so longer input goes in by slices; next_in needs no reset, as
            // inflate() advances it through the same buffer.
            const auto take = static_cast<uInt>(std::min<std::size_t>(left, std::numeric_limits<uInt>::max()));
            z.avail_in = take;
            left -= take;
        }
        z.next_out = scratch;
        z.avail_out = sizeof scratch;
        result = inflate(&z, Z_NO_FLUSH);
        total += sizeof scratch - z.avail_out;
        // A pass adds at most 32768 bytes: with a limit of 40000, a 70000-byte stream stops after
        // the second, at 65536.
        if (total > limit || (result == Z_BUF_ERROR && z.avail_in == 0 && left == 0))
            break; // too long, or cut short
        if (result == Z_BUF_ERROR)
            result = Z_OK;
    }
    inflateEnd(&z);
    if (result != Z_STREAM_END || total > limit)
        return std::nullopt;
    return total;
}
