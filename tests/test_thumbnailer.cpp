// SPDX-License-Identifier: GPL-3.0-or-later
// selfplay-thumbnailer as a file manager runs it, on the writer's recordings,
// against `selfplay-tool frame` with the cursor drawn and scaled the same
// way; and on files that are no recording.
#include "Thumbnail.h"
#include "support/Fixtures.h"

#include "engine/Overlay.h"
#include "media/Icon.h"
#include "qtdraw/QtPicture.h"

#include <QFile>
#include <QImage>
#include <QProcess>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

// Returns the program's own exit code when it ends normally, and negative values for the rest: -1
// when it does not start or runs past 120 seconds, -2 when it crashes. The tests that expect exit
// code 1 or 2 therefore cannot mistake a crash for a refusal. `err` is left untouched on the -1
// path, since it is filled only after the program has finished.
int RunProgram(const QString& program, const QStringList& args, QString* err = nullptr)
{
    QProcess process;
    process.start(program, args);
    if (!process.waitForStarted() || !process.waitForFinished(120000)) {
        process.kill();
        // Waits for the killed process to be gone, so that the QProcess is not destroyed while its
        // program still runs.
        process.waitForFinished();
        return -1;
    }
    if (err)
        *err = QString::fromUtf8(process.readAllStandardError());
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2;
}

int Thumbnailer(const std::string& input, const std::string& output, int size, QString* err = nullptr)
{
    return RunProgram(
        QStringLiteral(SELFPLAY_THUMBNAILER),
        {QStringLiteral("-s"), QString::number(size), QString::fromStdString(input), QString::fromStdString(output)},
        err);
}

// Converts to RGB32 first, so that a scan line can be read as one 32-bit QRgb per pixel whatever
// format the image came in. Rows are appended top to bottom without padding, which gives the y *
// width + x layout that ToQImage reads back.
thumbnail::Rgb32Image FromQImage(const QImage& image)
{
    const QImage rgb = image.convertToFormat(QImage::Format_RGB32);
    thumbnail::Rgb32Image out;
    out.width = rgb.width();
    out.height = rgb.height();
    for (int y = 0; y < rgb.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(rgb.constScanLine(y));
        out.pixels.insert(out.pixels.end(), line, line + rgb.width());
    }
    return out;
}

QImage ToQImage(const thumbnail::Rgb32Image& image)
{
    QImage out(image.width, image.height, QImage::Format_RGB32);
    // RGB32 pixels are 0xffRRGGBB, so the top byte is filled here whatever the source pixel holds
    // in it. The scaling test below expects results whose top byte is zero.
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x)
            out.setPixel(x, y, 0xff000000u | image.pixels[static_cast<std::size_t>(y) * image.width + x]);
    return out;
}

// The tool's frame 0 with the cursor of frame 0 drawn over it: what the
// thumbnail shows before scaling.
QImage FrameWithCursor(const std::string& recording, const fixture::Section& s, const std::string& scratch)
{
    const int rc =
        RunProgram(QStringLiteral(SELFPLAY_TOOL),
                   {QStringLiteral("frame"), QString::fromStdString(recording), QStringLiteral("--frame"),
                    QStringLiteral("0"), QStringLiteral("-y"), QStringLiteral("-o"), QString::fromStdString(scratch)});
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and so cannot be
    // used in a function that returns a QImage.
    EXPECT_EQ(rc, 0);
    QImage frame = QImage(QString::fromStdString(scratch)).convertToFormat(QImage::Format_RGB32);
    if (s.cursor) {
        const auto icon = LoadIcon(fixture::ArrowIcon().data(), fixture::ArrowIcon().size());
        const auto at = fixture::CursorAt(s, 0);
        EXPECT_TRUE(icon && at);
        // A deep copy taken before the drawing. The comparison after it shows that the cursor
        // changed some pixel; without it, a cursor that draws nothing would let the thumbnails
        // match without testing the cursor at all.
        const QImage plain = frame.copy();
        Picture view = PictureView(frame);
        DrawCursor(view, at->x, at->y, *icon);
        EXPECT_NE(frame, plain) << "the cursor of frame 0 must show in the picture";
    }
    return frame;
}

