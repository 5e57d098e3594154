// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The pieces of the three sound codings that unpacking the whole track
// (ExtractSoundTo) and reading it in place (SoundTrack) share: the checked
// counts at the block's start, one zlib chunk, and the Huffman decoder,
// which can start at any code boundary of the block.
#include "container/Messages.h"
#include "container/Stream.h"
#include "media/SoundExtract.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

// A fault found in a sound block: a fixed text alone ("解压缩2失败"), or a
// fault in the file with its offset.
struct SoundFault {
    bool plain = false;
    int64_t offset = 0;
    std::string english;
    std::string chinese;

    void reportTo(MessageSink& messages) const;
};

SoundFault ShortSoundFault(int64_t offset); // "sound block ends early"
SoundFault SoundWriteFault(int64_t offset); // "cannot write the sound file"

// soundMode 1: the WAV's length; the file is left on its first byte.
bool ReadStoredLength(Stream& file, int32_t& total, SoundFault& fault);
// soundMode 2: the number of chunks; the file is left on the first chunk.
bool ReadChunkCount(Stream& file, int32_t& chunkCount, SoundFault& fault);
// Reads chunk `index` where the file stands and inflates it into output
// (kMaxInflatedChunk bytes); how many bytes it gave, or −1 with the fault.
int64_t ReadChunk(Stream& file, int32_t index, std::vector<uint8_t>& input, std::vector<uint8_t>& output,
                  SoundFault& fault);

// The Huffman code of a block: its tree and a table that decodes the short
// codes in one lookup.
class HuffmanCode {
public:
    // The 511 nodes as the block stores them (kSoundTreeBytes bytes).
    explicit HuffmanCode(const uint8_t* treeBytes);

    // The node one bit leads to from inner node `node`; −1 outside the tree.
    int32_t child(int32_t node, uint32_t bit) const
    {
        const int inner = node - kSoundFirstInnerNode;
        const int32_t next = bit ? one_[inner] : zero_[inner];
        return next < 0 || next >= kSoundTreeNodes ? -1 : next;
    }

    // Codes of up to kPeekBits bits decode with one lookup of the next
    // kPeekBits bits from the root, instead of a lookup per bit; the rest of
    // a longer code, and a code cut by the end of the input, go bit by bit.
    static constexpr int kPeekBits = 11;
    struct PeekEntry {
        enum Kind : uint8_t { Leaf, Inner, Broken };
        uint16_t node = 0; // the leaf's byte, or the inner node reached after kPeekBits bits
        uint8_t bits = 0;  // bits used: up to the leaf, kPeekBits, or up to the bit leading outside the tree
        Kind kind = Leaf;
    };
    // The entry for the next kPeekBits bits, the first in the top bit of `bits`.
    static const PeekEntry& peek(const PeekEntry* table, uint64_t bits) { return table[bits >> (64 - kPeekBits)]; }
    const PeekEntry* peekTable() const { return peek_.data(); }

private:
    static constexpr int kInnerNodes = kSoundTreeNodes - kSoundFirstInnerNode; // 255
    std::array<int32_t, kInnerNodes> one_{};                                   // field at +8
    std::array<int32_t, kInnerNodes> zero_{};                                  // field at +12
    std::vector<PeekEntry> peek_;
};

// Decodes a block's code bits from any code boundary: a bit position of the
// file (bit 7 of a byte first) and how many bytes the track still has from
// there are all it needs. Between two calls it stands on a code boundary.
class HuffmanDecoder {
public:
    explicit HuffmanDecoder(const HuffmanCode& code) : code_(code) {}

    void start(int64_t bit, int64_t remaining);
    // The next n bytes of the track (n ≤ remaining()) into out; false with
    // the fault (a node outside the tree, the code ending early).
    bool decode(Stream& file, uint8_t* out, std::size_t n, SoundFault& fault);

    // Where the next code begins, in bits from the file's start.
    int64_t bit() const { return (inputAt_ + static_cast<int64_t>(next_)) * 8 - count_; }
    int64_t remaining() const { return remaining_; }

private:
    const HuffmanCode& code_;
    std::vector<uint8_t> input_ = std::vector<uint8_t>(64 * 1024);
    // Bits not yet used, the first in the top bit of `bits_`; the input
    // bytes behind them; the file offset of the input piece.
    uint64_t bits_ = 0;
    int count_ = 0;
    std::size_t next_ = 0, got_ = 0;
    int64_t inputAt_ = 0;
    int skip_ = 0; // bits of the first byte read that lie before the start
    int64_t remaining_ = 0;
};
