// SPDX-License-Identifier: GPL-3.0-or-later
#include "Cli.h"
#include "Writing.h"

#include "export/Export.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <algorithm>
#include <cstring>

namespace {

constexpr char kHelp[] = "Usage: selfplay-tool export FILE -o OUT.mp4|OUT.mkv|OUT.mov [options]\n"
                         "       selfplay-tool export FILE -o 'frames/%06d.png' [--section S] [--from A]\n"
                         "                            [--to B] [--scale F] [--no-cursor] [--no-overlays]\n"
                         "       selfplay-tool export FILE -o OUT.html [--section S] [--from A] [--to B] [-y]\n"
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
                         "            both sides at its own level. A track longer than its section's\n"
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
                         "  --quality Q     fast, good (default) or small; measured on 1080p screen\n"
                         "                  content, a minute of it on two cores:\n"
                         "                  fast   libx264 ultrafast, quantiser 16: about 16 MB a minute,\n"
                         "                         50 x real time\n"
                         "                  good   faster, rate factor 16, no B-frames: 3.6-5.8 MB a\n"
                         "                         minute (within 1.15 x of x264 medium at rate factor 18,\n"
                         "                         at an equal or higher SSIM), 5-8 x real time\n"
                         "                  small  veryslow, rate factor 20, no B-frames: about 30 %\n"
                         "                         smaller than good, 2-3 x real time\n"
                         "  --chroma 444    colour at full resolution (H.264 High 4:4:4): thin coloured\n"
                         "                  lines and coloured text keep their colour (U and V about\n"
                         "                  52 dB instead of 30 on such content) for about 10-20 % more\n"
                         "                  bytes. Plays from a file in Chromium, Firefox and FFmpeg's\n"
                         "                  players; not streamed to Firefox (Media Source) nor on most\n"
                         "                  phones and video sites' players: keep 4:2:0 for upload\n"
                         "  --lossless      every plane coded without loss: quantiser 0 in 4:4:4, at\n"
                         "                  least the veryfast preset; the picture is exactly the\n"
                         "                  recording's turned into BT.709 video-range YUV (RGB to\n"
                         "                  8-bit YUV itself rounds). About 1.4-2 x good's size;\n"
                         "                  plays where --chroma 444 does\n"
                         "  -c, --codec C   h264 (default) or av1: SVT-AV1 (FFmpeg's libsvtav1) with its\n"
                         "                  screen-content tools, preset 8, rate factor 30: about 3 x\n"
                         "                  smaller than good at a higher PSNR, 10-20 x slower (slower\n"
                         "                  than real time); for libraries kept on disk, 4:2:0 only\n"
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
                         "  selfplay-tool export lesson.exe --section 1 --from 1:30 --to 2:00 -o part.html\n"
                         "\n"
                         "Exit codes: 0 ok, 1 the recording has a fault or the output cannot be\n"
                         "written (the reason goes to stderr; faults that playback survives are\n"
                         "printed and the output is still written), 2 usage (also a section or\n"
                         "frame the recording does not have, and an output that is refused).\n";

constexpr cli::OptionSpec kOptions[] = {
    {"-o", true},       {"--output", true},    {"--section", true},    {"--from", true},          {"--to", true},
    {"--fps", true},    {"--scale", true},     {"--no-cursor", false}, {"--no-overlays", false},  {"--crf", true},
    {"--qp", true},     {"--preset", true},    cli::kOverwriteOption,  cli::kOverwriteLongOption, {"--quality", true},
    {"--chroma", true}, {"--lossless", false}, {"-c", true},           {"--codec", true},
};

// The export's progress on the terminal bar.
class BarProgress final : public ExportProgress {
public:
    BarProgress() : bar_(QStringLiteral("exporting"), 1) {}
    void setTotal(int64_t total) override
    {
        total_ = total;
        bar_.setTotal(total);
    }
    void setDone(int64_t done) override
    {
        done_ = done;
        bar_.set(done);
    }
    int64_t done() const { return done_; }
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
    const auto millis = [](const QString& fraction) {
        return fraction.isEmpty() ? 0 : fraction.leftJustified(3, QLatin1Char('0')).toLongLong();
    };
    if (const auto m = clock.match(t); m.hasMatch()) {
        const int64_t h = m.captured(1).isEmpty() ? 0 : m.captured(1).toLongLong();
        const int64_t min = m.captured(2).toLongLong();
        const int64_t sec = m.captured(3).toLongLong();
        if (m.captured(2).size() > 6 || sec > 59 || (!m.captured(1).isEmpty() && min > 59) || h > 100000)
            return std::nullopt;
        return ((h * 60 + min) * 60 + sec) * 1000 + millis(m.captured(4));
    }
    if (const auto m = seconds.match(t); m.hasMatch() && m.captured(1).size() <= 9)
        return m.captured(1).toLongLong() * 1000 + millis(m.captured(2));
    return std::nullopt;
}

// --from / --to: a frame number or a time; false after a usage error.
bool RangeOption(const cli::ParsedArgs& args, const char* name, std::optional<int32_t>& frame,
                 std::optional<int64_t>& ms, int& exitCode)
{
    const auto text = args.value(name);
    if (!text)
        return true;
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
        rate = {(d.captured(1) + digits).toInt(), den};
    } else {
        return std::nullopt;
    }
    if (!ValidFrameRate(rate))
        return std::nullopt;
    return rate;
}

