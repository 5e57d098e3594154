// SPDX-License-Identifier: GPL-3.0-or-later
#include "Cli.h"
#include "Writing.h"

#include "export/Export.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <sched.h>
#include <thread>
#include <unistd.h>

namespace {

// The limits and defaults quoted in this text are checked or set again by hand in ReadOptions()
// and RunBatch(): 0 to 51 or 63 for --crf, 0 to 13 for the SVT-AV1 preset, half the cores for
// --jobs, {name}.mp4 for the template. Nothing ties the two together, so a change to one of these
// values has to be made in both places.
constexpr char kHelp[] = "Usage: selfplay-tool export FILE -o OUT.mp4|OUT.mkv|OUT.mov [options]\n"
                         "       selfplay-tool export FILE -o 'frames/%06d.png' [--section S] [--from A]\n"
                         "                            [--to B] [--scale F] [--no-cursor] [--no-overlays]\n"
                         "       selfplay-tool export FILE -o OUT.html [--section S] [--from A] [--to B] [-y]\n"
                         "       selfplay-tool export FILE|FOLDER ... [-o TEMPLATE] [--output-dir DIR] [--jobs N]\n"
                         "                            [--skip-existing] [--progress bar|plain|none] [options]\n"
                         "\n"
                         "Turns a recording into an ordinary video, showing what the player shows:\n"
                         "each recorded frame from frame x interval ms on, with caption, time label\n"
                         "(when the section shows it), click rings and the mouse cursor. Each video\n"
                         "picture shows the moment half-way through its time on screen, so that a\n"
                         "change of picture comes within half a picture of its sound.\n"
                         "\n"
                         "  OUT.mp4   H.264 picture (libx264, when this FFmpeg has it, else its first\n"
                         "  OUT.mkv   H.264 encoder) at a constant frame rate, and AAC sound (FFmpeg's\n"
                         "  OUT.mov   own encoder, 48 kHz), in an MP4, Matroska or QuickTime file by\n"
                         "            the name's extension, at --quality good unless told (below); a\n"
                         "            picture that repeats the one before costs a few bytes and shows\n"
                         "            it exactly.\n"
                         "            Sections follow one another; a section without sound\n"
                         "            is silent, so the sound stays in step; without any sound there is\n"
                         "            no sound stream. A mono track beside a stereo one is heard on\n"
                         "            both sides at its own level. The title is the first caption\n"
                         "            (else the file's name); several sections become chapters under\n"
                         "            their names. A track longer than its section's\n"
                         "            pictures is cut at the last picture, a shorter one followed by\n"
                         "            silence: the export says so, with both lengths. Odd picture\n"
                         "            sizes are padded to even by repeating the last column or row\n"
                         "            (scaled pictures take the nearest even size); sections of\n"
                         "            different sizes are centred on the largest, on their window\n"
                         "            colour. The cursor glides between its recorded positions in the\n"
                         "            player's own steps (one per frame interval / (interval / 40) ms,\n"
                         "            about 40 ms), holds for the first half of a frame with a click,\n"
                         "            and is not drawn at a frame recorded without a position.\n"
                         "  PATTERN   a PNG image per recorded frame, as the frame is first shown (no\n"
                         "            glide), numbered from 0 with one %d or %0Nd in the file name;\n"
                         "            the folder is made when missing. The images are encoded on\n"
                         "            every core.\n"
                         "  OUT.html  a self-playing page: the browser player and the whole recording\n"
                         "            in one HTML file that plays when opened in a browser, from disk\n"
                         "            or a web server, on any system, with nothing installed. It is\n"
                         "            the recording's size x 4/3 plus the player (about 1.4 MB); it\n"
                         "            runs no code of the recording's and carries a policy that lets\n"
                         "            it run only its own scripts, worker and WebAssembly. With\n"
                         "            --section, --from or --to the page still holds the whole\n"
                         "            recording: it starts with that part and stops where the video\n"
                         "            of the part ends; the other sections can be chosen in the page.\n"
                         "            #paused at the end of its address opens it paused.\n"
                         "\n"
                         "Options:\n"
                         "  --section S     only section S (from 0); default every section in order\n"
                         "  --from A        start at A: a recorded frame number, or a time into the\n"
                         "                  section as [H:]M:SS[.mmm] or SECONDS s (1:30, 90s, 2.5s);\n"
                         "                  needs --section with several sections\n"
                         "  --to B          end at B: the last recorded frame (included), or a time\n"
                         "                  (the frames that start before it)\n"
                         "  --fps R         frames per second of the video, 1 to 240, whole (25),\n"
                         "                  decimal (29.97) or a fraction (30000/1001); default 25;\n"
                         "                  not for a PNG sequence, which has an image per recorded frame\n"
                         "  --quality Q     fast, good (default) or small; measured on a minute of\n"
                         "                  1080p screen content (bench/README.md), two cores:\n"
                         "                  fast   libx264 ultrafast, quantiser 16: 9-10 MB, about\n"
                         "                         5 CPU s (some 18 x real time)\n"
                         "                  good   faster, rate factor 16, no B-frames: 2.7-4.3 MB\n"
                         "                         (the size of x264 medium at rate factor 18 from\n"
                         "                         the same frames, at a higher SSIM), 12-26 CPU s\n"
                         "                         (some 4-8 x real time)\n"
                         "                  small  veryslow, rate factor 20, no B-frames: 2.4-3.6 MB,\n"
                         "                         about 45 CPU s (some 2 x real time)\n"
                         "  --chroma 444    colour at full resolution (H.264 High 4:4:4): coloured\n"
                         "                  text and 1-pixel coloured lines keep their colour (U and\n"
                         "                  V at 52 dB instead of 30 on such content) for 5-11 % more\n"
                         "                  bytes. Plays from a file in Chromium, Firefox and\n"
                         "                  FFmpeg; not streamed to Firefox (Media Source), and\n"
                         "                  phones' decoders often lack it: keep 4:2:0 for upload\n"
                         "  --lossless      every plane coded without loss: quantiser 0 in 4:4:4, at\n"
                         "                  least the veryfast preset; the pictures are exactly the\n"
                         "                  recording's in BT.709 video-range YUV (8-bit YUV itself\n"
                         "                  rounds some colours by a step). 0.9 x the size of\n"
                         "                  x264's own lossless 4:4:4, 1.1-1.5 x good's; plays where\n"
                         "                  --chroma 444 does\n"
                         "  -c, --codec C   h264 (default) or av1: SVT-AV1 (FFmpeg's libsvtav1), its\n"
                         "                  screen-content tools on, preset 8, rate factor 30: about\n"
                         "                  3 x smaller than good at a higher PSNR and SSIM, 8 x its\n"
                         "                  CPU time (about real time on two cores, slower at 25\n"
                         "                  pictures/s); for libraries kept on disk; 4:2:0 only\n"
                         "  --crf N         the constant rate factor, 0 to 51 (SVT-AV1: 0 to 63),\n"
                         "                  instead of the quality's\n"
                         "  --qp N          libx264's constant quantiser, 0 to 51, instead of the\n"
                         "                  quality's (0 with 4:2:0 is lossless in luma only: use\n"
                         "                  --lossless)\n"
                         "  --preset NAME   libx264's preset, ultrafast to veryslow or placebo, with\n"
                         "                  its own settings (B-frames included) instead of the\n"
                         "                  quality's; with -c av1 SVT-AV1's 0 (slowest) to 13\n"
                         "  --scale F       picture size factor above 0 up to 1 (default 1)\n"
                         "  --no-cursor     leave the mouse cursor out\n"
                         "  --no-overlays   leave caption, time label and click rings out\n"
                         "  -y, --overwrite replace an existing OUT.mp4 (or images of the sequence);\n"
                         "                  without it they are refused, and the recording itself always\n"
                         "\n"
                         "Batches: several recordings, or folders of them (their *.selfplay and *.exe\n"
                         "files), are exported one by one with the same options, a few at a time:\n"
                         "  -o TEMPLATE     the output's name: {name} is the recording's file name\n"
                         "                  without its extension, {section} a section number (one\n"
                         "                  output per section then); default {name}.mp4. Folders it\n"
                         "                  names are made\n"
                         "  --output-dir DIR  where relative names go (made when missing); default\n"
                         "                  each recording's own folder\n"
                         "  --jobs N        exports at a time; default half the cores this process\n"
                         "                  may use (an export keeps about two busy), each encoder\n"
                         "                  given cores / N threads\n"
                         "  --skip-existing leave a recording whose output exists alone (a rerun of an\n"
                         "                  interrupted batch carries on where it stopped)\n"
                         "  --progress P    bar: one line (done/all, the recording, %, time left) on a\n"
                         "                  terminal, the default there; plain: a line for each\n"
                         "                  export done; none: nothing (the default off a terminal)\n"
                         "A failed export does not stop the others; at the end one line sums up what\n"
                         "was written, skipped and failed, and every failure is listed with its\n"
                         "reason; the exit code is then 1. Each output is written as a single export\n"
                         "writes it: a stopped batch leaves no half video under a real name.\n"
                         "\n"
                         "The output appears under its name only when it is complete (it is written\n"
                         "under a hidden name beside it); an export stopped by SIGINT, SIGTERM or\n"
                         "SIGHUP leaves nothing and ends by that signal. A line on stderr sums up\n"
                         "what was written.\n"
                         "\n"
                         "Examples:\n"
                         "  selfplay-tool export lesson.exe -o lesson.mp4\n"
                         "  selfplay-tool export lesson.exe --section 1 --from 1:30 --to 2:00 -o part.mkv\n"
                         "  selfplay-tool export lesson.exe --quality small -o small.mp4\n"
                         "  selfplay-tool export lesson.exe --chroma 444 -o colour.mkv\n"
                         "  selfplay-tool export lesson.exe -c av1 -o library.mkv\n"
                         "  selfplay-tool export lesson.exe -o 'frames/%06d.png'\n"
                         "  selfplay-tool export lesson.exe -o lesson.html\n"
                         "  selfplay-tool export lessons/ --output-dir videos --skip-existing\n"
                         "  selfplay-tool export a.exe b.exe -o '{name}-{section}.mkv' --jobs 2\n"
                         "  selfplay-tool export lesson.exe --section 1 --from 1:30 --to 2:00 -o part.html\n"
                         "\n"
                         "Exit codes: 0 ok, 1 the recording has a fault or the output cannot be\n"
                         "written (the reason goes to stderr; faults that playback survives are\n"
                         "printed and the output is still written), 2 usage (also a section or\n"
                         "frame the recording does not have, and an output that is refused).\n";

// The flag says whether the option is followed by a value. A short and a long spelling are two
// separate entries with no link between them, so the code that reads such an option has to ask for
// both. For -o and --output, and for -c and --codec, the short one wins when both are given.
constexpr cli::OptionSpec kOptions[] = {
    {"-o", true},
    {"--output", true},
    {"--section", true},
    {"--from", true},
    {"--to", true},
    {"--fps", true},
    {"--scale", true},
    {"--no-cursor", false},
    {"--no-overlays", false},
    {"--crf", true},
    {"--qp", true},
    {"--preset", true},
    cli::kOverwriteOption,
    cli::kOverwriteLongOption,
    {"--quality", true},
    {"--chroma", true},
    {"--lossless", false},
    {"-c", true},
    {"--codec", true},
    {"--output-dir", true},
    {"--jobs", true},
    {"--progress", true},
    {"--skip-existing", false},
};

// The export's progress on the terminal bar.
class BarProgress final : public ExportProgress {
public:
    // The bar starts with a total of 1 as a placeholder, until the export calls setTotal() with
    // the real number.
    BarProgress() : bar_(QStringLiteral("exporting"), 1) {}
    void setTotal(int64_t total) override
    {
        total_ = total;
        bar_.setTotal(total);
    }
    // The count is kept beside the bar because RunExport() reads it through done() after the
    // export, for the number of pictures or images in its summary line.
    void setDone(int64_t done) override
    {
        done_ = done;
        bar_.set(done);
    }
    int64_t done() const { return done_; }
    // With a single export a note can go to stderr at once. JobProgress stores its notes instead,
    // because several jobs run side by side there.
    void note(const QString& text) override
    {
        cli::PrintLine(stderr, QStringLiteral("selfplay-tool export: %1").arg(text));
    }

private:
    cli::ProgressBar bar_;
    int64_t total_ = 1;
    int64_t done_ = 0;
};

// A time as [H:]M:SS[.mmm] or SECONDS[.mmm]s, in ms; nullopt when text is none.
std::optional<int64_t> ToTime(const QString& text)
{
    static const QRegularExpression clock(QStringLiteral(R"(^(?:(\d+):)?(\d+):(\d\d)(?:\.(\d{1,3}))?$)"));
    static const QRegularExpression seconds(QStringLiteral(R"(^(\d+)(?:\.(\d{1,3}))?s$)"));
    const QString t = text.trimmed();
    // The fraction is padded on the right, since its digits are decimal places and not a count of
    // milliseconds: "5" becomes "500" and "05" becomes "050". An absent fraction counts as 0.
    const auto millis = [](const QString& fraction) {
        return fraction.isEmpty() ? 0 : fraction.leftJustified(3, QLatin1Char('0')).toLongLong();
    };
    if (const auto m = clock.match(t); m.hasMatch()) {
        const int64_t h = m.captured(1).isEmpty() ? 0 : m.captured(1).toLongLong();
        const int64_t min = m.captured(2).toLongLong();
        const int64_t sec = m.captured(3).toLongLong();
        // Minutes may pass 59 only when no hours are given: 90:00 is 5,400,000 ms, while 1:90:00
        // is refused. The limits on the minutes' digits and on the hours keep the product below
        // well inside 64 bits.
        if (m.captured(2).size() > 6 || sec > 59 || (!m.captured(1).isEmpty() && min > 59) || h > 100000)
            return std::nullopt;
        // For example 1:30.5 has no hours, so it gives ((0 * 60 + 1) * 60 + 30) * 1000 + 500 =
        // 90,500 ms.
        return ((h * 60 + min) * 60 + sec) * 1000 + millis(m.captured(4));
    }
    // The trailing s is required, because a bare number means a frame to RangeOption(). At most
    // nine digits are taken, so that the multiplication by 1000 cannot overflow.
    if (const auto m = seconds.match(t); m.hasMatch() && m.captured(1).size() <= 9)
        return m.captured(1).toLongLong() * 1000 + millis(m.captured(2));
    return std::nullopt;
}

// --from / --to: a frame number or a time; false after a usage error.
bool RangeOption(const cli::ParsedArgs& args, const char* name, std::optional<int32_t>& frame,
                 std::optional<int64_t>& ms, int& exitCode)
{
    // An absent option is no error: frame and ms both stay unset and the result is true. At most
    // one of the two is set on return, which ReadOptions() relies on when it compares the ends of
    // the range.
    const auto text = args.value(name);
    if (!text)
        return true;
    // The frame number is tried first, so 90 is frame 90 and 90s is a time of 90 seconds. The
    // upper bound makes the cast to 32 bits lossless.
    if (const auto n = cli::ToInt(*text, 0, INT32_MAX)) {
        frame = static_cast<int32_t>(*n);
        return true;
    }
    if ((ms = ToTime(*text)))
        return true;
    exitCode = cli::UsageError("export", QStringLiteral("%1 wants a frame number from 0 or a time such as 1:30, "
                                                        "1:30.500 or 90s, not \"%2\"")
                                             .arg(QLatin1String(name), *text));
    return false;
}

// "25", "29.97" or "30000/1001".
std::optional<FrameRate> ToFrameRate(const QString& text)
{
    // The digit limits in both patterns keep every number within an int: at most 999999 on either
    // side of a fraction, and at most 999999 once a decimal's two parts are joined.
    static const QRegularExpression fraction(QStringLiteral(R"(^(\d{1,6})/(\d{1,6})$)"));
    static const QRegularExpression decimal(QStringLiteral(R"(^(\d{1,3})(?:\.(\d{1,3}))?$)"));
    const QString t = text.trimmed();
    FrameRate rate;
    if (const auto m = fraction.match(t); m.hasMatch()) {
        rate = {m.captured(1).toInt(), m.captured(2).toInt()};
    } else if (const auto d = decimal.match(t); d.hasMatch()) {
        const QString digits = d.captured(2);
        int den = 1;
        for (qsizetype i = 0; i < digits.size(); ++i)
            den *= 10;
        // The decimal is kept as an exact fraction instead of a floating-point number, by joining
        // its digits over a power of ten: 29.97 becomes 2997/100, and 25 becomes 25/1. Note that
        // 29.97 is therefore not the same rate as 30000/1001.
        rate = {(d.captured(1) + digits).toInt(), den};
    } else {
        return std::nullopt;
    }
    // The patterns only check the form. Both ways of writing a rate pass through this one check of
    // the value, so 0/5 or 999 is judged here.
    if (!ValidFrameRate(rate))
        return std::nullopt;
    return rate;
}

// Reads the options into o; kOk, or the exit code of a usage error.
// A batch (several recordings, a folder, a name template or any batch
// option) names its outputs by the template: kBatchName stands for the
// names it gives while the options are checked.
constexpr char kDefaultTemplate[] = "{name}.mp4";
// It stands in for {name} only while ReadOptions() looks at the form of the output. RunBatch()
// fills the template again with the real names.
const QString kBatchName = QStringLiteral("name");

// Without a section number {section} stays in the text as it is. RunBatch() meets that case when a
// recording cannot be opened to count its sections.
QString Substitute(QString text, const QString& name, std::optional<int> section)
{
    text.replace(QLatin1String("{name}"), name);
    if (section)
        text.replace(QLatin1String("{section}"), QString::number(*section));
    return text;
}

// The order of the checks matters. The kind of output is settled first, because --fps, --chroma,
// --lossless and -c depend on it, and the codec comes before --crf, --qp and --preset, because it
// decides which values they may have. The first problem found ends the reading, so o may be half
// filled whenever the result is not kOk.
int ReadOptions(const cli::ParsedArgs& args, ExportOptions& o, bool batch)
{
    // A single export needs exactly one recording. A batch takes any number from one up, and the
    // next check covers an empty list.
    if (!batch && args.positionals.size() != 1)
        return cli::UsageError("export", QStringLiteral("give one recording file"));
    if (args.positionals.empty())
        return cli::UsageError("export", QStringLiteral("give the recordings (files or folders) to export"));
    // In a batch this is only the first recording or folder given. RunJob() puts each job's own
    // input and output in place before it exports.
    o.input = args.positionals[0];
    auto output = args.value("-o") ? args.value("-o") : args.value("--output");
    if (batch && !output)
        output = QString::fromLatin1(kDefaultTemplate);
    if (!output || output->isEmpty())
        return cli::UsageError("export", QStringLiteral("give the output with -o OUT.mp4 or -o 'frames/%06d.png'"));
    // The placeholders are filled with sample values so that the name can be judged once, before
    // any recording is touched: {name}-{section}.mkv is checked as name-0.mkv.
    o.output = batch ? Substitute(*output, kBatchName, 0) : *output;
    const auto kind = ExportKindOf(o.output);
    if (!kind)
        return cli::UsageError("export", QStringLiteral("the output is a .mp4, .mkv or .mov file, a PNG pattern "
                                                        "such as frames/%06d.png or a .html page, not \"") +
                                             o.output + QStringLiteral("\""));
    if (*kind == ExportKind::PngSequence)
        if (const QString why = CheckPngPattern(o.output); !why.isEmpty())
            return cli::UsageError("export", why);
    int exitCode = cli::kOk;
    if (args.has("--section")) {
        // SectionOption() sets exitCode when it yields no section, and that code is passed on.
        // Without --section, o.section stays unset.
        const auto section = cli::SectionOption(args, "export", exitCode);
        if (!section)
            return exitCode;
        o.section = *section;
    }
    if (!RangeOption(args, "--from", o.from, o.fromMs, exitCode) || !RangeOption(args, "--to", o.to, o.toMs, exitCode))
        return exitCode;
    // Equal frame numbers are allowed, because the last frame is included: --from 5 --to 5 is one
    // frame. For times, further down, equal ends are refused, because only frames that start
    // before the end count and none would be left.
    if (o.from && o.to && *o.from > *o.to)
        return cli::UsageError("export", QStringLiteral("--from %1 lies after --to %2").arg(*o.from).arg(*o.to));
    if (*kind == ExportKind::PngSequence && args.has("--fps"))
        return cli::UsageError("export", QStringLiteral("--fps is the rate of a video; a PNG sequence has one image "
                                                        "per recorded frame"));
    if (o.fromMs && o.toMs && *o.fromMs >= *o.toMs)
        return cli::UsageError("export", QStringLiteral("--from %1 is not before --to %2")
                                             .arg(cli::DurationText(*o.fromMs), cli::DurationText(*o.toMs)));
    // A frame number and a time cannot be compared here, as that would take the recording's own
    // timing, so a mixed range is refused before the recording is opened.
    if ((o.from && o.toMs) || (o.fromMs && o.to))
        return cli::UsageError("export", QStringLiteral("give --from and --to both as frames or both as times"));
    if (const auto text = args.value("--fps")) {
        const auto fps = ToFrameRate(*text);
        if (!fps)
            return cli::UsageError("export", QStringLiteral("--fps wants 1 to 240 frames per second (25, 29.97 or "
                                                            "30000/1001), not \"%1\"")
                                                 .arg(*text));
        o.fps = *fps;
    }
    if (const auto text = args.value("--quality")) {
        static const std::pair<const char*, VideoQualityProfile> kProfiles[] = {{"fast", VideoQualityProfile::Fast},
                                                                                {"good", VideoQualityProfile::Good},
                                                                                {"small", VideoQualityProfile::Small}};
        const auto* it = std::find_if(std::begin(kProfiles), std::end(kProfiles),
                                      [&](const auto& p) { return *text == QLatin1String(p.first); });
        if (it == std::end(kProfiles))
            return cli::UsageError("export",
                                   QStringLiteral("--quality wants fast, good or small, not \"%1\"").arg(*text));
        o.quality.profile = it->second;
    }
    if (const auto text = args.value("--chroma")) {
        if (*text != QLatin1String("420") && *text != QLatin1String("444"))
            return cli::UsageError("export", QStringLiteral("--chroma wants 420 or 444, not \"%1\"").arg(*text));
        o.quality.chroma444 = *text == QLatin1String("444");
    }
    // From here to the end of the codec checks the values are first stored and then tested
    // together, since most of the rules are about combinations and not about a single option.
    o.quality.lossless = args.has("--lossless");
    if (const auto text = args.value("-c") ? args.value("-c") : args.value("--codec")) {
        // Only av1 changes the setting. h264 is accepted and leaves the codec at its default, and
        // any other name is refused.
        if (*text == QLatin1String("av1"))
            o.quality.codec = VideoCodecKind::Av1;
        else if (*text != QLatin1String("h264"))
            return cli::UsageError("export", QStringLiteral("-c wants h264 or av1, not \"%1\"").arg(*text));
    }
    const bool av1 = o.quality.codec == VideoCodecKind::Av1;
    // The encoder is looked for now, so that its absence ends the command with a plain usage error
    // before any export starts, and in a batch just once instead of once per recording.
    if (av1 && !HasAv1Encoder())
        return cli::UsageError("export", QStringLiteral("-c av1 needs FFmpeg's SVT-AV1 encoder (libsvtav1), which "
                                                        "this FFmpeg lacks"));
    if (av1 && (o.quality.chroma444 || o.quality.lossless))
        return cli::UsageError("export", QStringLiteral("SVT-AV1 writes 4:2:0 colour only: no --chroma 444 or "
                                                        "--lossless with -c av1"));
    if (av1 && args.has("--qp"))
        return cli::UsageError("export", QStringLiteral("with -c av1 give --crf (0 to 63), not --qp"));
    // --chroma is refused beside --lossless whatever its value, even 444, which lossless uses
    // anyway. The test is for the option's presence, not for a conflict in its value.
    if (o.quality.lossless && (args.has("--crf") || args.has("--qp") || args.has("--chroma")))
        return cli::UsageError("export", QStringLiteral("--lossless is quantiser 0 in 4:4:4: no --crf, --qp or "
                                                        "--chroma beside it"));
    // The test is on the resulting settings, not on the options given, so --chroma 420 and -c h264
    // pass for a page or PNG images: they ask for nothing beyond the default.
    if ((o.quality.chroma444 || o.quality.lossless || av1) && *kind != ExportKind::Video)
        return cli::UsageError("export", QStringLiteral("--chroma, --lossless and -c are for a video"));
    if (args.has("--crf") && args.has("--qp"))
        return cli::UsageError("export", QStringLiteral("give --crf or --qp, not both"));
    for (const char* name : {"--crf", "--qp"})
        if (const auto text = args.value(name)) {
            // The limit of 63 can only apply to --crf, as --qp with av1 was refused above. With
            // H.264 both options end at 51.
            const int most = av1 && std::strcmp(name, "--crf") == 0 ? 63 : 51;
            const auto n = cli::ToInt(*text, 0, most);
            if (!n)
                return cli::UsageError(
                    "export",
                    QStringLiteral("%1 wants 0 to %2, not \"%3\"").arg(QLatin1String(name)).arg(most).arg(*text));
            (std::strcmp(name, "--crf") == 0 ? o.quality.crf : o.quality.qp) = static_cast<int>(*n);
        }
    // The variable text stays in scope in the else branch, so the option is read once and the
    // codec picks the rule: a number from 0 to 13 for SVT-AV1, one of the names in kVideoPresets
    // otherwise. Both kinds are stored as the text given.
    if (const auto text = args.value("--preset"); text && av1) {
        const auto n = cli::ToInt(*text, 0, 13);
        if (!n)
            return cli::UsageError("export", QStringLiteral("with -c av1 --preset wants SVT-AV1's 0 (slowest) to 13, "
                                                            "not \"%1\"")
                                                 .arg(*text));
        o.quality.preset = *text;
    } else if (text) {
        if (std::find(std::begin(kVideoPresets), std::end(kVideoPresets), text->toStdString()) ==
            std::end(kVideoPresets))
            return cli::UsageError("export", QStringLiteral("--preset wants one of ultrafast, superfast, veryfast, "
                                                            "faster, fast, medium, slow, slower, veryslow, placebo; "
                                                            "not \"%1\"")
                                                 .arg(*text));
        o.quality.preset = *text;
    }
    if (const auto text = args.value("--scale")) {
        bool ok = false;
        const double scale = text->trimmed().toDouble(&ok);
        if (!ok || !(scale > 0.0 && scale <= 1.0))
            return cli::UsageError("export",
                                   QStringLiteral("--scale wants a factor above 0 up to 1, not \"%1\"").arg(*text));
        o.scale = scale;
    }
    o.cursor = !args.has("--no-cursor");
    o.overlays = !args.has("--no-overlays");
    o.overwrite = cli::OverwriteOption(args);
    return cli::kOk;
}

// ---------------------------------------------------------------------------
// Batches: several exports, each one the same self-contained export as a
// single one, run by a few workers at a time.

struct Job {
    QString input;
    // The full destination, with the template filled in and the folder already put in front.
    QString output;
    std::optional<int> section; // one job per section when the template names {section}
    QString label;              // the input's name, and its section
    // Skipped is set before any worker starts. A worker moves a job from Waiting to Running and
    // then to Done or Failed, under JobProgress::mutex_. Jobs still Waiting at the end are those a
    // stop signal kept from starting.
    enum class State { Waiting, Skipped, Running, Done, Failed } state = State::Waiting;
    QString error;
    QStringList messages; // faults that playback survives, notes, in the order given
    int faults = 0;
    // The two counters are atomic so that an export can report each step without taking the lock.
    // The other results of a running job are shared under JobProgress::mutex_. The atomics also
    // make a Job impossible to copy or move, which is why RunBatch() builds its jobs in place in a
    // deque.
    std::atomic<int64_t> total{0};
    std::atomic<int64_t> done{0};
};

// Takes one job's progress on a worker thread and leaves it in the Job, where the main loop of
// RunBatch() picks it up. It prints nothing itself, so that only the main thread writes about the
// jobs.
class JobProgress final : public ExportProgress {
public:
    explicit JobProgress(Job& job) : job_(job) {}
    void setTotal(int64_t total) override { job_.total = total; }
    void setDone(int64_t done) override { job_.done = done; }
    void note(const QString& text) override
    {
        const std::lock_guard lock(mutex_);
        job_.messages << text;
    }
    // One lock serves every job, because the main thread looks through all of them in one pass.
    // note() takes it in the middle of an export, so a thread must not hold it while calling
    // ExportRecording(): the mutex is not recursive and the thread would wait for itself.
    static std::mutex mutex_; // the jobs' results, for the main thread

private:
    Job& job_;
};
std::mutex JobProgress::mutex_;

// Used when a recording is opened only to count its sections. What is wrong with it is told by the
// export that follows, so printing here would repeat it.
class QuietMessages final : public MessageSink {
public:
    void showMessage(const std::string&) override {}
};

// The CPUs this process may run on (a taskset counts).
int UsableCores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    // The call can fail, for instance on a machine with more CPUs than cpu_set_t has room for. The
    // library's own count is used then; it may be 0 when unknown, hence the lower bound of 1,
    // which also keeps the divisions in RunBatch() meaningful.
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return std::max(1, CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

bool IsRecordingName(const QString& name)
{
    return name.endsWith(QLatin1String(".selfplay"), Qt::CaseInsensitive) ||
           name.endsWith(QLatin1String(".exe"), Qt::CaseInsensitive);
}

// Runs one export on a worker thread. The options come by value, because each job changes the
// input, output and section in its own copy while other workers use theirs. The messages are
// collected in memory during the export and handed to the job at the end, together with its state.
void RunJob(Job& job, ExportOptions options, const std::atomic<bool>* stop)
{
    // A template may name folders: they are made.
    QDir().mkpath(QFileInfo(job.output).path());
    options.input = job.input;
    options.output = job.output;
    if (job.section)
        options.section = job.section;
    // The messages are printed in the tool's own form, after the job.
    char* text = nullptr;
    std::size_t size = 0;
    // open_memstream() gives a FILE that grows a buffer in memory, so ToolMessages can write as it
    // would to stderr. If it fails, the messages go straight to stderr and text stays null, which
    // the code below takes as nothing to collect.
    std::FILE* memory = open_memstream(&text, &size);
    QString error;
    ExportStatus status = ExportStatus::OutputFault;
    int faults = 0;
    {
        // The inner block ends the life of messages, which writes to the stream, before the stream
        // is closed. The number of faults has to be taken out while it still exists.
        cli::ToolMessages messages(memory ? memory : stderr);
        JobProgress progress(job);
        status = ExportRecording(options, messages, error, &progress, stop);
        faults = messages.count();
    }
    // text and size are only valid after a flush or close of the stream, so this must come before
    // they are read. Closing does not release the buffer; that is left to free() below.
    if (memory)
        std::fclose(memory);
    // Everything the main thread reads about a finished job is written under this one lock, so it
    // cannot see Done or Failed while messages, faults or error are still missing.
    const std::lock_guard lock(JobProgress::mutex_);
    if (text) {
        // These lines follow the notes that JobProgress added while the export ran. The text ends
        // in a line break, so the split yields an empty last piece, which is dropped.
        for (const QString& line : QString::fromUtf8(text, static_cast<qsizetype>(size)).split(QLatin1Char('\n')))
            if (!line.isEmpty())
                job.messages << line;
        std::free(text);
    }
    job.faults = faults;
    // RunBatch() compares with this exact word to keep jobs cut short by a signal out of its
    // failure list, so the text has to stay the same in all three places.
    job.error = status == ExportStatus::Interrupted ? QStringLiteral("interrupted") : error;
    // Any status but Ok is a failure, BadRequest included: what a single export reports as a usage
    // error counts here as one failed job, and the batch carries on.
    job.state = status == ExportStatus::Ok ? Job::State::Done : Job::State::Failed;
}

// Rounds up at both steps, so that it does not promise too little: 0.2 gives 1 s, and 61 gives (61
// + 59) / 60 = 2 min. From 60 seconds on, only minutes are shown.
QString TimeLeft(double seconds)
{
    const auto s = static_cast<int64_t>(seconds + 0.999);
    return s >= 60 ? QStringLiteral("%1 min left").arg((s + 59) / 60) : QStringLiteral("%1 s left").arg(s);
}

// Works in stages: check the options, gather the recordings, turn them into jobs, refuse clashing
// outputs, mark those to skip, run the rest on worker threads while this thread reports, and sum
// up. All usage errors are found before the first export starts, so they cannot leave a batch half
// done.
int RunBatch(const cli::ParsedArgs& args)
{
    ExportOptions options;
    if (const int code = ReadOptions(args, options, true); code != cli::kOk)
        return code;
    // The template is read again from the arguments, because ReadOptions() has stored it in
    // options.output with the sample name already filled in.
    const QString pattern = args.value("-o")         ? *args.value("-o")
                            : args.value("--output") ? *args.value("--output")
                                                     : QString::fromLatin1(kDefaultTemplate);
    const bool perSection = pattern.contains(QLatin1String("{section}"));
    const bool skipExisting = args.has("--skip-existing");
    if (skipExisting && options.overwrite)
        return cli::UsageError("export", QStringLiteral("give -y or --skip-existing, not both"));
    // Each job sets its own section from the template, so a section chosen for all of them would
    // have no place.
    if (perSection && options.section)
        return cli::UsageError("export", QStringLiteral("{section} names one output per section: no --section"));
    const auto outputDir = args.value("--output-dir");
    if (outputDir && !QDir().mkpath(*outputDir)) {
        cli::PrintLine(stderr, QStringLiteral("selfplay-tool export: cannot make the folder %1").arg(*outputDir));
        return cli::kFaulty;
    }
    // On 8 usable cores this gives 4 jobs. On a single core the division gives 0, which is raised
    // to 1.
    int jobCount = std::max(1, UsableCores() / 2);
    if (const auto text = args.value("--jobs")) {
        const auto n = cli::ToInt(*text, 1, 256);
        if (!n)
            return cli::UsageError("export", QStringLiteral("--jobs wants 1 to 256, not \"%1\"").arg(*text));
        jobCount = static_cast<int>(*n);
    }
    // Only the default depends on the terminal. An explicit --progress bar is followed even when
    // stderr goes to a file.
    enum class Shown { Bar, Plain, None } shown = isatty(STDERR_FILENO) ? Shown::Bar : Shown::None;
    if (const auto text = args.value("--progress")) {
        if (*text == QLatin1String("plain"))
            shown = Shown::Plain;
        else if (*text == QLatin1String("none"))
            shown = Shown::None;
        else if (*text == QLatin1String("bar"))
            shown = Shown::Bar;
        else
            return cli::UsageError("export",
                                   QStringLiteral("--progress wants bar, plain or none, not \"%1\"").arg(*text));
    }

    // The recordings: files as given, and those in the folders given
    // (*.selfplay and *.exe, by name).
    QStringList inputs;
    for (const QString& given : args.positionals) {
        const QFileInfo info(given);
        if (info.isDir()) {
            // Only files directly in the folder are taken; its subfolders are not searched. A file
            // named on the command line skips the name test, so a recording with another extension
            // can still be given by itself.
            QStringList names = QDir(given).entryList(QDir::Files, QDir::Name);
            for (const QString& name : names)
                if (IsRecordingName(name))
                    inputs << QDir(given).filePath(name);
        } else {
            inputs << given;
        }
    }
    if (inputs.isEmpty())
        return cli::UsageError(
            "export",
            QStringLiteral("no recordings (*.selfplay, *.exe) in %1").arg(args.positionals.join(QStringLiteral(", "))));
    // A deque, because emplace_back() never moves the elements already there. Jobs cannot be
    // moved, and pointers to them are kept in byOutput and in the queue.
    std::deque<Job> jobs;
    const auto add = [&](const QString& input, std::optional<int> section) {
        Job& job = jobs.emplace_back();
        job.input = input;
        job.section = section;
        // Only the last extension is cut off: unit.1.exe gives unit.1.
        const QString name = QFileInfo(input).completeBaseName();
        const QString relative = Substitute(pattern, name, section);
        const QString dir = outputDir ? *outputDir : QFileInfo(input).path();
        // An absolute template wins over --output-dir. A relative one is placed in that folder, or
        // beside its recording when none was given.
        job.output = QDir::isAbsolutePath(relative) ? relative : QDir(dir).filePath(relative);
        job.label = section ? QStringLiteral("%1 section %2").arg(QFileInfo(input).fileName()).arg(*section)
                            : QFileInfo(input).fileName();
    };
    for (const QString& input : inputs) {
        if (!perSection) {
            add(input, std::nullopt);
            continue;
        }
        cli::Recording recording;
        QuietMessages quiet;
        // The number of sections is only known from the recording itself, so it is opened here
        // once and again by each export.
        if (!cli::OpenRecording(input, recording, quiet)) {
            add(input, std::nullopt); // fails as an export, with its reason
            continue;
        }
        for (int n = 0; n < static_cast<int>(recording.layout.sections.size()); ++n)
            add(input, n);
    }
    // Two jobs writing one file would spoil each other's work.
    std::map<QString, const Job*> byOutput;
    for (const Job& job : jobs) {
        const QString key = QFileInfo(job.output).absoluteFilePath();
        // emplace() leaves an existing entry alone, so the iterator then points to the earlier job
        // and the message can name both.
        if (const auto [it, fresh] = byOutput.emplace(key, &job); !fresh)
            return cli::UsageError("export", QStringLiteral("%1 and %2 would both be written to %3: give a name "
                                                            "template that tells them apart (-o '{name}.mp4')")
                                                 .arg(it->second->label, job.label, job.output));
    }
    int skipped = 0;
    for (Job& job : jobs)
        if (skipExisting && QFileInfo::exists(job.output)) {
            job.state = Job::State::Skipped;
            ++skipped;
        }
    // Side by side, the encoders share the cores: 8 cores and 4 jobs give 2 threads each, and more
    // jobs than cores still give 1. With one job at a time the setting is left as it is.
    if (options.quality.threads == 0 && jobCount > 1)
        options.quality.threads = std::max(1, UsableCores() / jobCount);

    const cli::Summary summary("export");
    const auto started = std::chrono::steady_clock::now();
    std::vector<Job*> queue;
    for (Job& job : jobs)
        if (job.state == Job::State::Waiting)
            queue.push_back(&job);
    const int total = static_cast<int>(jobs.size());
    // Skipped jobs count as finished from the start, because total includes them: with 3 of 10
    // skipped the display begins at 3/10.
    int finished = skipped;
    bool stopped = false;
    {
        // The handler covers just this block: the workers are started and joined, and the flag is
        // read for the last time, while it is in place.
        const cli::SignalStop stopOnSignal;
        const std::atomic<bool>* stop = cli::StopFlag();
        std::atomic<std::size_t> next{0};
        std::vector<std::thread> workers;
        // Counts the workers still alive, which is how the reporting loop knows when to end. With
        // everything skipped it is 0, no thread is started, and the loop runs just once.
        std::atomic<int> running{std::min<int>(jobCount, static_cast<int>(queue.size()))};
        for (int w = 0; w < running.load(); ++w)
            workers.emplace_back([&] {
                // next++ is atomic, so each index goes to exactly one worker, and a free worker
                // takes the next job whatever the others are doing. Once the stop flag is set no
                // new job is begun; the exports under way get the same flag through RunJob().
                for (std::size_t i; (i = next++) < queue.size() && !stop->load();) {
                    {
                        const std::lock_guard lock(JobProgress::mutex_);
                        queue[i]->state = Job::State::Running;
                    }
                    RunJob(*queue[i], options, stop);
                }
                --running;
            });
        cli::ProgressBar bar(QStringLiteral("exporting"), 1000);
        // Belongs to the main thread alone and marks the jobs whose result has been printed, since
        // every pass goes through the whole queue again.
        std::vector<bool> reported(queue.size(), false);
        QString current;
        for (;;) {
            // Read before the jobs are looked at, not after. A worker stores its job's result
            // before it lowers running, so when this sees 0, the pass below finds every result.
            // Testing at the end of the pass could miss a job that finished in between, and its
            // messages would never be printed.
            const bool last = running.load() == 0;
            // Counted in jobs, with a part for each one running: 2 finished of 4 and a third half
            // done make 2.5, which the bar shows as 2.5 * 1000 / 4 = 625 of its 1000 steps.
            double fraction = finished;
            {
                const std::lock_guard lock(JobProgress::mutex_);
                for (std::size_t i = 0; i < queue.size(); ++i) {
                    Job& job = *queue[i];
                    if (job.state == Job::State::Running) {
                        current = QFileInfo(job.input).completeBaseName();
                        // The total is 0 until the export has announced it. Until then the job
                        // adds nothing, which also avoids a division by zero.
                        if (job.total > 0)
                            fraction += double(job.done) / double(job.total);
                    }
                    if ((job.state != Job::State::Done && job.state != Job::State::Failed) || reported[i])
                        continue;
                    reported[i] = true;
                    ++finished;
                    fraction += 1;
                    if (shown == Shown::Bar)
                        bar.finish();
                    for (const QString& line : job.messages)
                        cli::PrintLine(stderr, QStringLiteral("selfplay-tool export: %1: %2").arg(job.label, line));
                    // A job stopped by a signal gets no line of its own; EndInterrupted() speaks
                    // for all of them at the end.
                    if (job.state == Job::State::Failed && job.error != QLatin1String("interrupted"))
                        cli::PrintLine(stderr,
                                       QStringLiteral("selfplay-tool export: %1: %2").arg(job.label, job.error));
                    if (shown == Shown::Plain) {
                        const double share = fraction / total;
                        const double elapsed =
                            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
                        QString line = QStringLiteral("%1/%2 · %3 · %4 %")
                                           .arg(finished)
                                           .arg(total)
                                           .arg(QFileInfo(job.input).completeBaseName())
                                           .arg(static_cast<int>(share * 100));
                        // Assumes the rest goes at the pace so far: a quarter done after 30 s
                        // gives 30 * 0.75 / 0.25 = 90 s, shown as 2 min left. The last line, at a
                        // share of 1, carries no estimate.
                        if (share > 0 && share < 1)
                            line += QStringLiteral(" · ") + TimeLeft(elapsed * (1 - share) / share);
                        cli::PrintLine(stderr, line);
                    }
                }
            }
            if (shown == Shown::Bar) {
                bar.setLabel(QStringLiteral("%1/%2 · %3").arg(finished).arg(total).arg(current));
                bar.set(static_cast<int64_t>(fraction * 1000 / total));
            }
            if (last)
                break;
            // The pause is outside the locked block, so workers can store their results while this
            // thread sleeps.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        // All workers have left their loops by now, but each thread must still be joined:
        // destroying a std::thread that is joinable ends the program.
        for (std::thread& t : workers)
            t.join();
        bar.finish();
        stopped = stop->load();
    }
    // Holds two kinds of entries: failed exports, and those written in spite of faults. faulty
    // counts the second kind, so the summary can subtract it: 1 failed and 2 written with faults
    // make a list of 3 but "1 failed".
    QStringList failures;
    int written = 0, faulty = 0;
    for (const Job& job : jobs) {
        if (job.state == Job::State::Failed && job.error != QLatin1String("interrupted"))
            failures << QStringLiteral("  %1: %2").arg(job.label, job.error);
        if (job.state == Job::State::Done) {
            ++written;
            if (job.faults > 0) {
                ++faulty;
                failures << QStringLiteral("  %1: written, with %2 (above)")
                                .arg(job.label, cli::Count(job.faults, "fault", "faults"));
            }
        }
    }
    // Comes before the summary, so a stopped batch gives neither the totals nor the list of
    // failures, only how many exports were finished.
    if (stopped)
        return cli::EndInterrupted("export", QStringLiteral("the names of the exports under way (%1 finished before)")
                                                 .arg(cli::Count(written, "video", "videos")));
    summary.print(QStringLiteral("%1 of %2 written, %3 skipped (existing), %4 failed")
                      .arg(written)
                      .arg(total)
                      .arg(skipped)
                      .arg(failures.size() - faulty));
    if (!failures.isEmpty()) {
        cli::PrintLine(
            stderr,
            QStringLiteral("selfplay-tool export: %1:").arg(cli::Count(failures.size(), "failure", "failures")));
        for (const QString& line : failures)
            cli::PrintLine(stderr, line);
    }
    // An output written with faults is in the list too, so it leads to kFaulty just like a failed
    // one, as for a single export.
    return failures.isEmpty() ? cli::kOk : cli::kFaulty;
}

} // namespace

// Decides between a single export and a batch, since the two differ in how they read -o, report
// progress and form the exit code. A single export runs on this thread, prints its messages as
// they come and turns the status into an exit code here; a batch is handed to RunBatch() whole.
int RunExport(const QStringList& argList)
{
    int exitCode = cli::kOk;
    // How many recordings are allowed depends on whether this is a batch, so ReadOptions() checks
    // their number later.
    const auto parsed = cli::ParseCommand(argList, kOptions, "export", kHelp, -1, exitCode);
    if (!parsed)
        return exitCode;
    const cli::ParsedArgs& args = *parsed;
    const auto output = args.value("-o") ? args.value("-o") : args.value("--output");
    // A brace anywhere in the output name is enough to make a batch, even with one recording. The
    // same goes for each batch option and for a folder. One plain file with none of these is a
    // single export and must have -o, as the default template is for batches only.
    bool batch = args.positionals.size() > 1 || (output && output->contains(QLatin1Char('{')));
    for (const char* option : {"--output-dir", "--jobs", "--progress", "--skip-existing"})
        batch = batch || args.has(option);
    for (const QString& given : args.positionals)
        batch = batch || QFileInfo(given).isDir();
    // Without any recording the single path is taken even when batch options are given, and
    // ReadOptions() there reports what is missing.
    if (batch && !args.positionals.isEmpty())
        return RunBatch(args);
    ExportOptions options;
    if (const int code = ReadOptions(args, options, false); code != cli::kOk)
        return code;

    cli::ToolMessages messages;
    QString error;
    ExportStatus status = ExportStatus::Ok;
    const cli::Summary summary("export");
    int64_t written = 0;
    {
        // The block ends the signal handling and the progress bar before anything is printed about
        // the result, so the number of pictures is copied out first.
        const cli::SignalStop stopOnSignal;
        BarProgress progress;
        status = ExportRecording(options, messages, error, &progress, cli::StopFlag());
        written = progress.done();
    }
    switch (status) {
    case ExportStatus::Ok:
        // The length of the video is worked out from the pictures written and the exact rate: 250
        // pictures at 30000/1001 give 250 * 1000 * 1001 / 30000 = 8341 ms. The product starts from
        // a 64-bit count and is divided last, which keeps it exact up to the final rounding down.
        if (ExportKindOf(options.output) == ExportKind::Video)
            summary.print(QStringLiteral("wrote %1: %2 at %3 frames/s (%4), %5")
                              .arg(options.output, cli::Count(written, "picture", "pictures"))
                              .arg(options.fps.value(), 0, 'g', 6)
                              .arg(cli::DurationText(written * 1000 * options.fps.den / options.fps.num),
                                   cli::SizeText(QFileInfo(options.output).size())));
        else if (ExportKindOf(options.output) == ExportKind::Page)
            summary.print(QStringLiteral("wrote %1: a self-playing page of %2 holding the recording (%3)")
                              .arg(options.output, cli::SizeText(QFileInfo(options.output).size()),
                                   cli::SizeText(QFileInfo(options.input).size())));
        else
            summary.print(QStringLiteral("wrote %1 into %2")
                              .arg(cli::Count(written, "image", "images"), QFileInfo(options.output).path()));
        // Faults that did not stop the export still show in the exit code, although the output has
        // been written and summed up.
        return messages.count() == 0 ? cli::kOk : cli::kFaulty;
    case ExportStatus::Interrupted:
        return cli::EndInterrupted("export", options.output);
    // Only the export itself can tell this, once it has opened the recording, yet it ends with the
    // usage exit code like the errors found in ReadOptions().
    case ExportStatus::BadRequest: // the options do not fit this recording, or the output is refused
        return cli::UsageError("export", error);
    case ExportStatus::InputFault:
    case ExportStatus::OutputFault:
        break;
    }
    cli::PrintLine(stderr, QStringLiteral("selfplay-tool export: %1").arg(error));
    return cli::kFaulty;
}
