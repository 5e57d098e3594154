#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>

// Inflates one zlib stream (header, deflate blocks, Adler-32) from in[0, n)
// into out. Returns the number of bytes produced, or nullopt when the stream
// is broken, cut short, fails its checksum or would give more than capacity
// bytes. Bytes behind the end of the stream are ignored, as zlib's
// uncompress() ignores them; for every input the answer is the one
// uncompress() gives with the same output buffer, only faster.
std::optional<std::size_t> InflateZlib(const uint8_t* in, std::size_t n, uint8_t* out, std::size_t capacity);
