#include "Cli.h"

#include "engine/Seek.h"

#include "export/OutputFiles.h"

#include <QBuffer>
#include <QImage>

namespace {

constexpr char kHelp[] =
    "Usage: selfplay-tool frame FILE [--section S] --frame N -o OUT.png\n"
    "\n"
    "Writes the composed picture of frame N (from 0) of section S (from 0,\n"
    "default 0) as PNG: the picture as seeking rebuilds it from the last index\n"
    "point at or before N, without caption, time label, click mark or cursor.\n"
    "\n"
    "Examples:\n"
    "  selfplay-tool frame lesson.exe --frame 0 -o first.png\n"
    "  selfplay-tool frame lesson.exe --section 1 --frame 250 -o shot.png\n"
    "\n"
    "Exit codes: 0 ok, 1 the file has a fault (printed to stderr; the picture is\n"
    "still written when one could be composed), 2 usage.\n";

constexpr cli::OptionSpec kOptions[] = {{"--section", true}, {"--frame", true}, {"-o", true}, {"--output", true}};

} // namespace

int RunFrame(const QStringList& argList)
{
    int exitCode = cli::kOk;
    const auto parsed = cli::ParseCommand(argList, kOptions, "frame", kHelp, 1, exitCode);
    if (!parsed)
        return exitCode;
    const cli::ParsedArgs& args = *parsed;
    const auto output = cli::OutputOption(args, "frame", "OUT.png", exitCode);
    if (!output)
        return exitCode;
    const auto frameText = args.value("--frame");
    if (!frameText)
        return cli::UsageError("frame", QStringLiteral("give the frame with --frame N"));
    const auto frame = cli::ToInt(*frameText, 0, INT32_MAX);
    if (!frame)
        return cli::UsageError("frame", QStringLiteral("--frame wants a frame number from 0, not \"%1\"").arg(*frameText));

    const auto sectionIndex = cli::SectionOption(args, "frame", exitCode);
    if (!sectionIndex)
        return exitCode;

    cli::ToolMessages messages;
    cli::Recording rec;
    SectionData section;
    if (!cli::OpenRecording(args.positionals[0], rec, messages) ||
        !cli::LoadSection(rec, *sectionIndex, section, messages))
        return cli::kFaulty;
    if (*frame >= section.header.frameCount) {
        cli::PrintLine(stderr, QStringLiteral("section %1 has %2 frames (0 … %3); there is no frame %4")
                                   .arg(*sectionIndex).arg(section.header.frameCount)
                                   .arg(section.header.frameCount - 1).arg(*frame));
        return cli::kFaulty;
    }

    QImage composed(section.header.width, section.header.height, QImage::Format_RGB32);
    if (composed.isNull()) {
        cli::PrintLine(stderr, QStringLiteral("no memory for a %1 x %2 picture").arg(section.header.width).arg(section.header.height));
        return cli::kFaulty;
    }
    composed.fill(Qt::black);
    PictureDecoder decoder;
    CursorState cursor;
    rec.file->setWindow(section.start, section.end);
    const FrameReader reader{*rec.file, section, decoder, messages};
    if (!SeekToFrame(reader, static_cast<int32_t>(*frame), composed, cursor)) {
        cli::PrintLine(stderr, QStringLiteral("frame %1 of section %2 cannot be composed").arg(*frame).arg(*sectionIndex));
        return cli::kFaulty;
    }

    // Encoded first, then written through a descriptor: a write that fails
    // (a full disk) is an error with the system's reason, never a cut-off
    // picture under the name asked for.
    QByteArray png;
    QBuffer buffer(&png);
    if (!buffer.open(QIODevice::WriteOnly) || !composed.save(&buffer, "PNG")) {
        cli::PrintLine(stderr, QStringLiteral("selfplay-tool frame: the picture cannot be encoded as PNG"));
        return cli::kFaulty;
    }
    PendingFile out;
    QString why;
    const int fd = out.create(*output, why) ? out.openForWriting(why) : -1;
    if (fd >= 0 && !WriteAll(fd, png.constData(), static_cast<std::size_t>(png.size()), why))
        why = QStringLiteral("cannot write %1: %2").arg(*output, why);
    else if (fd >= 0 && out.commit(why))
        return messages.count() == 0 ? cli::kOk : cli::kFaulty;
    cli::PrintLine(stderr, QStringLiteral("selfplay-tool frame: %1").arg(why));
    return cli::kFaulty;
}
