// SPDX-License-Identifier: GPL-3.0-or-later
#include "media/SoundCoding.h"

#include "container/Text.h"
#include "media/Inflate.h"

#include <algorithm>
#include <cstring>
#include <optional>

// Checks the counts that open a sound block, inflates its zlib chunks one by one and decodes its
// Huffman codes. Nothing here shows a message while reading: a failing step fills a SoundFault,
// which the caller reports once it has tidied up. For Huffman data, one HuffmanCode is built from
// the tree and must outlive the HuffmanDecoder that refers to it. After start, repeated decode
// calls carry unused bits and input over from one to the next.
void SoundFault::reportTo(MessageSink& messages) const
{
    if (plain)
        messages.showMessage(chinese);
    else
        messages.reportFault(offset, english, chinese);
}

SoundFault ShortSoundFault(int64_t offset)
{
    return {false, offset, "sound block ends early", "声音数据不完整"};
}

SoundFault SoundWriteFault(int64_t offset)
{
    return {false, offset, "cannot write the sound file", "写入声音文件失败"};
}

bool ReadStoredLength(Stream& file, int32_t& total, SoundFault& fault)
{
    if (!file.readInt32(total)) {
        fault = ShortSoundFault(file.pos());
        return false;
    }
    // The length is already read, so remaining() counts only the bytes behind it, and the fault's
    // offset steps back 4 to the field itself.
    if (total < 0 || total > file.remaining()) {
        fault = {false, file.pos() - 4,
                 Format("stored sound length %1 does not fit the %2 bytes of the block", total, file.remaining()),
                 "声音数据长度错误"};
        return false;
    }
    return true;
}

bool ReadChunkCount(Stream& file, int32_t& chunkCount, SoundFault& fault)
{
    if (!file.readInt32(chunkCount)) {
        fault = ShortSoundFault(file.pos());
        return false;
    }
    // Every chunk carries at least its 4-byte length.
    if (chunkCount < 0 || chunkCount > file.remaining() / 4) {
        fault = {false, file.pos() - 4,
                 Format("sound chunk count %1 does not fit the %2 bytes of the block", chunkCount, file.remaining()),
                 "声音数据块数错误"};
        return false;
    }
    return true;
}

int64_t ReadChunk(Stream& file, int32_t index, std::vector<uint8_t>& input, std::vector<uint8_t>& output,
                  SoundFault& fault)
{
    const int64_t chunkAt = file.pos();
    int32_t compressedLength = 0;
    if (!file.readInt32(compressedLength)) {
        fault = ShortSoundFault(chunkAt);
        return -1;
    }
    if (compressedLength < 0 || compressedLength > kMaxCompressedChunk) {
        fault = {
            false, chunkAt,
            Format("sound chunk %1 has length %2 (at most %3 allowed)", index, compressedLength, kMaxCompressedChunk),
            "声音数据块长度错误"};
        return -1;
    }
    // Full size whatever this chunk needs: any length that passed the check fits, and vectors
    // already this size are reused without allocating. output therefore keeps its full size, and
    // only the returned count tells how much of it is valid.
    input.resize(kMaxCompressedChunk);
    output.resize(kMaxInflatedChunk);
    if (!file.readExact(input.data(), static_cast<std::size_t>(compressedLength))) {
        fault = ShortSoundFault(chunkAt);
        return -1;
    }
    const std::optional<std::size_t> produced =
        InflateZlib(input.data(), static_cast<std::size_t>(compressedLength), output.data(), output.size());
    if (!produced) {
        fault = {true, chunkAt, {}, "解压缩2失败"};
        return -1;
    }
    return static_cast<int64_t>(*produced);
}

// ---- the Huffman code ------------------------------------------------------

HuffmanCode::HuffmanCode(const uint8_t* treeBytes)
{
    // Only inner nodes are loaded, from records of 16 bytes; a leaf needs no record because its
    // node number is the decoded byte.
    for (int n = 0; n < kInnerNodes; ++n) {
        const uint8_t* node = treeBytes + (kSoundFirstInnerNode + n) * 16;
        one_[n] = loadInt32(node + 8);
        zero_[n] = loadInt32(node + 12);
    }
    peek_.resize(std::size_t{1} << kPeekBits);
    // Walks every 11-bit pattern from the root. A 3-bit code ends its walk early and so fills 2^8
    // = 256 neighbouring entries, whatever the 8 bits behind it are.
    for (uint32_t pattern = 0; pattern < peek_.size(); ++pattern) {
        PeekEntry& e = peek_[pattern];
        int32_t node = kSoundTreeRoot;
        // Stays Inner when all 11 bits pass without reaching a leaf.
        e.kind = PeekEntry::Inner;
        for (int bit = kPeekBits - 1; bit >= 0; --bit) {
            node = child(node, pattern >> bit & 1);
            ++e.bits;
            if (node < 0) {
                e.kind = PeekEntry::Broken;
                break;
            }
            if (node < kSoundFirstInnerNode) {
                e.kind = PeekEntry::Leaf;
                break;
            }
        }
        // A broken walk ends at −1, which would wrap in the unsigned field; kind already marks it.
        e.node = static_cast<uint16_t>(std::max(node, 0));
    }
}

