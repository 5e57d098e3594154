// SPDX-License-Identifier: GPL-3.0-or-later
// The Huffman sound decoder against a plain walk of the code tree, one bit
// at a time as the code is defined: the same bytes, the same pieces and the
// same faults at the same offsets, for good trees and for broken ones (nodes
// outside the tree, cycles, leaves in odd places) and for code cut short.
#include "authoring/SoundEncoder.h"
#include "media/SoundExtract.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

struct Outcome {
    int32_t result = 0;
    std::vector<uint8_t> wav;
    std::vector<std::size_t> writes;
    std::vector<int64_t> faultOffsets;
    std::vector<std::string> messages;

    bool operator==(const Outcome&) const = default;
};

constexpr int64_t kBlockAt = 5; // bytes before the block in the stream

// What the decoder gives for the block, read from a stream whose window ends
// with the block.
Outcome Decode(const std::vector<uint8_t>& block)
{
    std::vector<uint8_t> bytes(kBlockAt, 0x77);
    bytes.insert(bytes.end(), block.begin(), block.end());
    bytes.insert(bytes.end(), 16, 0xEE);
    MemoryStream stream(std::move(bytes));
    stream.setWindow(kBlockAt, kBlockAt + static_cast<int64_t>(block.size()));
    stream.seek(kBlockAt);
    Outcome o;
    RecordingMessageSink sink;
    o.result = ExtractSoundTo(
        stream, 3,
        [&o](const uint8_t* data, std::size_t n) {
            o.wav.insert(o.wav.end(), data, data + n);
            o.writes.push_back(n);
            return true;
        },
        sink);
    for (const auto& f : sink.faults)
        o.faultOffsets.push_back(f.offset);
    o.messages = sink.messages;
    return o;
}

// The code as defined: from node 510 each bit (most significant first) goes
// to the field at +8 (a 1) or +12 (a 0); a node below 256 yields its byte.
Outcome Reference(const std::vector<uint8_t>& block)
{
    Outcome o;
    const auto field = [&](int32_t node, int at) { return loadInt32(block.data() + node * 16 + at); };
    const int32_t length = loadInt32(block.data() + kSoundTreeNodes * 16);
    const std::size_t codeAt = kSoundTreeNodes * 16 + 4;
    std::vector<uint8_t> piece;
    int32_t remaining = length;
    int32_t node = kSoundTreeRoot;
    auto fault = [&](int64_t offset, const char* chinese) {
        o.result = -1;
        o.faultOffsets.push_back(offset);
        o.messages.push_back(chinese);
        return o;
    };
    if (length < 0 || length > static_cast<int64_t>(block.size() - codeAt) * 8)
        return fault(kBlockAt + static_cast<int64_t>(codeAt) - 4, "声音数据长度错误");
    for (std::size_t i = codeAt; remaining > 0; ++i) {
        if (i >= block.size())
            return fault(kBlockAt + static_cast<int64_t>(block.size()), "声音数据不完整");
        for (int bit = 7; bit >= 0 && remaining > 0; --bit) {
            node = field(node, (block[i] >> bit & 1) ? 8 : 12);
            if (node < 0 || node >= kSoundTreeNodes)
                return fault(kBlockAt + static_cast<int64_t>(i), "声音编码树错误");
            if (node < 256) {
                piece.push_back(static_cast<uint8_t>(node));
                --remaining;
                node = kSoundTreeRoot;
                if (piece.size() == static_cast<std::size_t>(kSoundChunk)) {
                    o.wav.insert(o.wav.end(), piece.begin(), piece.end());
                    o.writes.push_back(piece.size());
                    piece.clear();
                }
            }
        }
    }
    if (!piece.empty()) {
        o.wav.insert(o.wav.end(), piece.begin(), piece.end());
        o.writes.push_back(piece.size());
    }
    o.result = 1;
    return o;
}

// A track whose byte values are spread unevenly, so that codes are from a
// few bits to well beyond the decoder's lookup width.
std::vector<uint8_t> Track(std::size_t size, std::mt19937& random)
{
    std::geometric_distribution<int> rank(0.08);
    std::vector<uint8_t> track(size);
    for (uint8_t& b : track)
        b = static_cast<uint8_t>(std::min(rank(random), 255) * 37 % 256);
    return track;
}

struct Case {
    const char* name;
    std::size_t trackSize;
    int mutations;   // child fields of inner nodes set to random numbers
    int cutBytes;    // code bytes removed from the end
    bool randomCode; // code bytes replaced by random bytes
};

TEST(HuffmanDecoder, MatchesTheBitByBitWalk)
{
    const Case cases[] = {
        {"empty track", 0, 0, 0, false},
        {"one byte", 1, 0, 0, false},
        {"shorter than a piece", 9999, 0, 0, false},
        {"pieces and input reads", 200000, 0, 0, false},
        {"code cut short", 70000, 0, 3, false},
        {"code cut at an input read", 150000, 0, 40000, false},
        {"broken nodes", 90000, 6, 0, false},
        {"many broken nodes", 90000, 60, 0, false},
        {"broken nodes, random code", 30000, 20, 0, true},
        {"random code", 120000, 0, 0, true},
    };
    std::mt19937 random(20240611);
    for (const Case& c : cases) {
        for (int round = 0; round < 4; ++round) {
            SCOPED_TRACE(std::string(c.name) + " round " + std::to_string(round));
            std::vector<uint8_t> block = EncodeSoundBlock(Track(c.trackSize, random), 3);
            std::uniform_int_distribution<int32_t> anyNode(-3, kSoundTreeNodes + 2);
            std::uniform_int_distribution<int> inner(256, kSoundTreeNodes - 1);
            for (int m = 0; m < c.mutations; ++m)
                storeInt32(block.data() + inner(random) * 16 + (random() % 2 ? 8 : 12), anyNode(random));
            const std::size_t codeAt = kSoundTreeNodes * 16 + 4;
            if (c.randomCode)
                for (std::size_t i = codeAt; i < block.size(); ++i)
                    block[i] = static_cast<uint8_t>(random());
            const auto cut = std::min<std::size_t>(
                static_cast<std::size_t>(c.cutBytes) + static_cast<std::size_t>(round), block.size() - codeAt);
            block.resize(block.size() - cut);
            // Lengths that end mid-byte, up to the most the bytes can hold.
            const int64_t most = static_cast<int64_t>(block.size() - codeAt) * 8;
            if (round > 1 && most > 0)
                storeInt32(block.data() + codeAt - 4,
                           static_cast<int32_t>(std::uniform_int_distribution<int64_t>(0, most)(random)));
            const Outcome expected = Reference(block);
            const Outcome got = Decode(block);
            EXPECT_EQ(got.result, expected.result);
            EXPECT_EQ(got.wav, expected.wav);
            EXPECT_EQ(got.writes, expected.writes);
            EXPECT_EQ(got.faultOffsets, expected.faultOffsets);
            EXPECT_EQ(got.messages, expected.messages);
        }
    }
}

} // namespace
