// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include "container/Messages.h"
#include "container/Section.h"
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

// What bounds a track besides its block. A track plays no longer than the
// pictures of its section: one that runs more than kSoundBeyondPicturesMs
// past them is cut there, with a warning (the section ends there anyway).
inline constexpr int64_t kSoundBeyondPicturesMs = 5000;
// The byte rate assumed for a track whose WAV header gives none, and the most
// taken from one that gives more (what is held past the pictures grows with it): eight
// channels of 32-bit samples at 192 kHz, more than any recording holds.
inline constexpr int64_t kMostTrackByteRate = 8 * 4 * 192000;
// A track's header and every chunk before its samples lie in its first bytes.
inline constexpr std::size_t kTrackHeadBytes = 4096;

struct TrackBound {
    int64_t picturesMs = -1; // how long the section's pictures last; −1: no bound
    // Asked once, before the first byte is written, whether the most the
    // track can be (bytes) fits where it goes; false refuses the track.
    std::function<bool(int64_t bytes)> room;
    // Filled, when given, with the block's bytes behind the track that
    // nothing reads (sound modes 1 and 2, whose blocks end with their track).
    int64_t* unusedBytes = nullptr;
    // Whether a cut track's block is still unpacked to its end (what comes
    // after the cut not written), so that its faults are found too.
    bool unpackPastCut = false;
};

// The bound of a section's track with no room check.
TrackBound TrackBoundOf(const SectionData& section);

// Whether the file system of the descriptor has `bytes` free (true when it
// cannot be told).
bool DescriptorHasRoom(int fd, int64_t bytes);

// Unpacks a section's sound block (file positioned at its first byte, the
// stream's window ending where the block ends) and hands the WAV bytes to
// write, piece by piece; memory does not grow with the track. Returns 1 on
// success, −1 on failure (with its message: "解压缩2失败" for a failing zlib
// chunk, a clear one for a block that breaks the limits or ends early).
// The track is bounded by `bound` (see TrackBound); cut, it still returns 1.
int32_t ExtractSoundTo(Stream& file, int32_t soundMode, const std::function<bool(const uint8_t*, std::size_t)>& write,
                       MessageSink& messages, SoundProgress* progress = nullptr, const TrackBound& bound = {});
