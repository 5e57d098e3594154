#include "Cli.h"
#include "Writing.h"


#include <QFile>

namespace {

constexpr char kHelp[] =
    "Usage: selfplay-tool sound FILE [--section S] [-y] -o OUT.wav\n"
    "\n"
    "Writes the sound track of section S (from 0, default 0) byte for byte as\n"
    "the player unpacks it (a WAV file). OUT.wav appears only when the whole\n"
    "track was unpacked; an existing OUT.wav is replaced only with -y\n"
    "(--overwrite), and never when it is FILE itself.\n"
    "\n"
    "Exit codes: 0 ok, 1 the section has no sound or its sound block is broken\n"
    "(the reason goes to stderr), 2 usage (also a section the file does not\n"
    "have, and an output that is refused).\n";

constexpr cli::OptionSpec kOptions[] = {
    {"--section", true}, {"-o", true}, {"--output", true}, cli::kOverwriteOption, cli::kOverwriteLongOption,
};

// Unpacks the section's track into out; the reason of a failure is printed.
cli::Written WriteTrack(cli::Recording& rec, const SectionData& section, int index, const QString& path,
                        cli::ToolMessages& messages)
{
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly)) {
        cli::PrintLine(stderr, QStringLiteral("cannot write %1: %2").arg(path, out.errorString()));
        return cli::Written::Failed;
    }
    rec.file->setWindow(section.soundBlockStart, section.soundBlockEnd());
    rec.file->seek(section.soundBlockStart);
    cli::SoundProgressBar progress(QStringLiteral("unpacking sound"));
    bool writeFailed = false;
    const int32_t result = ExtractSoundTo(
        *rec.file, section.settings.soundMode,
        [&](const uint8_t* data, std::size_t n) {
            writeFailed = out.write(reinterpret_cast<const char*>(data), static_cast<qint64>(n)) != static_cast<qint64>(n);
            return !writeFailed && !cli::StopRequested();
        },
        messages, &progress);
    if (cli::StopRequested())
        return cli::Written::Interrupted;
    if (writeFailed || !out.flush()) {
        cli::PrintLine(stderr, QStringLiteral("cannot write %1: %2").arg(out.fileName(), out.errorString()));
        return cli::Written::Failed;
    }
    if (result != 1) {
        cli::PrintLine(stderr, QStringLiteral("the sound block of section %1 is broken; nothing written").arg(index));
        return cli::Written::Failed;
    }
    return cli::Written::Ok;
}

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

    cli::ToolMessages messages;
    cli::Recording rec;
    SectionData section;
    if (!cli::OpenRecording(args.positionals[0], rec, messages))
        return cli::kFaulty;
    if (!cli::SectionInRange(rec, *sectionIndex, "sound", exitCode) ||
        !cli::MayWrite("sound", *output, {rec.path}, args, exitCode))
        return exitCode;
    if (!cli::LoadSection(rec, *sectionIndex, section, messages))
        return cli::kFaulty;
    if (!section.hasSound()) {
        cli::PrintLine(stderr, QStringLiteral("section %1 has no sound (streamHeaderPos is 0)").arg(*sectionIndex));
        return cli::kFaulty;
    }

    // Written under a hidden name and renamed at the end, so that a broken
    // block or a signal never leaves a short track behind.
    return cli::WriteOutput("sound", *output, [&](const QString& path) {
        return WriteTrack(rec, section, *sectionIndex, path, messages);
    });
}
