#include "Cli.h"
#include "Writing.h"

#include "export/Export.h"

#include <QElapsedTimer>

namespace {

constexpr char kHelp[] =
    "Usage: selfplay-tool export FILE -o OUT.mp4 [options]\n"
    "       selfplay-tool export FILE -o 'frames/%06d.png' [options]\n"
    "\n"
    "Turns a recording into an ordinary video, showing what the player shows:\n"
    "each recorded frame from frame x interval ms on, with caption, time label\n"
    "(when the section shows it), click rings and the mouse cursor.\n"
    "\n"
    "  OUT.mp4   H.264 picture (libx264, ultrafast preset, quantiser 16, when\n"
    "            this FFmpeg has it, else its first H.264 encoder) at a constant\n"
    "            frame rate (a picture that repeats the one before is written as\n"
    "            a picture of skipped blocks, at no encoding cost), and\n"
    "            AAC sound (FFmpeg's own encoder, 48 kHz). Sections\n"
    "            follow one another; a section without sound is silent, so the\n"
    "            sound stays in step; without any sound there is no sound stream.\n"
    "            A mono track beside a stereo one is heard on both sides at its\n"
    "            own level. A track longer than its section's pictures is cut at\n"
    "            the last picture, a shorter one followed by silence: the export\n"
    "            says so, with both lengths.\n"
    "            Odd picture sizes are padded to even by repeating the last column\n"
    "            or row (scaled pictures take the nearest even size); sections of\n"
    "            different sizes are centred on the largest, on their window colour.\n"
    "            The cursor glides between its recorded positions in the player's\n"
    "            own steps (one per frame interval / (interval / 40) ms, about\n"
    "            40 ms), holds for the first half of a frame with a click, and is\n"
    "            not drawn at a frame recorded without a position.\n"
    "  PATTERN   a PNG image per recorded frame, as the frame is first shown (no\n"
    "            glide), numbered from 0 with one %d or %0Nd in the file name;\n"
    "            the folder is made when missing.\n"
    "\n"
    "Options:\n"
    "  --section S     only section S (from 0); default every section in order\n"
    "  --from N        first recorded frame (needs --section with several sections)\n"
    "  --to N          last recorded frame, included\n"
    "  --fps N         frames per second of the video, 1 to 240 (default 25);\n"
    "                  not for a PNG sequence, which has an image per recorded frame\n"
    "  --scale F       picture size factor above 0 up to 1 (default 1)\n"
    "  --no-cursor     leave the mouse cursor out\n"
    "  --no-overlays   leave caption, time label and click rings out\n"
    "  -y, --overwrite replace an existing OUT.mp4 (or images of the sequence);\n"
    "                  without it they are refused, and the recording itself always\n"
    "\n"
    "The output appears under its name only when it is complete (it is written\n"
    "under a hidden name beside it); an export stopped by SIGINT, SIGTERM or\n"
    "SIGHUP leaves nothing and ends by that signal.\n"
    "\n"
    "Exit codes: 0 ok, 1 the recording has a fault or the output cannot be\n"
    "written (the reason goes to stderr; faults that playback survives are\n"
    "printed and the output is still written), 2 usage (also a section or\n"
    "frame the recording does not have, and an output that is refused).\n";

constexpr cli::OptionSpec kOptions[] = {
    {"-o", true},     {"--output", true}, {"--section", true},   {"--from", true},        {"--to", true},
    {"--fps", true},  {"--scale", true},  {"--no-cursor", false}, {"--no-overlays", false},
    cli::kOverwriteOption, cli::kOverwriteLongOption,
};

// The terminal bar with the time left, worked out from the pace so far.
class BarProgress final : public ExportProgress {
public:
    BarProgress() : bar_(QStringLiteral("exporting"), 1) { clock_.start(); }
    void setTotal(int64_t total) override
    {
        total_ = total;
        bar_.setTotal(total);
    }
    void setDone(int64_t done) override
    {
        const int64_t ms = clock_.elapsed();
        if (done > 0 && total_ > done) {
            const int64_t left = (ms * (total_ - done) / done + 999) / 1000;
            bar_.setDetail(QStringLiteral("%1:%2 left").arg(left / 60).arg(left % 60, 2, 10, QLatin1Char('0')));
        }
        bar_.set(done);
    }
    void note(const QString& text) override { cli::PrintLine(stderr, QStringLiteral("selfplay-tool export: %1").arg(text)); }

private:
    cli::ProgressBar bar_;
    QElapsedTimer clock_;
    int64_t total_ = 1;
};

std::optional<int32_t> FrameOption(const cli::ParsedArgs& args, const char* name, int& exitCode)
{
    const auto text = args.value(name);
    if (!text)
        return std::nullopt;
    const auto n = cli::ToInt(*text, 0, INT32_MAX);
    if (!n)
        exitCode = cli::UsageError("export", QStringLiteral("%1 wants a frame number from 0, not \"%2\"")
                                                 .arg(QLatin1String(name), *text));
    return n ? std::optional<int32_t>(static_cast<int32_t>(*n)) : std::nullopt;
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
        return cli::UsageError("export", QStringLiteral("the output is a .mp4 file or a PNG pattern such as "
                                                        "frames/%06d.png, not \"%1\"").arg(o.output));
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
    o.from = FrameOption(args, "--from", exitCode);
    o.to = FrameOption(args, "--to", exitCode);
    if (exitCode != cli::kOk)
        return exitCode;
    if (o.from && o.to && *o.from > *o.to)
        return cli::UsageError("export", QStringLiteral("--from %1 lies after --to %2").arg(*o.from).arg(*o.to));
    if (*kind == ExportKind::PngSequence && args.has("--fps"))
        return cli::UsageError("export", QStringLiteral("--fps is the rate of a video; a PNG sequence has one image "
                                                        "per recorded frame"));
    if (const auto text = args.value("--fps")) {
        const auto fps = cli::ToInt(*text, 1, 240);
        if (!fps)
            return cli::UsageError("export", QStringLiteral("--fps wants 1 to 240 frames per second, not \"%1\"").arg(*text));
        o.fps = static_cast<int>(*fps);
    }
    if (const auto text = args.value("--scale")) {
        bool ok = false;
        const double scale = text->trimmed().toDouble(&ok);
        if (!ok || !(scale > 0.0 && scale <= 1.0))
            return cli::UsageError("export", QStringLiteral("--scale wants a factor above 0 up to 1, not \"%1\"").arg(*text));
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
    {
        const cli::SignalStop stopOnSignal;
        BarProgress progress;
        status = ExportRecording(options, messages, error, &progress, cli::StopFlag());
    }
    switch (status) {
    case ExportStatus::Ok:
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
