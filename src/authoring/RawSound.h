// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include "authoring/Writer.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// A recorder keeps the sound it captures as raw 16-bit mono samples in a file
// of its own while it records (nothing of a long track is held in memory);
// a section's track is laid from it once the section's pictures are known.

// The 44-byte header of a 16-bit mono PCM WAV file of `samples` samples.
std::vector<uint8_t> PcmWavHeader(int sampleRate, int64_t samples);

// A section's track as the section carries it: a WAV file of exactly
// `samples` samples, the `captured` ones from sample `from` of the raw file
// on (cut after `samples`), then silence up to `samples`. (The recorder
// lays its tracks the same way when it ends.)
class RawSoundTrack {
public:
    RawSoundTrack(std::FILE* raw, int64_t from, int64_t captured, int sampleRate, int64_t samples);

    // Calls use(data, n) for the track's bytes in order; false when the raw
    // file fails. A raw file cut short (a full disk, a kill while it was
    // written) gives what it holds, silence after it.
    template <typename Use>
    bool each(Use use)
    {
        use(header_.data(), header_.size());
        if (fseeko(raw_, static_cast<off_t>(from_ * 2), SEEK_SET) != 0)
            return false;
        int64_t given = 0;
        for (int64_t left = captured_ * 2; left > 0;) {
            const std::size_t got = std::fread(buffer_.data(), 1, piece(left), raw_) & ~std::size_t{1};
            if (got == 0)
                break;
            use(buffer_.data(), got);
            left -= static_cast<int64_t>(got);
            given += static_cast<int64_t>(got);
        }
        if (std::ferror(raw_))
            return false;
        std::fill(buffer_.begin(), buffer_.end(), 0);
        for (int64_t left = samples_ * 2 - given; left > 0;) {
            const std::size_t n = piece(left);
            use(buffer_.data(), n);
            left -= static_cast<int64_t>(n);
        }
        return true;
    }

private:
    std::size_t piece(int64_t left) const
    {
        return static_cast<std::size_t>(std::min<int64_t>(left, static_cast<int64_t>(buffer_.size())));
    }

    std::FILE* raw_;
    int64_t from_;
    int64_t captured_;
    std::vector<uint8_t> header_;
    int64_t samples_;
    std::vector<uint8_t> buffer_;
};

// Begins a section of `writer` whose sound block is `track`, Huffman coded
// (sound mode 3) in two passes over the raw file: the byte counts first,
// then the code. The frames follow (addFrame or copyFrames). False, with
// error saying why, when the raw file cannot be read.
bool BeginSectionWithTrack(RecordingWriter& writer, SectionSpec plan, RawSoundTrack& track, std::string& error);
