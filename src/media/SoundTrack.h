// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include "container/Messages.h"
#include "container/Stream.h"
#include "media/SoundExtract.h"

#include <cstdint>
#include <memory>
#include <vector>

class HuffmanCode;
class HuffmanDecoder;

// A section's sound track read in place: the bytes of its WAV file from any
// offset, unpacked from the recording's sound block as they are asked for,
// for a player that has nowhere to keep the unpacked track. Stored sound is
// read where it lies; zlib-chunk sound one chunk at a time, each chunk's
// place found once at opening; the Huffman code resumed from checkpoints of
// the decoder taken every kCheckpointBytes of the track in one pass at
// opening. Memory does not grow with the track but for the places kept
// (16 bytes a chunk of 125000 bytes, 8 bytes a checkpoint).
class SoundTrack {
public:
    // The track's bytes at most this far apart have a checkpoint before
    // them: about 3 s of 44.1 kHz 16-bit stereo sound.
    static constexpr int64_t kCheckpointBytes = 512 * 1024;

    // `file` is the track's own stream (its window is set to the block);
    // it must outlive the track.
    SoundTrack(Stream& file, int64_t blockStart, int64_t blockEnd, int32_t soundMode);
    ~SoundTrack();
    SoundTrack(const SoundTrack&) = delete;
    SoundTrack& operator=(const SoundTrack&) = delete;

    // The opening pass: the block's counts checked against the file, the
    // chunks inflated once to find where each one's bytes fall, the Huffman
    // code decoded once for its checkpoints. Failed, with the fault reported
    // as the desktop player's unpacking reports it, when the block is
    // broken. The progress counts the same steps as the unpacking.
    //
    // A reader that has only a part of the file at hand runs the pass in
    // steps: each reads none of the block's bytes at or beyond `until` and
    // says More while bytes from readFrom() on are still to come; reads
    // before readFrom() are over.
    enum class Opening { More, Done, Failed };
    Opening open(MessageSink& messages, SoundProgress* progress = nullptr, int64_t until = INT64_MAX);
    int64_t readFrom() const { return readFrom_; }

    // The length of the WAV file.
    int64_t size() const { return size_; }

    // Copies up to n bytes of the WAV file at offset into dst and returns
    // how many: fewer only at its end, or at a fault in the block (a part of
    // the file that cannot be read, or that changed since it was opened),
    // which is reported once with the unpacking's message.
    std::size_t read(int64_t offset, uint8_t* dst, std::size_t n, MessageSink& messages);

    // A read met a fault: the track gives nothing more.
    bool faulted() const { return faulted_; }
    std::size_t checkpointCount() const { return checkpoints_.size(); }

private:
    bool fail(MessageSink& messages, const struct SoundFault& fault);
    Opening failOpening(MessageSink& messages, const struct SoundFault& fault);
    Opening begin(MessageSink& messages);
    Opening scan(MessageSink& messages, int64_t until);
    std::size_t readStored(int64_t offset, uint8_t* dst, std::size_t n, MessageSink& messages);
    std::size_t readChunks(int64_t offset, uint8_t* dst, std::size_t n, MessageSink& messages);
    std::size_t readHuffman(int64_t offset, uint8_t* dst, std::size_t n, MessageSink& messages);

    Stream& file_;
    int64_t blockStart_ = 0;
    int64_t blockEnd_ = 0;
    int32_t soundMode_ = 0;
    enum class Stage { Start, Scanning, Opened, Failed };
    Stage stage_ = Stage::Start;
    SoundProgress* progress_ = nullptr;
    int64_t readFrom_ = 0;
    int32_t chunkCount_ = 0;
    int64_t scanned_ = 0; // Huffman: the track's bytes decoded by the pass
    bool faulted_ = false;
    int64_t size_ = 0;
    int64_t dataAt_ = 0; // stored: the WAV's first byte; Huffman: the first code byte

    // zlib chunks: where each one's length field lies, and where its bytes
    // begin in the track (one more entry: the track's end); the chunk last
    // inflated.
    struct Chunk {
        int64_t at;
        int64_t from;
    };
    std::vector<Chunk> chunks_;
    std::vector<uint8_t> input_;
    std::vector<uint8_t> output_;
    int64_t inflated_ = -1;

    // Huffman: the bit where the code of track byte k × kCheckpointBytes
    // begins; the decoder and the track byte it stands on.
    std::vector<int64_t> checkpoints_;
    std::unique_ptr<HuffmanCode> code_;
    std::unique_ptr<HuffmanDecoder> decoder_;
    int64_t decoderAt_ = -1;
    std::vector<uint8_t> scratch_;
};
