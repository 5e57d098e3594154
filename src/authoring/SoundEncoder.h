// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// The sound block of a WAV file in each coding (for the writer); media's
// ExtractSoundTo unpacks it.
std::vector<uint8_t> EncodeSoundBlock(const std::vector<uint8_t>& wav, int32_t soundMode);

// How often each byte value occurs in a track: the Huffman code's weights.
using ByteCounts = std::array<int64_t, 256>;
void CountBytes(ByteCounts& counts, const uint8_t* data, std::size_t n);

// The Huffman sound coding (sound mode 3) of a track too long to hold: the
// byte counts of the whole track first, then the track again in pieces. The
// block's length is known before a byte of it is coded, so the writer can
// place what follows it.
class HuffmanSoundCoder {
public:
    explicit HuffmanSoundCoder(const ByteCounts& counts);
    ~HuffmanSoundCoder();
    HuffmanSoundCoder(const HuffmanSoundCoder&) = delete;
    HuffmanSoundCoder& operator=(const HuffmanSoundCoder&) = delete;

    // The whole block: tree, track length and the coded bits.
    int64_t blockSize() const;
    // The block's start: the tree and the track's length.
    std::vector<uint8_t> head() const;
    // Codes the next bytes of the track, appending the finished bytes of code to out.
    void code(const uint8_t* data, std::size_t n, std::vector<uint8_t>& out);
    // The last, partly filled byte of code.
    void finish(std::vector<uint8_t>& out);

private:
    struct Tree;
    std::unique_ptr<Tree> tree_;
    uint8_t current_ = 0;
    int filled_ = 0;
};
