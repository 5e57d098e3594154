// SPDX-License-Identifier: GPL-3.0-or-later
#include "authoring/RawSound.h"

#include "authoring/SoundEncoder.h"

#include <algorithm>
#include <cstring>

namespace {

// Builds the header of a 16-bit mono WAV and streams a raw sound file into a section's
// Huffman-coded sound block without holding the track in memory. BeginSectionWithTrack runs the
// track twice through RawSoundTrack::each: the first pass gathers the byte counts, which fix both
// the code and the block's length, and the second codes the bytes piece by piece into the writer.
// Both passes must give the same bytes, because the length is announced to the writer after the
// first.
constexpr int kWavHeaderSize = 44;
constexpr int32_t kHuffmanSound = 3;

} // namespace

std::vector<uint8_t> PcmWavHeader(int sampleRate, int64_t samples)
{
    std::vector<uint8_t> h(kWavHeaderSize);
    const auto dataBytes = static_cast<int32_t>(samples * 2);
    std::memcpy(h.data(), "RIFF", 4);
    storeInt32(h.data() + 4, 36 + dataBytes);
    std::memcpy(h.data() + 8, "WAVEfmt ", 8);
    storeInt32(h.data() + 16, 16);
    h[20] = 1; // PCM
    h[22] = 1; // mono
    storeInt32(h.data() + 24, sampleRate);
    storeInt32(h.data() + 28, sampleRate * 2);
    h[32] = 2;  // bytes a sample
    h[34] = 16; // bits a sample
    std::memcpy(h.data() + 36, "data", 4);
    storeInt32(h.data() + 40, dataBytes);
    return h;
}

RawSoundTrack::RawSoundTrack(std::FILE* raw, int64_t from, int64_t captured, int sampleRate, int64_t samples)
    : raw_(raw),
      from_(std::max<int64_t>(from, 0)),
      captured_(std::clamp<int64_t>(captured, 0, samples)),
      header_(PcmWavHeader(sampleRate, samples)),
      samples_(samples),
      buffer_(1 << 16)
{}

bool BeginSectionWithTrack(RecordingWriter& writer, SectionSpec plan, RawSoundTrack& track, std::string& error)
{
    ByteCounts counts{};
    if (!track.each([&](const uint8_t* data, std::size_t n) { CountBytes(counts, data, n); })) {
        error = "the raw sound cannot be read";
        return false;
    }
    HuffmanSoundCoder coder(counts);
    plan.settings.soundMode = kHuffmanSound;
    plan.wav.clear();
    writer.beginSection(plan, coder.blockSize());
    std::vector<uint8_t> coded = coder.head();
    const bool read = track.each([&](const uint8_t* data, std::size_t n) {
        coder.code(data, n, coded);
        // The block's head is still in coded at the first piece and goes out with it. A piece that
        // completes no byte of code gives an empty put, which the writer ignores.
        writer.putSoundBlock(coded.data(), coded.size());
        coded.clear();
    });
    coder.finish(coded);
    writer.putSoundBlock(coded.data(), coded.size());
    if (!read)
        error = "the raw sound could not be read again";
    return read;
}
