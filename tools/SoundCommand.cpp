#include "Cli.h"

#include "export/OutputFiles.h"


namespace {

constexpr char kHelp[] =
    "Usage: selfplay-tool sound FILE [--section S] -o OUT.wav\n"
    "\n"
    "Writes the sound track of section S (from 0, default 0) byte for byte as\n"
    "the player unpacks it (a WAV file). OUT.wav appears only when the whole\n"
    "track was unpacked. A line on stderr sums up what was written.\n"
    "\n"
    "Examples:\n"
    "  selfplay-tool sound lesson.exe -o lesson.wav\n"
    "  selfplay-tool sound lesson.exe --section 1 -o part2.wav\n"
    "\n"
    "Exit codes: 0 ok, 1 the section has no sound or its sound block is broken\n"
    "(the reason goes to stderr), 2 usage.\n";

constexpr cli::OptionSpec kOptions[] = {{"--section", true}, {"-o", true}, {"--output", true}};

} // namespace

int RunSound(const QStringList& argList)
{
    int exitCode = cli::kOk;
    const auto parsed = cli::ParseCommand(argList, kOptions, "sound", kHelp, 1, exitCode);
    if (!parsed)
        return exitCode;
    const cli::ParsedArgs& args = *parsed;
    const auto output = cli::OutputOption(args, "sound", "OUT.wav", exitCode);
    if (!output)
        return exitCode;
    const auto sectionIndex = cli::SectionOption(args, "sound", exitCode);
    if (!sectionIndex)
        return exitCode;

    const cli::Summary summary("sound");
    cli::ToolMessages messages;
    cli::Recording rec;
    SectionData section;
    if (!cli::OpenRecording(args.positionals[0], rec, messages) ||
        !cli::LoadSection(rec, *sectionIndex, section, messages))
        return cli::kFaulty;
    if (!section.hasSound()) {
        cli::PrintLine(stderr, QStringLiteral("section %1 has no sound (streamHeaderPos is 0)").arg(*sectionIndex));
        return cli::kFaulty;
    }

    // Written under a temporary name and renamed at the end, so that a broken
    // block never leaves a short track behind under the name asked for.
    PendingFile out;
    QString why;
    const int fd = out.create(*output, why) ? out.openForWriting(why) : -1;
    if (fd < 0) {
        cli::PrintLine(stderr, QStringLiteral("selfplay-tool sound: %1").arg(why));
        return cli::kFaulty;
    }
    rec.file->setWindow(section.soundBlockStart, section.soundBlockEnd());
    rec.file->seek(section.soundBlockStart);
    cli::SoundProgressBar progress(QStringLiteral("unpacking sound"));
    bool writeFailed = false;
    cli::TrackHead track;
    const int32_t result = ExtractSoundTo(
        *rec.file, section.settings.soundMode,
        [&](const uint8_t* data, std::size_t n) {
            track.add(data, n);
            writeFailed = !WriteAll(fd, data, n, why);
            return !writeFailed;
        },
        messages, &progress);
    if (writeFailed) {
        cli::PrintLine(stderr, QStringLiteral("selfplay-tool sound: cannot write %1: %2").arg(*output, why));
        return cli::kFaulty;
    }
    if (result != 1) {
        cli::PrintLine(stderr, QStringLiteral("the sound block of section %1 is broken; nothing written").arg(*sectionIndex));
        return cli::kFaulty;
    }
    if (!out.commit(why)) {
        cli::PrintLine(stderr, QStringLiteral("selfplay-tool sound: %1").arg(why));
        return cli::kFaulty;
    }
    const auto format = cli::ReadTrackFormat(track);
    summary.print(QStringLiteral("wrote %1: %2%3")
                      .arg(*output, format ? cli::TrackFormatText(*format) + QStringLiteral(", ") : QString(),
                           cli::SizeText(track.length)));
    return cli::kOk;
}
