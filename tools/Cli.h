// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include "container/Messages.h"
#include "container/Section.h"
#include "container/Stream.h"
#include "media/SoundExtract.h"
#include "qtdraw/QtPicture.h"

#include <QString>
#include <QStringList>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <vector>

// What every command of selfplay-tool shares: argument parsing, exit codes,
// the message sink that prints faults with their offsets, the terminal
// progress bar and opening a recording.

namespace cli {

enum Exit : int {
    kOk = 0,
    kFaulty = 1, // the input has a fault (or cannot be read or written)
    kUsage = 2,
};

struct OptionSpec {
    const char* name; // "--frame", "-o"
    bool takesValue;
};

// One option as given, in command-line order (order matters to pack: options
// after a --section belong to that section).
struct Option {
    QString name;
    QString value;
};

struct ParsedArgs {
    std::vector<Option> options;
    QStringList positionals;
    bool help = false;
    QString error; // set on a usage error

    bool has(const char* name) const;
    // The last value given for name.
    std::optional<QString> value(const char* name) const;
};

// Accepts "--name value" and "--name=value"; "--help"/"-h" anywhere sets help.
ParsedArgs ParseArgs(const QStringList& args, std::span<const OptionSpec> specs);

// The start every command shares: parses its arguments, answers --help,
// reports a usage error, and checks that exactly `positionals` arguments are
// given (-1: leave them to the command). nullopt when the command is done;
// exitCode then holds its exit code.
std::optional<ParsedArgs> ParseCommand(const QStringList& args, std::span<const OptionSpec> specs, const char* command,
                                       const char* help, int positionals, int& exitCode);

// The value of -o / --output; nullopt (a usage error asking for `example`)
// when it is missing.
std::optional<QString> OutputOption(const ParsedArgs& args, const char* command, const char* example, int& exitCode);

// The program's name and version, as --version prints it.
QString VersionText();

// Prints "selfplay-tool CMD: error" and a pointer to --help; returns kUsage.
int UsageError(const char* command, const QString& error);
void PrintHelp(const char* text);

// Strict decimal conversions for option values.
std::optional<int64_t> ToInt(const QString& text, int64_t min, int64_t max);
// "X,Y"
std::optional<std::pair<int32_t, int32_t>> ToPair(const QString& text);
// "RRGGBB" (or "#RRGGBB") to a colour value 0x00BBGGRR.
std::optional<int32_t> ToColorValue(const QString& text);

void PrintLine(std::FILE* out, const QString& text);

// A length of time as m:ss.mmm (h:mm:ss.mmm from an hour on).
QString DurationText(int64_t ms);
// "1 fault", "2 faults".
QString Count(int64_t n, const char* singular, const char* plural);
// A byte count for people: "812 bytes", "3.4 MB".
QString SizeText(int64_t bytes);
// The operating system's reason for the last failed call (errno).
QString SystemReason(int error);

// The one line that ends a long command on stderr, with the seconds it took:
// "selfplay-tool CMD: TEXT in 2.5 s".
class Summary {
public:
    explicit Summary(const char* command);
    void print(const QString& text) const;

private:
    const char* command_;
    std::chrono::steady_clock::time_point start_;
};

// Faults of the file as "offset N: text", or "offset N (section S, frame F):
// text" when the caller has said where in the recording it is reading. Fixed
// texts of the player (which carry no offset of their own) are printed with
// the offset of the record being read, when the caller has set it, and an
// English gloss.
class ToolMessages final : public MessageSink {
public:
    explicit ToolMessages(std::FILE* out = stderr) : out_(out) {}
    void showMessage(const std::string& text) override;
    void reportFault(int64_t offset, const std::string& english, const std::string& chinese) override;

