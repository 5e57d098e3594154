#include "media/Inflate.h"

#include <libdeflate.h>
#include <memory>

namespace {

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
    if (libdeflate_zlib_decompress(d, in, n, out, capacity, &produced) != LIBDEFLATE_SUCCESS)
        return std::nullopt;
    return produced;
}
