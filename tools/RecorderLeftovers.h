// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include "authoring/RawSound.h"

#include <QString>
#include <QStringList>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

// What selfplay-record keeps beside a recording while it records, as hidden
// files ".NAME.what" in the recording's folder:
//   sound       the raw sound, 16-bit mono samples, every section's one after the other;
//   soundmap    one line a section, written when the section starts:
//               "section INDEX FIRST_SAMPLE SAMPLE_RATE", the raw file's sample
//               FIRST_SAMPLE heard at the section's time 0 (a late capture's
//               start is filled with silence in the raw file itself);
//   reserve     room held on the disk for the end records;
//   assembling  the recording with its sound, while it is being put together.
// A recorder stopped by SIGKILL or a power loss leaves them; repair puts the
// sound back from them and removes them once the repaired file is written.
class RecorderLeftovers {
public:
    // What lies beside `recording` (nothing is opened for writing).
    explicit RecorderLeftovers(const QString& recording);
    ~RecorderLeftovers();
    RecorderLeftovers(const RecorderLeftovers&) = delete;
    RecorderLeftovers& operator=(const RecorderLeftovers&) = delete;

    bool hasSound() const { return raw_ != nullptr; }
    bool any() const;
    // The track of section `section` of `frames` pictures at `frameInterval`
    // ms: exactly as long as its pictures (cut or filled with silence at its
    // end). nullopt when the raw sound holds nothing for that section. Asked
    // for every section in order: without a sound map, a section's sound is
    // taken to start where the one before it ended (the capture runs only
    // while a section records), section 0's at the raw file's start.
    std::optional<RawSoundTrack> nextTrack(int section, int32_t frames, int32_t frameInterval);
    // What was found and how it is read (for the command's report).
    const QStringList& notes() const { return notes_; }
    // Removes every file the recorder left behind.
    void remove();

private:
    struct SectionStart {
        int section = 0;
        int64_t firstSample = 0;
        int sampleRate = 0;
    };
    void readSoundMap();

    QString sound_, soundMap_, reserve_, assembling_;
    std::FILE* raw_ = nullptr;
    int64_t rawSamples_ = 0;
    std::vector<SectionStart> starts_; // in the order of their sections
    bool mapped_ = false;              // the starts come from the sound map
    int64_t unmappedNext_ = 0;         // without a map: where the next section's sound starts
    QStringList notes_;
};
