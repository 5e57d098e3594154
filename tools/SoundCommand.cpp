// SPDX-License-Identifier: GPL-3.0-or-later
#include "Cli.h"
#include "Writing.h"

#include "export/OutputFiles.h"

#include <QFile>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Extracts the sound track of one section of a recording into a WAV file. RunSound settles the
// arguments, the section number and the output before it loads the section, then passes WriteTrack
// as a callback to cli::WriteOutput, which supplies the path to fill. WriteTrack streams the
// unpacked chunks to that path, and a TrackHead shared by both functions gathers from the same
// chunks what the closing summary line tells. WriteTrack needs a loaded section that has sound, so
// RunSound tests for that first.
constexpr char kHelp[] = "Usage: selfplay-tool sound FILE [--section S] [-y] -o OUT.wav\n"
                         "\n"
                         "Writes the sound track of section S (from 0, default 0) byte for byte as\n"
                         "the player unpacks it (a WAV file). OUT.wav appears only when the whole\n"
                         "track was unpacked; an existing OUT.wav is replaced only with -y\n"
                         "(--overwrite), and never when it is FILE itself. A line on stderr sums\n"
                         "up what was written.\n"
                         "\n"
                         "Examples:\n"
                         "  selfplay-tool sound lesson.exe -o lesson.wav\n"
                         "  selfplay-tool sound lesson.exe --section 1 -o part2.wav\n"
                         "\n"
                         "Exit codes: 0 ok, 1 the section has no sound or its sound block is broken\n"
                         "(the reason goes to stderr), 2 usage (also a section the file does not\n"
                         "have, and an output that is refused).\n";

constexpr cli::OptionSpec kOptions[] = {
    {"--section", true}, {"-o", true}, {"--output", true}, cli::kOverwriteOption, cli::kOverwriteLongOption,
};

// Unpacks the section's track into path (through a descriptor of its own, so
// that a failing write gives the system's reason); the reason of a failure
// is printed, naming the output.
cli::Written WriteTrack(cli::Recording& rec, const SectionData& section, int index, const QString& path,
                        const QString& output, cli::TrackHead& track, cli::ToolMessages& messages)
{
    // Without O_CREAT the file has to exist already, so whoever hands over path must have created
    // it. O_NOFOLLOW makes the open fail if path has become a symbolic link.
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        cli::PrintLine(stderr, QStringLiteral("cannot write %1: %2").arg(output, cli::SystemReason(errno)));
        return cli::Written::Failed;
    }
    // The window keeps reads within this section's sound block, and the seek puts the stream at
    // its first byte before unpacking begins.
    rec.file->setWindow(section.soundBlockStart, section.soundBlockEnd());
    rec.file->seek(section.soundBlockStart);
    cli::SoundProgressBar progress(QStringLiteral("unpacking sound"));
    bool writeFailed = false;
    QString why;
    TrackBound bound = TrackBoundOf(section);
    bound.room = [fd](int64_t bytes) { return DescriptorHasRoom(fd, bytes); };
    const int32_t result = ExtractSoundTo(
        *rec.file, section.settings.soundMode,
        [&](const uint8_t* data, std::size_t n) {
            track.add(data, n);
            // Returning false ends the unpacking early. writeFailed and why outlive the callback,
            // so the cause can still be told apart afterwards.
            writeFailed = !WriteAll(fd, data, n, why);
            return !writeFailed && !cli::StopRequested();
        },
        messages, &progress, bound);
    // A close can be the first call to report a failed write, so its result counts too. An earlier
    // write error keeps its own reason.
    if (::close(fd) != 0 && !writeFailed) {
        writeFailed = true;
        why = cli::SystemReason(errno);
    }
    // A stop and a failed write both cut the unpacking short, so they are tested before result;
    // otherwise an intact sound block would be called broken.
    if (cli::StopRequested())
        return cli::Written::Interrupted;
    if (writeFailed) {
        cli::PrintLine(stderr, QStringLiteral("cannot write %1: %2").arg(output, why));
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
    // Both checks come before the section is loaded and set exitCode themselves when they refuse.
    // Passing rec.path lets MayWrite compare the output with the input file.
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
    const cli::Summary summary("sound");
    cli::TrackHead track;
    const int code = cli::WriteOutput("sound", *output, [&](const QString& path) {
        return WriteTrack(rec, section, *sectionIndex, path, *output, track, messages);
    });
    if (code == cli::kOk) {
        // The format is optional: when the collected head yields none, the line gives only the
        // size.
        const auto format = cli::ReadTrackFormat(track);
        summary.print(QStringLiteral("wrote %1: %2%3")
                          .arg(*output, format ? cli::TrackFormatText(*format) + QStringLiteral(", ") : QString(),
                               cli::SizeText(track.length)));
    }
    return code;
}
