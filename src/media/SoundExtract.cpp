// SPDX-License-Identifier: GPL-3.0-or-later
#include "media/SoundExtract.h"

#include "container/Text.h"
#include "media/SoundCoding.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

namespace {

using WriteFn = std::function<bool(const uint8_t*, std::size_t)>;

// Keeps the progress window's lifetime tied to one extraction: whatever path
// the unpacking leaves by, the window is closed before any message shows.
class ProgressScope {
public:
    explicit ProgressScope(SoundProgress* progress) : progress_(progress) {}
    ~ProgressScope() { close(); }
    ProgressScope(const ProgressScope&) = delete;
    ProgressScope& operator=(const ProgressScope&) = delete;

    void begin(int32_t steps)
    {
        if (progress_) {
            progress_->begin(steps);
            open_ = true;
        }
    }
    void setPosition(int32_t position)
    {
        if (open_)
            progress_->setPosition(position);
    }
    void close()
    {
        if (open_) {
            progress_->end();
            open_ = false;
        }
    }

private:
    SoundProgress* progress_;
    bool open_ = false;
};

int32_t Fail(MessageSink& messages, ProgressScope& progress, const SoundFault& fault)
{
    progress.close();
    fault.reportTo(messages);
    return -1;
}

// ---- soundMode 1: stored --------------------------------------------------

int32_t CopyStored(Stream& file, const WriteFn& write, MessageSink& messages, ProgressScope& progress)
{
    int32_t total = 0;
    SoundFault fault;
    if (!ReadStoredLength(file, total, fault))
        return Fail(messages, progress, fault);
    const int32_t steps = total / kSoundChunk;
    progress.begin(steps);
    std::vector<uint8_t> piece(kSoundChunk);
    auto copy = [&](std::size_t n) {
        if (!file.readExact(piece.data(), n))
            return Fail(messages, progress, ShortSoundFault(file.pos()));
        if (n > 0 && !write(piece.data(), n))
            return Fail(messages, progress, SoundWriteFault(file.pos()));
        return 1;
    };
    for (int32_t i = 0; i < steps; ++i) {
        if (copy(kSoundChunk) < 0)
            return -1;
        progress.setPosition(i);
    }
    return copy(static_cast<std::size_t>(total - steps * kSoundChunk));
}

// ---- soundMode 2: zlib chunks ---------------------------------------------

int32_t InflateChunks(Stream& file, const WriteFn& write, MessageSink& messages, ProgressScope& progress)
{
    int32_t chunkCount = 0;
    SoundFault fault;
    if (!ReadChunkCount(file, chunkCount, fault))
        return Fail(messages, progress, fault);
    progress.begin(chunkCount);
    std::vector<uint8_t> input(kMaxCompressedChunk);
    std::vector<uint8_t> output(kMaxInflatedChunk);
    for (int32_t i = 0; i < chunkCount; ++i) {
        const int64_t chunkAt = file.pos();
        const int64_t produced = ReadChunk(file, i, input, output, fault);
        if (produced < 0)
            return Fail(messages, progress, fault);
        if (!write(output.data(), static_cast<std::size_t>(produced)))
            return Fail(messages, progress, SoundWriteFault(chunkAt));
        progress.setPosition(i);
    }
    return 1;
}

// ---- other soundMode: Huffman code ----------------------------------------

int32_t DecodeHuffman(Stream& file, const WriteFn& write, MessageSink& messages, ProgressScope& progress)
{
    const int64_t blockAt = file.pos();
    std::vector<uint8_t> treeBytes(kSoundTreeBytes);
    int32_t decodedLength = 0;
    if (!file.readExact(treeBytes.data(), treeBytes.size()) || !file.readInt32(decodedLength))
        return Fail(messages, progress, ShortSoundFault(blockAt));
    // Every output byte costs at least one bit of code.
    if (decodedLength < 0 || decodedLength > file.remaining() * 8)
        return Fail(
            messages, progress,
            {false, file.pos() - 4,
             Format("sound length %1 cannot be coded in the %2 bytes of the block", decodedLength, file.remaining()),
             "声音数据长度错误"});
    progress.begin(decodedLength / kSoundChunk);

    const HuffmanCode code(treeBytes.data());
    HuffmanDecoder decoder(code);
    decoder.start(file.pos() * 8, decodedLength);
    std::array<uint8_t, kSoundChunk> block;
    int32_t position = 0;
    SoundFault fault;
    while (decoder.remaining() > 0) {
        const auto n = static_cast<std::size_t>(std::min<int64_t>(kSoundChunk, decoder.remaining()));
        if (!decoder.decode(file, block.data(), n, fault))
            return Fail(messages, progress, fault);
        if (!write(block.data(), n))
            return Fail(messages, progress, SoundWriteFault((decoder.bit() - 1) / 8));
        if (n == block.size())
            progress.setPosition(++position);
    }
    return 1;
}

} // namespace

int32_t ExtractSoundTo(Stream& file, int32_t soundMode, const WriteFn& write, MessageSink& messages,
                       SoundProgress* progress)
{
    ProgressScope scope(progress);
    switch (soundMode) {
    case 1:
        return CopyStored(file, write, messages, scope);
    case 2:
        return InflateChunks(file, write, messages, scope);
    default:
        return DecodeHuffman(file, write, messages, scope);
    }
}