// Reads the options into o; kOk, or the exit code of a usage error.
int ReadOptions(const cli::ParsedArgs& args, ExportOptions& o)
{
    if (args.positionals.size() != 1)
        return cli::UsageError("export", QStringLiteral("give one recording file"));
    o.input = args.positionals[0];
    const auto output = args.value("-o") ? args.value("-o") : args.value("--output");
    if (!output || output->isEmpty())
        return cli::UsageError("export", QStringLiteral("give the output with -o OUT.mp4 or -o 'frames/%06d.png'"));
    o.output = *output;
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
        const auto section = cli::SectionOption(args, "export", exitCode);
        if (!section)
            return exitCode;
        o.section = *section;
    }
    if (!RangeOption(args, "--from", o.from, o.fromMs, exitCode) || !RangeOption(args, "--to", o.to, o.toMs, exitCode))
        return exitCode;
    if (o.from && o.to && *o.from > *o.to)
        return cli::UsageError("export", QStringLiteral("--from %1 lies after --to %2").arg(*o.from).arg(*o.to));
    if (*kind == ExportKind::PngSequence && args.has("--fps"))
        return cli::UsageError("export", QStringLiteral("--fps is the rate of a video; a PNG sequence has one image "
                                                        "per recorded frame"));
    if (o.fromMs && o.toMs && *o.fromMs >= *o.toMs)
        return cli::UsageError("export", QStringLiteral("--from %1 is not before --to %2")
                                             .arg(cli::DurationText(*o.fromMs), cli::DurationText(*o.toMs)));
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
    o.quality.lossless = args.has("--lossless");
    if (const auto text = args.value("-c") ? args.value("-c") : args.value("--codec")) {
        if (*text == QLatin1String("av1"))
            o.quality.codec = VideoCodecKind::Av1;
        else if (*text != QLatin1String("h264"))
            return cli::UsageError("export", QStringLiteral("-c wants h264 or av1, not \"%1\"").arg(*text));
    }
    const bool av1 = o.quality.codec == VideoCodecKind::Av1;
    if (av1 && !HasAv1Encoder())
        return cli::UsageError("export", QStringLiteral("-c av1 needs FFmpeg's SVT-AV1 encoder (libsvtav1), which "
                                                        "this FFmpeg lacks"));
    if (av1 && (o.quality.chroma444 || o.quality.lossless))
        return cli::UsageError("export", QStringLiteral("SVT-AV1 writes 4:2:0 colour only: no --chroma 444 or "
                                                        "--lossless with -c av1"));
    if (av1 && args.has("--qp"))
        return cli::UsageError("export", QStringLiteral("with -c av1 give --crf (0 to 63), not --qp"));
    if (o.quality.lossless && (args.has("--crf") || args.has("--qp") || args.has("--chroma")))
        return cli::UsageError("export", QStringLiteral("--lossless is quantiser 0 in 4:4:4: no --crf, --qp or "
                                                        "--chroma beside it"));
    if ((o.quality.chroma444 || o.quality.lossless || av1) && *kind != ExportKind::Video)
        return cli::UsageError("export", QStringLiteral("--chroma, --lossless and -c are for a video"));
    if (args.has("--crf") && args.has("--qp"))
        return cli::UsageError("export", QStringLiteral("give --crf or --qp, not both"));
    for (const char* name : {"--crf", "--qp"})
        if (const auto text = args.value(name)) {
            const int most = av1 && std::strcmp(name, "--crf") == 0 ? 63 : 51;
            const auto n = cli::ToInt(*text, 0, most);
            if (!n)
                return cli::UsageError(
                    "export",
                    QStringLiteral("%1 wants 0 to %2, not \"%3\"").arg(QLatin1String(name)).arg(most).arg(*text));
            (std::strcmp(name, "--crf") == 0 ? o.quality.crf : o.quality.qp) = static_cast<int>(*n);
        }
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

} // namespace

int RunExport(const QStringList& argList)
{
    int exitCode = cli::kOk;
    const auto parsed = cli::ParseCommand(argList, kOptions, "export", kHelp, -1, exitCode);
    if (!parsed)
        return exitCode;
    const cli::ParsedArgs& args = *parsed;
    ExportOptions options;
    if (const int code = ReadOptions(args, options); code != cli::kOk)
        return code;

    cli::ToolMessages messages;
    QString error;
    ExportStatus status = ExportStatus::Ok;
    const cli::Summary summary("export");
    int64_t written = 0;
    {
        const cli::SignalStop stopOnSignal;
        BarProgress progress;
        status = ExportRecording(options, messages, error, &progress, cli::StopFlag());
        written = progress.done();
    }
    switch (status) {
    case ExportStatus::Ok:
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
        return messages.count() == 0 ? cli::kOk : cli::kFaulty;
    case ExportStatus::Interrupted:
        return cli::EndInterrupted("export", options.output);
    case ExportStatus::BadRequest: // the options do not fit this recording, or the output is refused
        return cli::UsageError("export", error);
    case ExportStatus::InputFault:
    case ExportStatus::OutputFault:
        break;
    }
    cli::PrintLine(stderr, QStringLiteral("selfplay-tool export: %1").arg(error));
    return cli::kFaulty;
}
