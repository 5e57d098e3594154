#pragma once
#include "container/Messages.h"

#include <QString>
#include <atomic>
#include <cstdint>
#include <optional>

// Turns a recording into an ordinary video (MP4: H.264 picture, AAC sound) or
// a numbered PNG sequence, showing what the player shows: the recorded
// pictures with caption, time label, click rings and the gliding cursor, and
// the sound in step with them. Widget-free; the tool and the tests drive it.

struct ExportOptions {
    QString input;
    // "NAME.mp4", or a PNG pattern with one decimal conversion such as
    // "frames/%06d.png" (one image per recorded frame, numbered from 0).
    QString output;
    std::optional<int> section;  // every section in order when not given
    std::optional<int32_t> from; // first recorded frame (of the one section exported)
    std::optional<int32_t> to;   // last recorded frame, included
    int fps = 25;                // output frames per second of the video
    double scale = 1.0;          // picture size factor, (0, 1]
    bool cursor = true;
    bool overlays = true;        // caption, time label, click rings
    bool overwrite = false;      // replace outputs that exist already
};

enum class ExportStatus {
    Ok,
    InputFault,    // the recording cannot be read, or a section is broken
    OutputFault,   // the output cannot be written
    BadRequest,    // the options do not fit the recording (no such section, range outside it)
                   // or the output may not be written (it is the input, or exists without overwrite)
    Interrupted,   // cancel was set; nothing is left under the output's name
};

// Progress in output frames (video) or images (PNG sequence).
class ExportProgress {
public:
    virtual ~ExportProgress() = default;
    virtual void setTotal(int64_t total) = 0;
    virtual void setDone(int64_t done) = 0;
    // Something worth knowing that is no fault (a sound track longer or
    // shorter than the pictures it goes with).
    virtual void note(const QString& text) { (void)text; }
};

// The kind of output a name asks for; nullopt when it is neither.
enum class ExportKind { Video, PngSequence };
std::optional<ExportKind> ExportKindOf(const QString& output);

// Checks a PNG pattern: exactly one conversion %d or %0Nd (N 1 to 9), %% for
// a percent sign, and the name ends in ".png". Empty when it is good, else why not.
QString CheckPngPattern(const QString& pattern);

// The H.264 encoder that will be used ("libx264", or the first other one), empty when none.
QString VideoEncoderName();

// Runs the export. Faults of the recording that playback survives (a picture
// that does not decode, a broken icon) go to messages and the export goes on;
// anything that stops it is described in error. The output appears under its
// name only when the export succeeded: it is written under a temporary name
// in the same folder and renamed at the end, and removed on every other path.
// An output that is the input, or that exists and overwrite is not set, is
// refused (BadRequest) before any work is done.
// cancel, when given, is polled between frames (a signal handler may set it).
ExportStatus ExportRecording(const ExportOptions& options, MessageSink& messages, QString& error,
                             ExportProgress* progress = nullptr, const std::atomic<bool>* cancel = nullptr);