// The expected thumbnail goes through FitInto and ScaleDown itself, so a mistake in those two
// could cancel out in the comparison. ScalingByAreaAndFittedSize checks them against fixed numbers
// instead.
QImage Fitted(const QImage& picture, int size)
{
    const thumbnail::Rgb32Image rgb = FromQImage(picture);
    return ToQImage(thumbnail::ScaleDown(rgb, thumbnail::FitInto(rgb.width, rgb.height, size)));
}

struct Case {
    const char* name;
    std::vector<fixture::Section> sections;
    std::vector<uint8_t> prefix;
};

// Fields not set here keep the defaults of fixture::Section. In the case with two sections
// `single` comes first, and the test takes its expected frame and width from the first section
// only.
std::vector<Case> Recordings()
{
    fixture::Section single;
    fixture::Section jpeg;
    jpeg.pictureMode = 0;
    fixture::Section noCursor;
    noCursor.cursor = false;
    noCursor.pictureMode = 2;
    fixture::Section other;
    other.width = 80;
    other.height = 30;
    other.pictureMode = 3;
    return {
        {"single section", {single}, {}},
        {"JPEG pictures", {jpeg}, {}},
        {"no cursor", {noCursor}, {}},
        {"two sections, the first one shown", {single, other}, {}},
        {"behind a program image", {noCursor}, fixture::ProgramImage(5000)},
    };
}

} // namespace

TEST(Thumbnailer, FirstPictureWithCursorFittedLikeTheToolsFrame)
{
    fixture::TempDir dir;
    for (const Case& c : Recordings()) {
        SCOPED_TRACE(c.name);
        const std::string recording = dir.path("r.selfplay");
        ASSERT_TRUE(fixture::WriteRecording(recording, c.sections, c.prefix).ok);
        const fixture::Section& first = c.sections.front();
        // Made once per recording, as the unscaled frame does not depend on the thumbnail size.
        const QImage frame = FrameWithCursor(recording, first, dir.path("frame.png"));
        // 256: the picture fits and keeps its size; 32 and 20: shrunk along its longer side.
        for (const int size : {256, 32, 20}) {
            SCOPED_TRACE(size);
            const std::string out = dir.path("thumb.png");
            // Removes the thumbnail of the previous size or recording, so that a run that writes
            // nothing cannot pass on an old file.
            QFile::remove(QString::fromStdString(out));
            QString err;
            ASSERT_EQ(Thumbnailer(recording, out, size, &err), 0) << err.toStdString();
            // QImage's comparison treats images of different formats as unequal, so the loaded PNG
            // is brought to the RGB32 that Fitted returns.
            const QImage thumb = QImage(QString::fromStdString(out)).convertToFormat(QImage::Format_RGB32);
            // Holds only for pictures at least as wide as they are high. For an upright one the
            // height takes the size: 1080 by 1920 into 256 is 144 wide.
            EXPECT_EQ(thumb.width(), std::min(size, first.width));
            EXPECT_EQ(thumb, Fitted(frame, size));
        }
    }
}