    void setContext(std::optional<int64_t> offset) { context_ = offset; }
    // The section and frame being read (nullopt: none).
    void setPlace(std::optional<int> section, std::optional<int32_t> frame = std::nullopt)
    {
        section_ = section;
        frame_ = frame;
    }
    int count() const { return count_; }

private:
    void print(int64_t offset, const QString& text);
    std::FILE* out_;
    std::optional<int64_t> context_;
    std::optional<int> section_;
    std::optional<int32_t> frame_;
    int count_ = 0;
};

// A one-line bar on stderr, drawn only when stderr is a terminal: the label,
// the bar, the percentage and, once the pace is known, the time left. It fits
// the terminal's width (read at every step, so that a resized window is
// followed); the bar gives way first, then the label.
class ProgressBar {
public:
    ProgressBar(const QString& label, int64_t total);
    ~ProgressBar();
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    void setTotal(int64_t total);
    void set(int64_t done);
    // A new label, drawn at once.
    void setLabel(const QString& label);
    // Takes the bar off the line (to print something); the next step draws it again.
    void finish();

private:
    void draw();
    QString label_;
    int64_t total_;
    int64_t done_ = 0;
    int lastPermille_ = -1;
    int lastColumns_ = 0;
    int64_t lastSecondsLeft_ = -1;
    bool active_;
    std::chrono::steady_clock::time_point start_;
};

// Sound extraction's steps shown on a ProgressBar.
class SoundProgressBar final : public SoundProgress {
public:
    explicit SoundProgressBar(const QString& label) : bar_(label, 1) {}
    void begin(int steps) override { bar_.setTotal(steps + 1); }
    void setPosition(int position) override { bar_.set(position); }
    void end() override { bar_.finish(); }

private:
    ProgressBar bar_;
};

struct Recording {
    QString path;
    std::unique_ptr<FileStream> file;
    ContainerLayout layout;
};

// Opens a file and reads its end records; faults go to messages. False when
// the file cannot be opened (the reason goes to stderr) or holds no section
// at all.
bool OpenRecording(const QString& path, Recording& recording, MessageSink& messages);
// Reads section index; false (with a message) when it is out of range or broken.
bool LoadSection(Recording& recording, int index, SectionData& section, MessageSink& messages);
// A section number given on the command line that the file does not have is
// a usage error naming the sections it has; false then, with exitCode set.
bool SectionInRange(const Recording& recording, int index, const char* command, int& exitCode);
// The --section option of frame and sound: 0-based, default 0.
std::optional<int> SectionOption(const ParsedArgs& args, const char* command, int& exitCode);

// A section's track as the player would write it, unpacked without keeping
// it: its length in bytes and its first bytes (enough for the WAV header).
struct TrackHead {
    int64_t length = 0;
    std::vector<uint8_t> head;
    // The next n bytes of the track.
    void add(const uint8_t* data, std::size_t n);
};
// nullopt when the section has no sound or its block does not unpack. The
// track is bounded as the player bounds it (a cut is reported), and a
// block with bytes behind its track is reported too.
std::optional<TrackHead> ReadTrackHead(Stream& file, const SectionData& section, MessageSink& messages,
                                       SoundProgress* progress = nullptr);

// What a WAV track holds, as libsndfile reads its header.
struct TrackFormat {
    int rate = 0;
    int channels = 0;
    int bits = 0;   // per sample as stored (4 for ADPCM); 0 when the coding has none
    QString coding; // "PCM", "float", "A-law", "µ-law", "IMA ADPCM", "MS ADPCM", ...
    int64_t frames = 0;
    int64_t durationMs() const { return rate > 0 ? frames * 1000 / rate : 0; }
};
// nullopt when the track is no WAV file libsndfile can read.
std::optional<TrackFormat> ReadTrackFormat(const TrackHead& track);
// "PCM 16-bit, 22050 Hz, mono, 0:08.000"
QString TrackFormatText(const TrackFormat& format);

QString PictureModeName(int32_t mode);
QString SoundModeName(int32_t mode);

} // namespace cli

// The commands; each gets the arguments after its name.
int RunInfo(const QStringList& args);
int RunFrame(const QStringList& args);
int RunVerify(const QStringList& args);
int RunSound(const QStringList& args);
int RunPack(const QStringList& args);
int RunRepair(const QStringList& args);
int RunExport(const QStringList& args);
