// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include "container/Messages.h"
#include "container/Section.h"
#include "container/Stream.h"

#include <QString>
#include <QTemporaryFile>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

struct sf_private_tag;
struct SwrContext;
struct AVAudioFifo;

// A section's sound track, unpacked as the player unpacks it into a private
// temporary file (removed with the object) and decoded from there,
// converted to the export's rate and channels as planar float samples.
class SectionSound {
public:
    // nullptr when the section has no sound or its track cannot be unpacked
    // or decoded (said in messages: the player plays such a section silent).
    // interrupted is set when cancel stopped the unpacking.
    static std::unique_ptr<SectionSound> open(Stream& file, const SectionData& section, int sectionNumber,
                                              MessageSink& messages, const std::atomic<bool>* cancel,
                                              bool& interrupted);
    ~SectionSound();
    SectionSound(const SectionSound&) = delete;
    SectionSound& operator=(const SectionSound&) = delete;

    int sampleRate() const { return rate_; }
    int channels() const { return channels_; }
    // The track's length in ms.
    int64_t lengthMs() const { return rate_ > 0 ? frames_ * 1000 / rate_ : 0; }

    // Starts converting from ms milliseconds into the track. A mono track
    // goes to both channels of a stereo export at its own level.
    bool start(int64_t ms, int outRate, int outChannels, QString& error);
    // Up to count samples per channel into planes; fewer (0 at the end) when
    // the track runs out.
    int read(float* const* planes, int count);

private:
    SectionSound() = default;
    bool refill();

    QTemporaryFile wav_;
    sf_private_tag* sound_ = nullptr;
    int rate_ = 0;
    int channels_ = 0;
    int64_t frames_ = 0;
    SwrContext* swr_ = nullptr;
    AVAudioFifo* fifo_ = nullptr;
    int outChannels_ = 1;
    std::vector<float> input_;  // interleaved track frames
    std::vector<float> output_; // converted planes
    bool inputDone_ = false;
    bool flushed_ = false;
};
