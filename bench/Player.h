// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The player's own figures, measured on a child process: time to the first
// picture, CPU share while playing, peak resident memory.
#include "Measure.h"

#include <QString>
#include <string>
#include <vector>

namespace bench {

struct PlayerFigures {
    bool ran = false;
    QString note;                 // why a figure is missing
    double firstPictureLong = -1; // seconds from process start, median
    double firstPictureTiny = -1;
    double cpuShare = -1; // of one core, while playing
    double playSeconds = 0;
    int64_t peakRssPlaying = -1;   // bytes
    int64_t bytesReadPlaying = -1; // by the player while playing (rchar), to show that it plays
    int64_t peakRssSeeking = -1;   // started with a range, which seeks before it plays
    int32_t seekFrame = 0;
};

// The player executable built beside the bench, or empty.
std::string PlayerPath();

// Runs the player offscreen on the recordings. extractionSeconds is the
// sound extraction time of the long recording, for the start-up target.
PlayerFigures MeasurePlayer(const std::string& player, const std::string& longRecording,
                            const std::string& tinyRecording, int runs, double playSeconds, int32_t seekFrame);

// The same child-process measurement for our own core: peak resident memory
// of a process that plays every frame, or that seeks to many frames.
int64_t ChildPeakRss(const std::vector<std::string>& arguments, QString* error);

} // namespace bench