TEST(Thumbnailer, NoRecordingNoOutput)
{
    fixture::TempDir dir;
    const std::string good = dir.path("good.selfplay");
    const auto written = fixture::WriteRecording(good, {fixture::Section{}});
    ASSERT_TRUE(written.ok);
    const std::vector<uint8_t> bytes = fixture::ReadBytes(good);
    const int64_t streamStart = written.offsets[0].streamStart;
    const int64_t end = written.offsets[0].end;

    struct Bad {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    std::vector<Bad> cases;
    cases.push_back({"empty file", {}});
    const char text[] = "just some text, no recording at all\n";
    // The terminating zero of the literal is left out, so the file holds the text alone.
    cases.push_back({"text file", std::vector<uint8_t>(text, text + sizeof text - 1)});
    cases.push_back({"program image alone", fixture::ProgramImage(20000)});
    cases.push_back({"recording cut short", std::vector<uint8_t>(bytes.begin(), bytes.begin() + bytes.size() / 2)});
    // Each patch starts from a fresh copy of the good recording, so a case has exactly one wrong
    // field and its refusal can be put down to that field.
    auto patched = [&](const char* name, int64_t offset, int32_t value) {
        std::vector<uint8_t> b = bytes;
        fixture::PatchInt32(b, offset, value);
        cases.push_back({name, std::move(b)});
    };
    patched("picture width 0", streamStart + 4, 0);
    patched("picture larger than any screen", streamStart + 4, 1 << 30);
    // As an int32 this is 2147483392, still positive, so a check for negative lengths alone would
    // let it pass. Adding 256 or more to it in 32 bits would overflow.
    patched("frame index longer than the file", end - 228, 0x7fffff00);
    // Frame 0: cursor x, y, icon length and icon, then the picture's payload length.
    const int64_t iconLength = fixture::Int32At(bytes, streamStart + 160 + 8);
    // Skips 160 bytes to frame 0, then three int32 fields (12 bytes), then the icon. With an icon
    // of 100 bytes the payload length would stand at streamStart + 272.
    const int64_t payloadAt = streamStart + 160 + 12 + iconLength;
    patched("picture payload longer than the section", payloadAt, 0x7ffffff0);
    {
        std::vector<uint8_t> b = bytes;
        // Overwrites the first 36 bytes of the payload but leaves the 4-byte length before it
        // intact, so the fault lies in the picture data and not in a length.
        for (int64_t i = payloadAt + 4; i < payloadAt + 40; ++i)
            b[static_cast<std::size_t>(i)] = 0xA5;
        cases.push_back({"picture payload garbled", std::move(b)});
    }

    for (const Bad& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string input = dir.path("bad.selfplay");
        const std::string out = dir.path("bad.png");
        ASSERT_TRUE(fixture::WriteBytes(input, c.bytes));
        QString err;
        EXPECT_EQ(Thumbnailer(input, out, 128, &err), 1) << err.toStdString();
        EXPECT_FALSE(err.isEmpty());
        // Neither the thumbnail nor its temporary ".part" file may remain after a refusal. The
        // cases share one output name and nothing removes it between them, so a file left by one
        // case also fails those after it.
        EXPECT_FALSE(QFile::exists(QString::fromStdString(out)));
        EXPECT_FALSE(QFile::exists(QString::fromStdString(out + ".part")));
    }
    EXPECT_EQ(Thumbnailer(dir.path("missing.selfplay"), dir.path("x.png"), 128), 1);
    // Exit code 2 stands for a wrong command line, here a missing output name and then a size of
    // 0, even though the recording is good. Code 1 is for an input that gives no picture, the
    // missing file included.
    EXPECT_EQ(RunProgram(QStringLiteral(SELFPLAY_THUMBNAILER), {QString::fromStdString(good)}), 2);
    EXPECT_EQ(RunProgram(QStringLiteral(SELFPLAY_THUMBNAILER),
                         {QStringLiteral("-s"), QStringLiteral("0"), QString::fromStdString(good),
                          QString::fromStdString(dir.path("x.png"))}),
              2);
    EXPECT_FALSE(QFile::exists(QString::fromStdString(dir.path("x.png"))));
}

// The temporary file beside the output is made new: a symbolic link or a
// file planted under its name (a shared folder) is never written through.
TEST(Thumbnailer, TheFileBesideTheOutputIsMadeNew)
{
    fixture::TempDir dir;
    const std::string recording = dir.path("r.selfplay");
    ASSERT_TRUE(fixture::WriteRecording(recording, {fixture::Section{}}).ok);
    const std::string victim = dir.path("victim");
    const std::vector<uint8_t> kept{'k', 'e', 'p', 't'};
    for (const bool link : {true, false}) {
        SCOPED_TRACE(link ? "a symbolic link" : "a file with another link");
        const std::string out = dir.path("thumb.png");
        const std::string part = out + ".part";
        QFile::remove(QString::fromStdString(out));
        ASSERT_TRUE(fixture::WriteBytes(victim, kept));
        // Both calls fail if the ".part" name already exists, so the second round relies on the
        // first having left none. The two links need different care: a symbolic link leads to the
        // victim by its path, while a hard link is the same file under another name, so refusing
        // to follow symbolic links would not protect it.
        ASSERT_EQ(link ? ::symlink(victim.c_str(), part.c_str()) : ::link(victim.c_str(), part.c_str()), 0);
        QString err;
        ASSERT_EQ(Thumbnailer(recording, out, 64, &err), 0) << err.toStdString();
        EXPECT_EQ(fixture::ReadBytes(victim), kept);
        EXPECT_FALSE(QImage(QString::fromStdString(out)).isNull());
        EXPECT_FALSE(QFile::exists(QString::fromStdString(part)));
        QFile::remove(QString::fromStdString(victim));
    }
}

// Area averaging: blocks of one colour that map onto whole target pixels
// keep their colour exactly; a pixel covering two colours gets their mean by
// area; and the fitted size keeps the proportions without ever enlarging.
TEST(Thumbnailer, ScalingByAreaAndFittedSize)
{
    thumbnail::Rgb32Image blocks;
    blocks.width = 12;
    blocks.height = 8;
    for (int y = 0; y < blocks.height; ++y)
        for (int x = 0; x < blocks.width; ++x)
            blocks.pixels.push_back(static_cast<uint32_t>((x / 4) * 0x500000 + (y / 4) * 0x00a000 + 0x17));
    // From 12 by 8 to 3 by 2, each target pixel covers exactly one block of 4 by 4, so averaging
    // must return its colour without rounding.
    const thumbnail::Rgb32Image quarter = thumbnail::ScaleDown(blocks, {3, 2});
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x)
            EXPECT_EQ(quarter.pixels[static_cast<std::size_t>(y * 3 + x)],
                      static_cast<uint32_t>(x * 0x500000 + y * 0x00a000 + 0x17));

    // Three source pixels 0, 0, 90 into two: 0 + half of 0 / 1.5 and half of 0 + 90 / 1.5.
    thumbnail::Rgb32Image row;
    row.width = 3;
    row.height = 1;
    row.pixels = {0, 0, 90};
    const thumbnail::Rgb32Image two = thumbnail::ScaleDown(row, {2, 1});
    EXPECT_EQ(two.pixels[0], 0u);
    EXPECT_EQ(two.pixels[1], 60u);

    struct Fit {
        int width, height, size, expectedWidth, expectedHeight;
    };
    // 1920 by 1080 into 256 gives a height of 1080 * 256 / 1920 = 144. 5000 by 1 into 128 would
    // give a height of about 0.03, so it is held at 1. 100 by 50 and 300 by 300 already fit and
    // stay as they are.
    const Fit fits[] = {
        {1920, 1080, 256, 256, 144}, {1080, 1920, 256, 144, 256}, {800, 600, 128, 128, 96},
        {100, 50, 256, 100, 50},     {5000, 1, 128, 128, 1},      {300, 300, 300, 300, 300},
    };
    for (const Fit& f : fits) {
        const thumbnail::Size s = thumbnail::FitInto(f.width, f.height, f.size);
        EXPECT_EQ(s.width, f.expectedWidth) << f.width << "x" << f.height << " into " << f.size;
        EXPECT_EQ(s.height, f.expectedHeight) << f.width << "x" << f.height << " into " << f.size;
    }
}
