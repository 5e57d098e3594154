// SPDX-License-Identifier: GPL-3.0-or-later
#include "Cli.h"
#include "Writing.h"

#include "authoring/PictureEncoder.h"
#include "engine/Seek.h"
#include "media/PictureCodec.h"

#include "export/OutputFiles.h"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Turns one frame of a recording into a picture file. RunFrame settles the arguments first, then
// opens the recording, loads the section, and has SeekToFrame compose the frame onto a black
// canvas. The composed picture goes to WriteImage through a callback that cli::WriteOutput calls
// with the path to fill. Faults found while reading gather in one ToolMessages object, whose count
// can still turn a finished write into a faulty exit code.
constexpr char kHelp[] = "Usage: selfplay-tool frame FILE [--section S] --frame N [-y] -o OUT.png|OUT.jpg\n"
                         "\n"
                         "Writes the composed picture of frame N (from 0) of section S (from 0,\n"
                         "default 0): the picture as seeking rebuilds it from the last index point\n"
                         "at or before N, without caption, time label, click mark or cursor. The\n"
                         "name's extension chooses the format: .png, or .jpg/.jpeg (JPEG quality 90).\n"
                         "An existing OUT is replaced only with -y (--overwrite), never when it is\n"
                         "FILE itself.\n"
                         "\n"
                         "Examples:\n"
                         "  selfplay-tool frame lesson.exe --frame 0 -o first.png\n"
                         "  selfplay-tool frame lesson.exe --section 1 --frame 250 -o shot.png\n"
                         "\n"
                         "Exit codes: 0 ok, 1 the file has a fault (printed to stderr; the picture is\n"
                         "still written when one could be composed), 2 usage (also a section or\n"
                         "frame the file does not have, and an output that is refused).\n";

constexpr cli::OptionSpec kOptions[] = {
    {"--section", true}, {"--frame", true},     {"-o", true},
    {"--output", true},  cli::kOverwriteOption, cli::kOverwriteLongOption,
};

enum class ImageFormat { Png, Jpeg };

// Only the part after the last dot counts, in any letter case: "shot.v2.JPG" gives Jpeg, while
// "shot.png.bak" gives nothing, which RunFrame reports as a usage error.
std::optional<ImageFormat> FormatOf(const QString& path)
{
    const QString suffix = QFileInfo(path).suffix().toLower();
    if (suffix == QLatin1String("png"))
        return ImageFormat::Png;
    if (suffix == QLatin1String("jpg") || suffix == QLatin1String("jpeg"))
        return ImageFormat::Jpeg;
    return std::nullopt;
}

// Encodes the picture first, then writes it through a descriptor of its own:
// a write that fails (a full disk) gives the system's reason in why, and
// never passes for a written picture.
bool WriteImage(const Picture& picture, ImageFormat format, const QString& path, QString& why)
{
    QByteArray bytes;
    if (format == ImageFormat::Png) {
        QBuffer buffer(&bytes);
        if (!buffer.open(QIODevice::WriteOnly) || !AsQImage(picture).save(&buffer, "PNG")) {
            why = QStringLiteral("the picture cannot be encoded");
            return false;
        }
    } else {
        // An empty result is how a failed encoding shows here. It is caught before the file is
        // opened, so the target is not truncated for a picture that does not exist.
        const std::vector<uint8_t> jpeg = EncodeJpeg(picture, 90);
        if (jpeg.empty()) {
            why = QStringLiteral("the picture cannot be encoded");
            return false;
        }
        bytes = QByteArray(reinterpret_cast<const char*>(jpeg.data()), static_cast<qsizetype>(jpeg.size()));
    }
    // There is no O_CREAT, so the file at path must already exist; O_TRUNC empties it. O_NOFOLLOW
    // makes the open fail when the last part of the path is a symbolic link.
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        why = cli::SystemReason(errno);
        return false;
    }
    bool written = WriteAll(fd, bytes.constData(), static_cast<std::size_t>(bytes.size()), why);
    // close() stands first in the condition so that the descriptor is released even after a failed
    // write. Its error counts only when the write had succeeded; otherwise why keeps the earlier
    // reason.
    if (::close(fd) != 0 && written) {
        written = false;
        why = cli::SystemReason(errno);
    }
    return written;
}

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
    // Checked before the recording is opened, so a name with another extension is refused without
    // reading FILE.
    const auto format = FormatOf(*output);
    if (!format)
        return cli::UsageError(
            "frame", QStringLiteral("the picture is written as .png or .jpg (.jpeg), not \"%1\"").arg(*output));
    const auto frameText = args.value("--frame");
    if (!frameText)
        return cli::UsageError("frame", QStringLiteral("give the frame with --frame N"));
    // The upper bound keeps the number within 32 bits, so the cast to int32_t at the seek below
    // loses nothing.
    const auto frame = cli::ToInt(*frameText, 0, INT32_MAX);
    if (!frame)
        return cli::UsageError("frame",
                               QStringLiteral("--frame wants a frame number from 0, not \"%1\"").arg(*frameText));

    const auto sectionIndex = cli::SectionOption(args, "frame", exitCode);
    if (!sectionIndex)
        return exitCode;

    cli::ToolMessages messages;
    cli::Recording rec;
    SectionData section;
    if (!cli::OpenRecording(args.positionals[0], rec, messages))
        return cli::kFaulty;
    // Both checks need the opened recording: one its sections, the other its path, to compare with
    // the output. They come before LoadSection, so a refused request does not load the section.
    if (!cli::SectionInRange(rec, *sectionIndex, "frame", exitCode) ||
        !cli::MayWrite("frame", *output, {rec.path}, args, exitCode))
        return exitCode;
    if (!cli::LoadSection(rec, *sectionIndex, section, messages))
        return cli::kFaulty;
    // The frame count is known only once the section is loaded. Frames count from 0: with 250
    // frames, 249 is the last one accepted and 250 is a usage error.
    if (*frame >= section.header.frameCount)
        return cli::UsageError("frame", QStringLiteral("section %1 has frames 0 to %2; there is no frame %3")
                                            .arg(*sectionIndex)
                                            .arg(section.header.frameCount - 1)
                                            .arg(*frame));

    Picture composed(section.header.width, section.header.height, Rgb(0, 0, 0));
    if (composed.isNull()) {
        cli::PrintLine(
            stderr,
            QStringLiteral("no memory for a %1 x %2 picture").arg(section.header.width).arg(section.header.height));
        return cli::kFaulty;
    }
    PictureDecoder decoder;
    CursorState cursor;
    // Puts the file's window on this section's byte range before the seek reads any frames through
    // the reader.
    rec.file->setWindow(section.start, section.end);
    const FrameReader reader{*rec.file, section, decoder, messages};
    if (!SeekToFrame(reader, static_cast<int32_t>(*frame), composed, cursor)) {
        cli::PrintLine(stderr,
                       QStringLiteral("frame %1 of section %2 cannot be composed").arg(*frame).arg(*sectionIndex));
        return cli::kFaulty;
    }

    // The callback writes to the path it is handed, but its error message names the output the
    // user asked for.
    const int written = cli::WriteOutput("frame", *output, [&](const QString& path) {
        QString why;
        if (WriteImage(composed, *format, path, why))
            return cli::Written::Ok;
        cli::PrintLine(stderr, QStringLiteral("cannot write %1: %2").arg(*output, why));
        return cli::Written::Failed;
    });
    // A picture that was written still ends as faulty when reading left messages: one message and
    // a good write give kFaulty. A write that did not succeed keeps its own code.
    return written == cli::kOk && messages.count() > 0 ? cli::kFaulty : written;
}
