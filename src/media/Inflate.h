// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>

// Inflates one zlib stream (header, deflate blocks, Adler-32) from in[0, n)
// into out. Returns the number of bytes produced, or nullopt when the stream
// is broken, cut short, fails its checksum or would give more than capacity
// bytes. Bytes behind the end of the stream are ignored, as zlib's
// uncompress() ignores them. Every stream uncompress() accepts gives the same
// bytes here, only faster; the one difference is a little more tolerance: a
// block header that declares more length or distance codes than deflate ever
// uses (zlib: "too many length or distance symbols") is read all the same,
// its output still checked against the stream's Adler-32.
std::optional<std::size_t> InflateZlib(const uint8_t* in, std::size_t n, uint8_t* out, std::size_t capacity);

// The length a zlib stream inflates to, without keeping the bytes: for a
// stream too long to hold, where only whether it inflates matters. nullopt
// when the stream is broken, cut short, fails its checksum or gives more than
// limit bytes (the work stops there, so it is bounded by limit).
std::optional<std::size_t> ZlibStreamLength(const uint8_t* in, std::size_t n, std::size_t limit);
