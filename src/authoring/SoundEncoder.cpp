// SPDX-License-Identifier: GPL-3.0-or-later
#include "authoring/SoundEncoder.h"

#include "container/Stream.h"
#include "media/SoundExtract.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <functional>
#include <queue>
#include <utility>

namespace {

// Codes a WAV image as a section's sound block: stored behind its length, as a counted series of
// zlib chunks, or as a Huffman tree followed by the coded bits. The Huffman path also serves
// tracks fed in pieces: CountBytes over the whole track, then a HuffmanSoundCoder built from those
// counts, then head, code for each piece in order, and finish once. EncodeHuffman runs the same
// sequence over a track held in memory, so both ways give the same block.
void AppendInt32(std::vector<uint8_t>& out, int32_t v)
{
    uint8_t b[4];
    storeInt32(b, v);
    out.insert(out.end(), b, b + 4);
}

std::vector<uint8_t> EncodeStored(const std::vector<uint8_t>& wav)
{
    std::vector<uint8_t> out;
    out.reserve(wav.size() + 4);
    AppendInt32(out, static_cast<int32_t>(wav.size()));
    out.insert(out.end(), wav.begin(), wav.end());
    return out;
}

// Pieces of up to 100000 bytes; a piece that does not shrink below the
// chunk limit is halved until it does (zlib's worst case grows by only a few
// bytes per 16 KiB, so 50000 bytes always fit).
std::vector<uint8_t> EncodeZlibChunks(const std::vector<uint8_t>& wav)
{
    // The first four bytes keep the place of the chunk count, which is known only after the loop.
    std::vector<uint8_t> out(4);
    std::vector<uint8_t> packed(compressBound(kMaxCompressedChunk));
    int32_t chunkCount = 0;
    std::size_t at = 0;
    while (at < wav.size()) {
        std::size_t piece = std::min<std::size_t>(kMaxCompressedChunk, wav.size() - at);
        for (;;) {
            // compress2 reads this as the room available and overwrites it with the length
            // produced, so it is set again before each try.
            uLongf packedLength = static_cast<uLongf>(packed.size());
            if (compress2(packed.data(), &packedLength, wav.data() + at, static_cast<uLong>(piece), 6) == Z_OK &&
                packedLength <= static_cast<uLongf>(kMaxCompressedChunk)) {
                AppendInt32(out, static_cast<int32_t>(packedLength));
                out.insert(out.end(), packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(packedLength));
                break;
            }
            piece /= 2;
        }
        // Only the piece that was packed is passed over, and the next chunk starts again from the
        // full size. If 100000 bytes had to be halved, the next chunk begins at 50000.
        at += piece;
        ++chunkCount;
    }
    storeInt32(out.data(), chunkCount);
    return out;
}

// A Huffman tree over all 256 byte values (unused ones weigh 0), so that it
// always has exactly 255 inner nodes, 256 … 510, the last made being the
// root 510 — also for tracks with no or only one distinct byte value.
struct BuiltTree {
    std::array<int64_t, kSoundTreeNodes> weight{};
    std::array<int32_t, kSoundTreeNodes> parent{};
    std::array<int32_t, kSoundTreeNodes> one{};
    std::array<int32_t, kSoundTreeNodes> zero{};
};

// The queue starts with 256 leaves, and each round takes the two lightest entries and puts back
// their sum, so 255 rounds leave the root alone. With all counts 0 the ties decide: node 256 joins
// bytes 0 (bit 1) and 1 (bit 0).
BuiltTree BuildTree(const ByteCounts& counts)
{
    BuiltTree tree;
    tree.parent.fill(-1);
    tree.one.fill(-1);
    tree.zero.fill(-1);
    std::copy(counts.begin(), counts.end(), tree.weight.begin());
    using Entry = std::pair<int64_t, int32_t>; // weight, node: ties go to the lower node number
    std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue;
    for (int32_t b = 0; b < kSoundFirstInnerNode; ++b)
        queue.push({tree.weight[b], b});
    for (int32_t node = kSoundFirstInnerNode; node < kSoundTreeNodes; ++node) {
        const auto [w1, a] = queue.top();
        queue.pop();
        const auto [w2, b] = queue.top();
        queue.pop();
        tree.weight[node] = w1 + w2;
        tree.one[node] = a;
        tree.zero[node] = b;
        tree.parent[a] = tree.parent[b] = node;
        queue.push({tree.weight[node], node});
    }
    return tree;
}

// Each byte's code, bits from the root down.
std::array<std::vector<bool>, 256> CodesOf(const BuiltTree& tree)
{
    std::array<std::vector<bool>, 256> codes;
    for (int b = 0; b < 256; ++b) {
        std::vector<bool>& code = codes[b];
        // The walk climbs from the leaf to the root, the one node whose parent stays -1, so the
        // bits come out last first and are turned round afterwards. Every leaf has a parent, so no
        // byte gets an empty code.
        for (int32_t node = b; tree.parent[node] >= 0; node = tree.parent[node])
            code.push_back(tree.one[tree.parent[node]] == node);
        std::reverse(code.begin(), code.end());
    }
    return codes;
}

std::vector<uint8_t> EncodeHuffman(const std::vector<uint8_t>& wav)
{
    ByteCounts counts{};
    CountBytes(counts, wav.data(), wav.size());
    HuffmanSoundCoder coder(counts);
    std::vector<uint8_t> out = coder.head();
    out.reserve(static_cast<std::size_t>(coder.blockSize()));
    coder.code(wav.data(), wav.size(), out);
    coder.finish(out);
    return out;
}

} // namespace

