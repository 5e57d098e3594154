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
    std::vector<uint8_t> out(4);
    std::vector<uint8_t> packed(compressBound(kMaxCompressedChunk));
    int32_t chunkCount = 0;
    std::size_t at = 0;
    while (at < wav.size()) {
        std::size_t piece = std::min<std::size_t>(kMaxCompressedChunk, wav.size() - at);
        for (;;) {
            uLongf packedLength = static_cast<uLongf>(packed.size());
            if (compress2(packed.data(), &packedLength, wav.data() + at, static_cast<uLong>(piece), 6) == Z_OK &&
                packedLength <= static_cast<uLongf>(kMaxCompressedChunk)) {
                AppendInt32(out, static_cast<int32_t>(packedLength));
                out.insert(out.end(), packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(packedLength));
                break;
            }
            piece /= 2;
        }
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

BuiltTree BuildTree(const std::vector<uint8_t>& wav)
{
    BuiltTree tree;
    tree.parent.fill(-1);
    tree.one.fill(-1);
    tree.zero.fill(-1);
    for (uint8_t b : wav)
        ++tree.weight[b];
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
        for (int32_t node = b; tree.parent[node] >= 0; node = tree.parent[node])
            code.push_back(tree.one[tree.parent[node]] == node);
        std::reverse(code.begin(), code.end());
    }
    return codes;
}

std::vector<uint8_t> EncodeHuffman(const std::vector<uint8_t>& wav)
{
    const BuiltTree tree = BuildTree(wav);
    std::vector<uint8_t> out;
    out.reserve(kSoundTreeBytes + 4 + wav.size());
    for (int node = 0; node < kSoundTreeNodes; ++node) {
        AppendInt32(out, static_cast<int32_t>(std::min<int64_t>(tree.weight[node], INT32_MAX)));
        AppendInt32(out, tree.parent[node]);
        AppendInt32(out, tree.one[node]);
        AppendInt32(out, tree.zero[node]);
    }
    AppendInt32(out, static_cast<int32_t>(wav.size()));
    const auto codes = CodesOf(tree);
    uint8_t current = 0;
    int filled = 0;
    for (uint8_t b : wav) {
        for (bool bit : codes[b]) {
            current = static_cast<uint8_t>(current << 1 | (bit ? 1 : 0));
            if (++filled == 8) {
                out.push_back(current);
                current = 0;
                filled = 0;
            }
        }
    }
    if (filled > 0)
        out.push_back(static_cast<uint8_t>(current << (8 - filled)));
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
    default:
        return EncodeHuffman(wav);
    }
}