// Empties the bit buffer and the input piece, so the next decode reads afresh. Bit 8003, for
// example, gives byte 1000 with 3 bits to skip.
void HuffmanDecoder::start(int64_t bit, int64_t remaining)
{
    bits_ = 0;
    count_ = 0;
    next_ = got_ = 0;
    inputAt_ = bit / 8;
    skip_ = static_cast<int>(bit % 8);
    remaining_ = remaining;
}

bool HuffmanDecoder::decode(Stream& file, uint8_t* out, std::size_t n, SoundFault& fault)
{
    using PeekEntry = HuffmanCode::PeekEntry;
    // 56 / 11 = 5 codes, which use at most 55 bits.
    constexpr int kBatch = 56 / HuffmanCode::kPeekBits; // codes that fit the bits one refill guarantees
    // The state in locals for the loop: the bytes written through `out`
    // could alias the members.
    uint64_t bits = bits_;
    int count = count_;
    std::size_t next = next_, got = got_;
    int64_t remaining = remaining_;
    const uint8_t* input = input_.data();
    const HuffmanCode::PeekEntry* table = code_.peekTable();
    std::size_t produced = 0;
    int32_t node = kSoundTreeRoot;
    auto keep = [&] {
        bits_ = bits;
        count_ = count;
        next_ = next;
        got_ = got;
        remaining_ = remaining;
    };
    auto broken = [&](int64_t bit) {
        keep();
        fault = {false, bit / 8, "sound code tree leads to a node outside 0…510", "声音编码树错误"};
        return false;
    };
    while (produced < n) {
        // Table entries hold only from the root, the refill reads 8 bytes at once, and a full
        // batch must not write past n.
        if (node == kSoundTreeRoot && got - next >= 8 && n - produced >= kBatch) {
            // The common case, without a test per bit or byte: top the bits up
            // to 56 or more at once, then kBatch codes of at most kPeekBits bits.
            uint64_t word = 0;
            std::memcpy(&word, input + next, 8);
            bits |= __builtin_bswap64(word) >> count;
            // Counts only whole bytes as taken: with count 13, (63 − 13) >> 3 = 6 bytes are added
            // and 13 | 56 = 61 = 13 + 48. Bits of a seventh byte already lie below them; a later
            // refill ORs the same values there again. count is at most 63 here, so the shift above
            // is defined.
            next += static_cast<std::size_t>(63 - count) >> 3;
            count |= 56;
            int k = 0;
            for (; k < kBatch; ++k) {
                const PeekEntry e = HuffmanCode::peek(table, bits);
                if (e.kind != PeekEntry::Leaf)
                    break;
                bits <<= e.bits;
                count -= e.bits;
                out[produced++] = static_cast<uint8_t>(e.node);
            }
            // On a break the odd code is still unconsumed, and the slower steps below take it up.
            remaining -= k;
            if (k == kBatch)
                continue;
        }
        while (count <= 56 && next < got) {
            bits |= static_cast<uint64_t>(input[next++]) << (56 - count);
            count += 8;
        }
        if (count == 0) {
            // The piece is used up: read on, no more than the track can still need.
            const int64_t at = inputAt_ + static_cast<int64_t>(got);
            const std::size_t want = static_cast<std::size_t>(
                std::min<int64_t>(static_cast<int64_t>(input_.size()), std::max<int64_t>(remaining, 1)));
            // Moved on by the old piece's length, so this must come before got is replaced. node
            // is kept, so a code may span two pieces.
            inputAt_ = at;
            next = 0;
            // Seeks each time, so other reads on the stream between calls do no harm.
            got = file.seek(at) ? file.read(input_.data(), want) : 0;
            if (got == 0) {
                keep();
                fault = ShortSoundFault(at);
                return false;
            }
            if (skip_ > 0) {
                // Starting inside a byte: the bits before the start are not ours.
                bits = static_cast<uint64_t>(input[0]) << (56 + skip_);
                // With skip_ 3, the shift by 59 drops the top 3 bits and leaves 5.
                count = 8 - skip_;
                next = 1;
                skip_ = 0;
            }
            continue;
        }
        // With fewer than 11 real bits the index would include bits not yet read, so the end of a
        // piece goes bit by bit.
        if (node == kSoundTreeRoot && count >= HuffmanCode::kPeekBits) {
            const PeekEntry& e = HuffmanCode::peek(table, bits);
            if (e.kind == PeekEntry::Broken)
                return broken((inputAt_ + static_cast<int64_t>(next)) * 8 - count + e.bits - 1);
            bits <<= e.bits;
            count -= e.bits;
            if (e.kind == PeekEntry::Inner) {
                // The 11 bits are spent; the rest of this long code continues from here one bit at
                // a time.
                node = e.node;
            } else {
                out[produced++] = static_cast<uint8_t>(e.node);
                --remaining;
            }
            continue;
        }
        // One bit through the tree.
        node = code_.child(node, static_cast<uint32_t>(bits >> 63));
        bits <<= 1;
        --count;
        // The bit is already counted off, hence the − 1 to point back at it.
        if (node < 0)
            return broken((inputAt_ + static_cast<int64_t>(next)) * 8 - count - 1);
        if (node < kSoundFirstInnerNode) {
            out[produced++] = static_cast<uint8_t>(node);
            --remaining;
            node = kSoundTreeRoot;
        }
    }
    // produced grows only when a leaf is reached, so the loop ends on a code boundary and node
    // need not be saved.
    keep();
    return true;
}