std::vector<uint8_t> EncodeSoundBlock(const std::vector<uint8_t>& wav, int32_t soundMode)
{
    switch (soundMode) {
    case 1:
        return EncodeStored(wav);
    case 2:
        return EncodeZlibChunks(wav);
    // Any mode other than 1 and 2 is coded as Huffman; none is refused here.
    default:
        return EncodeHuffman(wav);
    }
}

void CountBytes(ByteCounts& counts, const uint8_t* data, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i)
        ++counts[data[i]];
}

struct HuffmanSoundCoder::Tree {
    BuiltTree built;
    std::array<std::vector<bool>, 256> codes;
    int64_t trackLength = 0;
    int64_t codedBits = 0;
};

// The size in bits is the sum of count times code length, so it is exact before any byte is coded,
// provided code() is later fed the bytes that were counted.
HuffmanSoundCoder::HuffmanSoundCoder(const ByteCounts& counts) : tree_(std::make_unique<Tree>())
{
    tree_->built = BuildTree(counts);
    tree_->codes = CodesOf(tree_->built);
    for (int b = 0; b < 256; ++b) {
        tree_->trackLength += counts[b];
        tree_->codedBits += counts[b] * static_cast<int64_t>(tree_->codes[b].size());
    }
}

// Defined here because the unique_ptr can delete a Tree only where that type is complete.
HuffmanSoundCoder::~HuffmanSoundCoder() = default;

int64_t HuffmanSoundCoder::blockSize() const
{
    // Rounds the bits up to whole bytes, matching the padded byte from finish: 17 bits take (17 +
    // 7) / 8 = 3.
    return kSoundTreeBytes + 4 + (tree_->codedBits + 7) / 8;
}

std::vector<uint8_t> HuffmanSoundCoder::head() const
{
    const BuiltTree& tree = tree_->built;
    std::vector<uint8_t> out;
    out.reserve(kSoundTreeBytes + 4);
    for (int node = 0; node < kSoundTreeNodes; ++node) {
        // Only the stored weight is capped at the int32 range; the code was built from the 64-bit
        // weights.
        AppendInt32(out, static_cast<int32_t>(std::min<int64_t>(tree.weight[node], INT32_MAX)));
        AppendInt32(out, tree.parent[node]);
        AppendInt32(out, tree.one[node]);
        AppendInt32(out, tree.zero[node]);
    }
    AppendInt32(out, static_cast<int32_t>(std::min<int64_t>(tree_->trackLength, INT32_MAX)));
    return out;
}

void HuffmanSoundCoder::code(const uint8_t* data, std::size_t n, std::vector<uint8_t>& out)
{
    for (std::size_t i = 0; i < n; ++i) {
        for (bool bit : tree_->codes[data[i]]) {
            // Bits enter from the right, so the first bit of a code ends up highest in its byte.
            // current_ and filled_ live on between calls, which lets a piece end in the middle of
            // a byte.
            current_ = static_cast<uint8_t>(current_ << 1 | (bit ? 1 : 0));
            if (++filled_ == 8) {
                out.push_back(current_);
                current_ = 0;
                filled_ = 0;
            }
        }
    }
}

void HuffmanSoundCoder::finish(std::vector<uint8_t>& out)
{
    // Moves the leftover bits to the top of the byte: 1, 0, 1 stand as 5 with filled_ 3, and
    // shifting by 5 gives 0xA0. Nothing is added when the code ended on a byte boundary.
    if (filled_ > 0)
        out.push_back(static_cast<uint8_t>(current_ << (8 - filled_)));
    current_ = 0;
    filled_ = 0;
}
