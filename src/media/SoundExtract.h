// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include "container/Messages.h"
#include "container/Stream.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

inline constexpr int kSoundChunk = 10000;
inline constexpr int kMaxCompressedChunk = 100000;
inline constexpr int kMaxInflatedChunk = 125000;
// The Huffman code's tree: nodes 0 … 255 are the byte values, 256 … 510 the
// inner nodes, 510 the root; the block stores 16 bytes per node.
inline constexpr int kSoundTreeNodes = 511;
inline constexpr int kSoundTreeRoot = 510;
inline constexpr int kSoundFirstInnerNode = 256;
inline constexpr int kSoundTreeBytes = kSoundTreeNodes * 16;

// Progress of one extraction, in the steps the opening window counts.
class SoundProgress {
public:
    virtual ~SoundProgress() = default;
    virtual void begin(int steps) = 0; // bar maximum = steps + 1, position 0
    virtual void setPosition(int position) = 0;
    virtual void end() = 0;
};

// Unpacks a section's sound block (file positioned at its first byte, the
// stream's window ending where the block ends) and hands the WAV bytes to
// write, piece by piece; memory does not grow with the track. Returns 1 on
// success, −1 on failure (with its message: "解压缩2失败" for a failing zlib
// chunk, a clear one for a block that breaks the limits or ends early).
int32_t ExtractSoundTo(Stream& file, int32_t soundMode, const std::function<bool(const uint8_t*, std::size_t)>& write,
                       MessageSink& messages, SoundProgress* progress = nullptr);
