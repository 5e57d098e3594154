// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include "authoring/Writer.h"
#include "media/Picture.h"
#include "record/FramePacker.h"
#include "record/PauseKey.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// One recording of the X11 screen: pictures on a steady frame clock, only
// the rectangles that changed, the cursor's icon and place, the clicks, and
// the sound, laid on the frame clock. The pictures go to the output as they
// are taken, so that the file holds every frame taken however the recorder
// ends; the sound is kept in a file of raw samples beside it (.NAME.sound,
// 16-bit mono at the recording's rate, already laid on the frame clock) with
// a map of where each section's sound starts there (.NAME.soundmap, a line
// "section INDEX FIRST-SAMPLE RATE" a section, written as the section
// starts), and put in front of the pictures (where recordings keep it) when
// the recording ends. After a crash repair puts it back from those two.

struct RecordOptions {
    std::string output;            // the recording to write
    std::vector<uint8_t> prefix;   // a player in front (a self-playing recording), or nothing
    const char* display = nullptr; // nullptr: $DISPLAY
    std::optional<Rect> area;      // nullopt: the whole screen
    // A window to record instead of an area: its part of the screen, the
    // area following the window when it moves (its size stays the first).
    std::optional<uint32_t> window;
    int fps = 10;
    int indexSpacing = 100; // a key frame (seek point) every so many frames
    // The sections' names (GBK), one a section in order; a section without
    // one is called by its number.
    std::vector<std::string> sectionNames;
    // A key that pauses and resumes (as SIGUSR1 does); its name for messages.
    std::optional<KeyName> pauseKey;
    std::string pauseKeyName;
    std::string caption; // GBK; drawn on the picture when not empty
    bool sound = true;
    std::string audioDevice; // "" for the default capture device
    int sampleRate = 22050;
    // How the packing thread codes a picture at a level; empty: as recordings
    // do (a test slows it down to see the queue back up).
    FramePacker::Encode encodePicture;
};

// Where the recording stands, for a progress line.
struct RecordStatus {
    int64_t elapsedMs = 0; // of recording time (frames × interval)
    int32_t frames = 0;
    int32_t late = 0;  // frames taken after their time (their picture repeats the one before)
    int64_t bytes = 0; // of the output so far, the sound counted as the recording will hold it (packed)
    bool paused = false;
    int32_t sections = 0; // begun so far
    // The loudest sound sample since the status before (0 ... 32768; 0
    // without sound), for a level meter.
    int soundPeak = 0;
};

struct RecordResult {
    bool started = false;           // false: nothing was recorded (error says why)
    std::string error;              // empty: the output is a whole recording
    std::string endedBy;            // a fault that ended the recording early (the file is whole nonetheless)
    std::vector<std::string> notes; // what the user should know (no clicks, no sound, …)
    Rect area;
    bool sharedMemory = false;
    int32_t frameInterval = 0;
    int32_t sections = 0;
    int32_t frames = 0; // of all sections
    int32_t late = 0;
    int32_t clicks = 0;
    bool sound = false;
    int64_t soundCapturedMs = 0;
    // How much the sound track was lengthened (> 0, silence at its end) or
    // shortened (< 0) to last exactly as long as the pictures.
    int64_t soundCorrectionMs = 0;
    // How the sound was laid on the frame clock, of all sections: silence in
    // front of each section's first sound (the capture starting late) and
    // where the device lost samples, sound left out (heard before a section
    // started, or come early), and the samples repeated or dropped against
    // the drift of the sound card's clock.
    int64_t soundFrontFilledMs = 0;
    int64_t soundGapsFilledMs = 0;
    int64_t soundLeftOutMs = 0;
    int64_t soundRepeated = 0;
    int64_t soundDropped = 0;
    int64_t bytes = 0;
};

// Records until stop is set; status is called a few times a second. Each
// step of pauseRequests (a count of requests: SIGUSR1), like each press of
// options.pauseKey, pauses or resumes; a resume starts a new section.
RecordResult Record(const RecordOptions& options, const std::atomic<bool>& stop,
                    const std::function<void(const RecordStatus&)>& status,
                    const std::atomic<int>* pauseRequests = nullptr);

// The cursor's top-left corner in the recorded area for a pointer at
// `pointer` with the icon's hot spot at `hotspot`; nullopt (no cursor) when
// the pointer is outside the area.
std::optional<Point> CursorPlace(const Rect& area, Point pointer, Point hotspot);

// The area of the same size as `area` at `place`, moved as little as needed
// to lie within `screen` (area fits the screen).
Rect AreaWithin(const Rect& screen, const Rect& area, Point place);

// The frame interval of a frame rate, in whole milliseconds.
int32_t FrameIntervalOf(int fps);
