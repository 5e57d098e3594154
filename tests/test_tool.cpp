// SPDX-License-Identifier: GPL-3.0-or-later
// selfplay-tool run as a program on recordings made with our writer.
#include "support/Fixtures.h"

#include "Version.h"
#include "authoring/RawSound.h"
#include "container/Gbk.h"
#include "media/Icon.h"
#include "media/SoundExtract.h"
#include "qtdraw/QtPicture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <pty.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Runs selfplay-tool as a separate process and checks its exit codes, its messages and the files
// it leaves. The fixture writer makes the recordings, and the offsets it returns let a test cut or
// patch chosen bytes and foretell what the tool must report. The tests expect exit 0 for success,
// 1 for a fault met in a file or while writing, and 2 for wrong usage. Results are read back
// through other commands, the loader or raw bytes, and compared with the pictures, cursor and
// sound the writer was given.
struct ToolRun {
    // Stays -1 when the program did not start or did not end in time, and Tool2 sets -2 when it
    // died of a crash or signal. Neither can be taken for the 0, 1 or 2 the tests expect.
    int exitCode = -1;
    QString out;
    QString err;
};

// Runs a program to its end and collects both output streams, with two minutes as the limit. The
// program is a parameter because ToolWithSmallFiles starts a shell that then becomes the tool,
// while Tool starts the tool directly.
ToolRun Tool2(const QString& program, const QStringList& args)
{
    QProcess process;
    process.start(program, args);
    ToolRun run;
    if (!process.waitForStarted() || !process.waitForFinished(120000)) {
        // kill only asks for the end, so a second wait follows before the QProcess is destroyed.
        // The error text set here appears in the failure messages, which print run.err.
        process.kill();
        process.waitForFinished();
        run.err = QStringLiteral("did not finish");
        return run;
    }
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2;
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    run.err = QString::fromUtf8(process.readAllStandardError());
    return run;
}

ToolRun Tool(const QStringList& args)
{
    return Tool2(QStringLiteral(SELFPLAY_TOOL), args);
}

QString Q(const std::string& s)
{
    return QString::fromStdString(s);
}

// Has a result, so it can use EXPECT but not ASSERT, which returns without a value. If the tool
// fails or prints no valid JSON, the object comes back empty and the callers' checks of its fields
// fail in turn.
QJsonObject InfoJson(const std::string& path)
{
    const ToolRun run = Tool({QStringLiteral("info"), Q(path), QStringLiteral("--json")});
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    return QJsonDocument::fromJson(run.out.toUtf8()).object();
}

// Puts the writer's index points in the shape info --json prints, an array of [frame, offset]
// pairs, so that the callers compare the whole index at once, its length and order included.
QJsonArray IndexJson(const SectionOffsets& o)
{
    QJsonArray index;
    for (const auto& [frame, offset] : o.indexPoints)
        index.append(QJsonArray{frame, static_cast<qint64>(offset)});
    return index;
}

// Sets a title, a caption and two clicks, so that a field lost on the way shows up against the
// expected text. The texts go in as GBK, the encoding the recording stores. kBrokenFiles patches
// single characters of the click list by their position, so changing the first click {2, 10, 11,
// 1} would move the bytes those rows aim at.
fixture::Section SectionWithClicks(int32_t pictureMode = 1)
{
    fixture::Section s;
    s.pictureMode = pictureMode;
    s.clicks = {{2, 10, 11, 1}, {7, 20, 21, 3}};
    s.settings.showTime = 1;
    s.settings.showClickMarks = 1;
    s.settings.title = QStringToGbk(QStringLiteral("标题"));
    s.extras.captionText = QStringToGbk(QStringLiteral("selfplay 演示"));
    s.extras.captionX = 7;
    s.extras.captionY = 8;
    s.extras.captionFontSize = 20;
    s.extras.captionFontName = QStringToGbk(QStringLiteral("宋体"));
    s.extras.captionFontColor = 0x0000FF;
    s.extras.captionBold = 1;
    return s;
}

// Compares the PNG the tool wrote with the picture the writer was given.
void ExpectFrame(const std::string& file, int section, const fixture::Section& s, int frame,
                 const fixture::TempDir& dir)
{
    const std::string png = dir.path("frame.png");
    // The picture of an earlier call has to go first: the tool refuses to replace an existing file
    // without -y, and an old picture could pass for the new one.
    QFile::remove(Q(png));
    const ToolRun run = Tool({QStringLiteral("frame"), Q(file), QStringLiteral("--section"), QString::number(section),
                              QStringLiteral("--frame"), QString::number(frame), QStringLiteral("-o"), Q(png)});
    // ASSERT leaves only this helper, not the test that called it, so a caller's loop goes on with
    // its next frame. The exact comparison below suits the lossless picture modes; the JPEG tests
    // allow a difference instead.
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    const QImage got(Q(png));
    EXPECT_EQ(fixture::MaxChannelDifference(ToPicture(got), fixture::FramePicture(s, frame)), 0)
        << "section " << section << " frame " << frame;
}

// ---- repair ----------------------------------------------------------------

// A recording as its recorder leaves it when it dies: the last section's
// header still counts no frame, and the file ends wherever the writing stopped.
std::vector<uint8_t> CutAt(std::vector<uint8_t> bytes, const SectionOffsets& last, int64_t size)
{
    // The frame count sits 12 bytes into the stream header; the ToolVerify cases patch the same
    // field. It is cleared before the file is shortened, so the field is still there to write to
    // whatever size is asked for.
    fixture::PatchInt32(bytes, last.streamStart + 12, 0);
    bytes.resize(static_cast<std::size_t>(size));
    return bytes;
}

// The frames of `cut` (one section's records) wholly in a file of `size` bytes.
int32_t WholeFramesBefore(const SectionOffsets& cut, int64_t size)
{
    // The last frame's record ends where the section's texts begin: at the click list if there is
    // one, else at the frame index.
    const int64_t texts = cut.clickListText > 0 ? cut.clickListText : cut.frameIndexText;
    int32_t whole = 0;
    for (std::size_t k = 0; k < cut.frameRecords.size(); ++k) {
        const int64_t end = k + 1 < cut.frameRecords.size() ? cut.frameRecords[k + 1] : texts;
        // A record that ends exactly at the cut counts as whole. A cut at the start of record 7
        // therefore leaves frames 0 to 6, which makes 7, and a cut one byte earlier leaves 6.
        whole += end <= size ? 1 : 0;
    }
    return whole;
}

struct RepairCase {
    const char* name;
    std::vector<fixture::Section> sections; // the last is cut
    std::size_t prefix;                     // bytes of a program in front
};

// Writes each recording whole, cuts copies of it at many places, has the tool repair each copy and
// compares the result with the uncut file. The prediction comes from WholeFramesBefore, and
// pictures and cursor come from the original, so nothing the tool says about itself is taken as
// proof.
TEST(ToolRepair, EveryWholeFrameOfACutRecordingComesBack)
{
    fixture::TempDir dir;
    fixture::Section recorder; // as selfplay-record writes: picture mode 2, a key frame every 5
    recorder.pictureMode = 2;
    recorder.frames = 13;
    fixture::Section runLength;
    runLength.pictureMode = 1;
    runLength.cursor = false;
    fixture::Section jpeg;
    jpeg.pictureMode = 0;
    fixture::Section withSound = recorder;
    withSound.wav = fixture::MakeWav();
    withSound.settings.soundMode = 3;
    const RepairCase cases[] = {
        {"one section, picture mode 2", {recorder}, 0},
        {"behind a program", {recorder}, 70000},
        {"run-length pictures without cursor", {runLength}, 0},
        {"JPEG pictures", {jpeg}, 0},
        {"the third of three sections", {runLength, withSound, recorder}, 3000},
        {"a section with sound after a whole one", {recorder, withSound}, 0},
    };
    for (const RepairCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string whole = dir.path("whole.rec");
        const fixture::Written w = fixture::WriteRecording(whole, c.sections, fixture::ProgramImage(c.prefix));
        ASSERT_TRUE(w.ok) << w.error;
        const std::vector<uint8_t> bytes = fixture::ReadBytes(whole);
        const SectionOffsets& last = w.offsets.back();
        const std::size_t cutIndex = c.sections.size() - 1;
        const int64_t texts = last.clickListText > 0 ? last.clickListText : last.frameIndexText;
        // At a record's start, one byte into it, in its middle, one byte
        // short of its end, behind the last record, and at places a
        // generator picks (seeded: the same places every run).
        std::vector<int64_t> sizes{texts, texts - 1, last.end - 1};
        // Starts at record 2 because repair needs one whole frame to work on: even one byte before
        // record 2 frame 0 is complete. The step of 3 spreads the places over the records without
        // trying each one.
        for (std::size_t k = 2; k < last.frameRecords.size(); k += 3) {
            const int64_t at = last.frameRecords[k];
            sizes.insert(sizes.end(), {at, at + 1, (at + last.frameRecords[k - 1]) / 2 + 3, at - 1});
        }
        uint32_t seed = 7;
        for (int i = 0; i < 6; ++i) {
            seed = seed * 1664525u + 1013904223u;
            // The remainder puts the place at or behind record 1 and in front of the texts, so
            // frame 0 is whole here too. The 32-bit wrap of the generator is defined for unsigned
            // numbers, which gives the same places on every machine.
            sizes.push_back(last.frameRecords[1] + seed % static_cast<uint32_t>(texts - last.frameRecords[1]));
        }
        auto original = fixture::Load(whole, static_cast<int>(cutIndex));
        ASSERT_TRUE(original->ok);
        for (const int64_t size : sizes) {
            SCOPED_TRACE(size);
            const int32_t frames = WholeFramesBefore(last, size);
            // Guards the choice of sizes above: without a whole frame repair refuses the file, and
            // the checks below would not apply.
            ASSERT_GE(frames, 1);
            const std::string cut = dir.path("cut.rec");
            const std::string fixed = dir.path("fixed.rec");
            // The same output name serves every cut. Without the removal the tool would refuse to
            // replace the file, or a result of the cut before could be read as this one's.
            QFile::remove(Q(fixed));
            ASSERT_TRUE(fixture::WriteBytes(cut, CutAt(bytes, last, size)));
            const ToolRun run = Tool({QStringLiteral("repair"), Q(cut), QStringLiteral("-o"), Q(fixed)});
            ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
            // The text stops at "frame", so it fits both "1 frame" and "13 frames", while the word
            // before the number keeps 3 from matching 13.
            EXPECT_TRUE(run.err.contains(QStringLiteral("rebuilt with %1 frame").arg(frames))) << run.err.toStdString();

            const ToolRun verify = Tool({QStringLiteral("verify"), Q(fixed)});
            EXPECT_EQ(verify.exitCode, 0) << verify.out.toStdString();
            // A rebuilt section is reported by verify but is no fault: the exit code stays 0 while
            // the note names the section that was cut.
            EXPECT_TRUE(verify.out.contains(QStringLiteral("section %1: its end records were rebuilt").arg(cutIndex)))
                << verify.out.toStdString();
            // The program in front and the whole sections come back byte for byte.
            const std::vector<uint8_t> got = fixture::ReadBytes(fixed);
            // Checked before the comparison, because std::equal reads last.start bytes from the
            // repaired file without looking at its length.
            ASSERT_GE(got.size(), static_cast<std::size_t>(last.start));
            EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + last.start, got.begin()));

            auto repaired = fixture::Load(fixed, static_cast<int>(cutIndex));
            ASSERT_TRUE(repaired->ok);
            EXPECT_EQ(repaired->layout.sections.size(), c.sections.size());
            const SectionData& section = repaired->section;
            EXPECT_EQ(section.header.frameCount, frames);
            EXPECT_EQ(section.settings.pictureMode, original->section.settings.pictureMode);
            EXPECT_EQ(section.hasSound(), original->section.hasSound());
            EXPECT_EQ(section.settings.soundMode, original->section.settings.soundMode);
            // The index points are copied into pairs, which have a ready comparison. Points of
            // frames behind the cut are left out of the expected list: with points at 0, 5 and 10
            // and 7 whole frames, 0 and 5 remain. Their offsets must be unchanged, since the
            // records stay where they were.
            std::vector<std::pair<int32_t, int32_t>> expectedIndex, gotIndex;
            for (const FrameIndexPoint& p : original->section.frameIndex)
                if (p.frame < frames)
                    expectedIndex.emplace_back(p.frame, p.offset);
            for (const FrameIndexPoint& p : section.frameIndex)
                gotIndex.emplace_back(p.frame, p.offset);
            EXPECT_EQ(gotIndex, expectedIndex);
            // Pictures and cursor states are new for each frame, so each seek has to compose its
            // frame from the file alone and cannot profit from what the seek before left behind.
            for (int32_t f = 0; f < frames; ++f) {
                Picture want, have;
                CursorState wantCursor, haveCursor;
                ASSERT_TRUE(SeekToFrame(original->reader(), f, want, wantCursor));
                ASSERT_TRUE(SeekToFrame(repaired->reader(), f, have, haveCursor)) << "frame " << f;
                EXPECT_EQ(fixture::MaxChannelDifference(have, want), 0) << "frame " << f;
                EXPECT_EQ(haveCursor.x, wantCursor.x) << "frame " << f;
                EXPECT_EQ(haveCursor.y, wantCursor.y) << "frame " << f;
            }
            // The streamed part is evaluated only when the check fails, that is when there is a
            // fault to show, so front is not called on an empty list.
            EXPECT_TRUE(repaired->messages.faults.empty()) << repaired->messages.faults.front().english;
        }
    }
}

// Covers the two ways repair ends without writing a file. Inputs with no whole frame give exit 1
// and a message, while a recording that is complete already gives exit 0 and the words "nothing to
// repair". In both cases the output name must stay unused, so a script cannot count on a file just
// because the exit code is 0.
TEST(ToolRepair, RefusesWhatIsNoRecordingAndLeavesWholeOnesAlone)
{
    fixture::TempDir dir;
    fixture::Section s;
    s.pictureMode = 2;
    const std::string whole = dir.path("whole.rec");
    const fixture::Written w = fixture::WriteRecording(whole, {s}, fixture::ProgramImage(5000));
    ASSERT_TRUE(w.ok);
    const std::vector<uint8_t> bytes = fixture::ReadBytes(whole);
    const SectionOffsets& o = w.offsets[0];
    std::vector<uint8_t> text(4000, 'a');
    struct Refusal {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* says;
    };
    // The last two rows are real recordings cut too early: two bytes before record 1, which leaves
    // frame 0 incomplete, and four bytes into record 0. With no whole frame to keep they are
    // refused in the same words as a text file.
    const Refusal refusals[] = {
        {"an empty file", {}, "is not a recording"},
        {"a program alone", fixture::ProgramImage(70000), "is not a recording"},
        {"text", text, "is not a recording"},
        {"a recording cut inside frame 0", CutAt(bytes, o, o.frameRecords[1] - 2), "is not a recording"},
        {"a recording cut before its first frame", CutAt(bytes, o, o.frameRecords[0] + 4), "is not a recording"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        const std::string input = dir.path("input.rec");
        const std::string fixed = dir.path("fixed.rec");
        ASSERT_TRUE(fixture::WriteBytes(input, r.bytes));
        const ToolRun run = Tool({QStringLiteral("repair"), Q(input), QStringLiteral("-o"), Q(fixed)});
        // Exit 1 and not 2: the command line was right, and it is the file that cannot be used.
        EXPECT_EQ(run.exitCode, 1) << run.err.toStdString();
        EXPECT_TRUE(run.err.contains(QLatin1String(r.says))) << run.err.toStdString();
        EXPECT_FALSE(QFileInfo::exists(Q(fixed)));
    }
    const std::string fixed = dir.path("fixed.rec");
    const ToolRun run = Tool({QStringLiteral("repair"), Q(whole), QStringLiteral("-o"), Q(fixed)});
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains(QStringLiteral("nothing to repair"))) << run.err.toStdString();
    EXPECT_FALSE(QFileInfo::exists(Q(fixed)));
}

// The frames of each section wholly in the first `size` bytes of a file:
// a section's frames count up to the section the cut lies in.
std::vector<int32_t> WholeFramesOfEach(const std::vector<SectionOffsets>& sections, int64_t size)
{
    std::vector<int32_t> frames;
    for (const SectionOffsets& o : sections) {
        frames.push_back(WholeFramesBefore(o, size));
        // A cut exactly at a section's end does not stop the loop, so the next section is added
        // with 0 frames. The caller strips such zeros from the end of the list.
        if (size < o.end)
            break;
    }
    return frames;
}

// Cuts two recordings at 200 places each, this time without clearing the frame count in the
// header, so a cut file still claims all its frames. Each place has a foretold outcome: refused,
// repaired to the listed frames, or left alone because the cut fell on the end of section 0.
TEST(ToolRepair, EveryCutOfTwoRecordingsAtTwoHundredPlaces)
{
    fixture::TempDir dir;
    // One section with sound (Huffman coded, as the recorder packs it) and
    // clicks; two sections behind a program, run-length then zlib pictures.
    fixture::Section withSound;
    withSound.pictureMode = 2;
    withSound.frames = 40;
    withSound.wav = fixture::MakeWav(8000, 1, 3000);
    withSound.settings.soundMode = 3;
    withSound.clicks = {{2, 10, 11, 1}, {9, 20, 21, 2}};
    fixture::Section first;
    first.pictureMode = 1;
    first.frames = 9;
    fixture::Section second;
    second.pictureMode = 2;
    second.iconChangeFrame = 6;
    struct Recording {
        const char* name;
        std::vector<fixture::Section> sections;
        std::vector<uint8_t> prefix;
    };
    // A real program in front, so that where it ends is known (its ELF section headers).
    const std::vector<uint8_t> program = fixture::ReadBytes("/bin/true");
    // Makes sure a program was really read: an absent file or a short script would give a prefix
    // the second recording is not meant to have.
    ASSERT_GT(program.size(), 1000u);
    const Recording recordings[] = {
        {"one section with sound", {withSound}, {}},
        {"two sections behind a program", {first, second}, program},
    };
    constexpr int kCuts = 200;
    for (const Recording& rec : recordings) {
        SCOPED_TRACE(rec.name);
        const std::string whole = dir.path("whole.rec");
        const fixture::Written w = fixture::WriteRecording(whole, rec.sections, rec.prefix);
        ASSERT_TRUE(w.ok) << w.error;
        const std::vector<uint8_t> bytes = fixture::ReadBytes(whole);
        const auto size = static_cast<int64_t>(bytes.size());
        // Cuts start behind the program in front, so the 200 places all fall into the recording
        // itself.
        const auto from = static_cast<int64_t>(rec.prefix.size());
        // One loaded original per section, kept open for all cuts, so that the expected pictures
        // do not depend on any file the tool wrote.
        std::vector<std::unique_ptr<fixture::Loaded>> originals;
        for (std::size_t k = 0; k < rec.sections.size(); ++k) {
            originals.push_back(fixture::Load(whole, static_cast<int>(k)));
            ASSERT_TRUE(originals.back()->ok);
        }
        // Evenly over the recording, each place moved by a seeded generator
        // (the same places every run) so that no stride hides a record.
        uint32_t seed = 11;
        int refused = 0;
        for (int i = 0; i < kCuts; ++i) {
            seed = seed * 1664525u + 1013904223u;
            const int64_t step = (size - from) / kCuts;
            // Cut i falls into its own stretch of step bytes: from + i * step plus a remainder
            // smaller than step. The clamp leaves at least one byte of the recording and takes
            // away at least one. The recording must have 200 bytes or more, as a step of 0 could
            // not divide.
            const int64_t cutSize =
                std::clamp<int64_t>(from + i * step + seed % static_cast<uint32_t>(step), from + 1, size - 1);
            SCOPED_TRACE(cutSize);
            const std::vector<uint8_t> cutBytes(bytes.begin(), bytes.begin() + cutSize);

            // Truncated wherever it was cut behind the first stream header,
            // unless the cut leaves a whole recording (section 0 alone).
            const bool wholeAlone = cutSize == w.offsets[0].end;
            if (cutSize >= w.offsets[0].streamStart + 40 && !wholeAlone) {
                // Each cut is checked in this process through the container reader. Every
                // twentieth also goes through the verify command further down, which must reach
                // the same finding.
                MemoryStream file(cutBytes.data(), cutBytes.size());
                RecordingMessageSink messages;
                ContainerLayout layout;
                ReadContainer(file, layout, messages);
                ReportTruncatedFile(file, layout, messages);
                EXPECT_TRUE(std::any_of(messages.faults.begin(), messages.faults.end(),
                                        [](const auto& f) { return f.english.find("truncated") != std::string::npos; }))
                    << "not called truncated; section 0 at " << w.offsets[0].start << ", frames at "
                    << w.offsets[0].frameRecords.front() << ", texts at " << w.offsets[0].frameIndexText << ", end "
                    << w.offsets[0].end;
            }

            const std::vector<int32_t> frames = WholeFramesOfEach(w.offsets, cutSize);
            // Sections cut before their first whole frame are dropped from the expected result:
            // {9, 0} becomes {9}, a file of one section. Zeros can only stand at the end, since
            // the sections before the cut are whole. An empty list means that there is nothing to
            // repair.
            std::vector<int32_t> kept = frames;
            while (!kept.empty() && kept.back() == 0)
                kept.pop_back();
            const std::string cut = dir.path("cut.rec");
            const std::string fixed = dir.path("fixed.rec");
            QFile::remove(Q(fixed));
            ASSERT_TRUE(fixture::WriteBytes(cut, cutBytes));
            if (i % 20 == 0 && cutSize >= w.offsets[0].streamStart + 40 && !wholeAlone) {
                const ToolRun verify = Tool({QStringLiteral("verify"), Q(cut)});
                EXPECT_EQ(verify.exitCode, 1) << verify.out.toStdString();
                EXPECT_TRUE(verify.out.contains(QStringLiteral("truncated"))) << verify.out.toStdString();
            }
            const ToolRun run = Tool({QStringLiteral("repair"), Q(cut), QStringLiteral("-o"), Q(fixed)});
            // No section has a whole frame, so a refusal is the right result. The loop goes on to
            // the next cut because there is no output to load.
            if (kept.empty()) {
                EXPECT_EQ(run.exitCode, 1) << run.err.toStdString();
                EXPECT_TRUE(run.err.contains(QStringLiteral("no whole frame"))) << run.err.toStdString();
                ++refused;
                continue;
            }
            ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
            // For a recording that is whole as it stands repair writes no file, so the cut file
            // itself is what the checks below read.
            const std::string result = wholeAlone ? cut : fixed;
            EXPECT_EQ(QFileInfo::exists(Q(fixed)), !wholeAlone) << run.err.toStdString();
            for (std::size_t k = 0; k < kept.size(); ++k) {
                SCOPED_TRACE(k);
                auto repaired = fixture::Load(result, static_cast<int>(k));
                ASSERT_TRUE(repaired->ok) << run.err.toStdString();
                // Compared by ASSERT, because the frame loop below relies on this section and its
                // frame count being as foretold.
                ASSERT_EQ(repaired->layout.sections.size(), kept.size());
                ASSERT_EQ(repaired->section.header.frameCount, kept[k]) << run.err.toStdString();
                EXPECT_EQ(repaired->section.hasSound(), originals[k]->section.hasSound());
                for (int32_t f = 0; f < kept[k]; ++f) {
                    Picture want, have;
                    CursorState wantCursor, haveCursor;
                    ASSERT_TRUE(SeekToFrame(originals[k]->reader(), f, want, wantCursor));
                    ASSERT_TRUE(SeekToFrame(repaired->reader(), f, have, haveCursor)) << "frame " << f;
                    EXPECT_EQ(fixture::MaxChannelDifference(have, want), 0) << "frame " << f;
                    EXPECT_EQ(haveCursor.x, wantCursor.x) << "frame " << f;
                    EXPECT_EQ(haveCursor.y, wantCursor.y) << "frame " << f;
                }
                EXPECT_TRUE(repaired->messages.faults.empty()) << repaired->messages.faults.front().english;
            }
        }
        // Cuts before the first whole frame (and only those) are refused.
        EXPECT_GT(refused, 0);
        // refused counts the cuts whose expected result is empty, so these bounds test the spread
        // of the places: some lie before the first whole frame, and more than half lie behind it,
        // where frames can be compared.
        EXPECT_LT(refused, kCuts / 2);
    }
}

// The track of a section of a repaired file, unpacked.
std::vector<uint8_t> TrackOf(const std::string& path, int section)
{
    // Unpacks the track by the library's own extraction, without running the tool. A section that
    // does not load or has no sound gives an empty vector, which cannot equal an expected track,
    // as that one has at least its header.
    auto loaded = fixture::Load(path, section);
    EXPECT_TRUE(loaded->ok);
    const SectionData& s = loaded->section;
    std::vector<uint8_t> wav;
    if (!loaded->ok || !s.hasSound())
        return wav;
    // Confines the stream to the sound block and moves to its start before anything is unpacked,
    // so the reading begins at the block and not where loading left off.
    loaded->file->setWindow(s.soundBlockStart, s.soundBlockEnd());
    loaded->file->seek(s.soundBlockStart);
    RecordingMessageSink messages;
    EXPECT_EQ(ExtractSoundTo(
                  *loaded->file, s.settings.soundMode,
                  [&](const uint8_t* data, std::size_t n) {
                      // The track arrives in pieces, which are joined in the order they come.
                      wav.insert(wav.end(), data, data + n);
                      return true;
                  },
                  messages),
              1);
    return wav;
}

// The click list text of a section (its settings say it has one).
std::string ClickTextOf(const std::string& path, const SectionData& s)
{
    const std::vector<uint8_t> bytes = fixture::ReadBytes(path);
    // Found backwards from the section's end. The number stored at end - 228 is taken off end -
    // 232 to reach l2, the click list's length, which stands behind its text. With an end of 1000
    // and 30 stored, l2At is 738; if l2 is 20, the text is bytes 718 to 737. This holds only for a
    // section that has a click list.
    const int64_t l2At = s.end - 232 - fixture::Int32At(bytes, s.end - 228);
    const int32_t l2 = fixture::Int32At(bytes, l2At);
    return std::string(bytes.begin() + l2At - l2, bytes.begin() + l2At);
}

// What a track of `samples` samples holds: raw samples from `first` on, silence after the raw file's end.
std::vector<uint8_t> ExpectedTrack(const std::vector<int16_t>& raw, int64_t first, int64_t end, int rate,
                                   int64_t samples)
{
    // The header states the full number of samples, including those that are filled up with
    // silence below.
    std::vector<uint8_t> wav = PcmWavHeader(rate, samples);
    for (int64_t i = 0; i < samples; ++i) {
        // end is the index behind the section's last raw sample: the next section's first, or the
        // raw file's length. From there on the track holds zeros, which keeps it as long as its
        // pictures.
        const int16_t v = first + i < end ? raw[static_cast<std::size_t>(first + i)] : 0;
        // Samples are stored low byte first, as WAV has them: -2 is 0xFFFE and becomes FE FF.
        wav.push_back(static_cast<uint8_t>(v & 0xFF));
        wav.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
    }
    return wav;
}

// Sets up what a stopped recorder leaves: the recording, and beside it under hidden names the raw
// sound, the sound map, a reserve file and, for a whole recording, a half-made copy. repair has to
// put the sound into its output and delete those helper files, but leave the recording it read in
// place.
TEST(ToolRepair, PutsBackTheSoundTheRecorderKeptAndRemovesWhatItLeft)
{
    fixture::TempDir dir;
    // The recorder's live file: sections without sound (picture mode 2, clicks),
    // the sound raw beside it, 16-bit mono.
    fixture::Section live;
    live.pictureMode = 2;
    live.frames = 12;
    live.clicks = {{3, 5, 6, 1}};
    fixture::Section later = live;
    later.frames = 20;
    // Neighbouring samples differ by 37 or by the jump at the wrap, so a track that starts a
    // sample early or late does not compare equal.
    std::vector<int16_t> raw(40000);
    for (std::size_t i = 0; i < raw.size(); ++i)
        raw[i] = static_cast<int16_t>(static_cast<int32_t>(i * 37 % 60001) - 30000);
    // A line of the sound map gives the section's number, its first raw sample and its rate:
    // "section 0 1500 8000" begins at sample 1500 with 8000 samples a second. The fields first,
    // end and rate repeat this as numbers for ExpectedTrack.
    struct Case {
        const char* name;
        std::vector<fixture::Section> sections;
        const char* soundMap;       // nullptr: none beside the recording
        int32_t cutInFrame;         // the last section cut at this frame's record; −1: left whole
        std::vector<int64_t> first; // each section's first raw sample
        std::vector<int64_t> end;   // where its raw samples end
        int rate;
    };
    // In the first row 7 frames of 100 ms at 8000 Hz need 5600 samples, fewer than the 38500 left
    // in the raw file, so the rest is dropped. In the second row section 1 needs 15 * 1600 = 24000
    // samples but has 15000, so 9000 samples of silence follow.
    const Case cases[] = {
        {"one section cut, its raw sound longer than its pictures",
         {live},
         "section 0 1500 8000\n",
         7,
         {1500},
         {40000},
         8000},
        {"the second section cut, its raw sound shorter than its pictures",
         {live, later},
         "section 0 0 16000\nsection 1 25000 16000\n",
         15,
         {0, 25000},
         {25000, 40000},
         16000},
        {"no sound map: from the raw file's start at 22050 Hz", {live}, nullptr, 9, {0}, {40000}, 22050},
        {"a whole recording whose sound was being put together",
         {live, later},
         "section 0 0 8000\nsection 1 9600 8000\n",
         -1,
         {0, 9600},
         {9600, 40000},
         8000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string whole = dir.path("whole.rec");
        const fixture::Written w = fixture::WriteRecording(whole, c.sections);
        ASSERT_TRUE(w.ok) << w.error;
        std::vector<uint8_t> bytes = fixture::ReadBytes(whole);
        const SectionOffsets& last = w.offsets.back();
        // Cuts three bytes into the record of that frame, so the frames in front of it are whole
        // and their number equals cutInFrame. With -1 the recording keeps its full length.
        if (c.cutInFrame >= 0)
            bytes = CutAt(bytes, last, last.frameRecords[static_cast<std::size_t>(c.cutInFrame)] + 3);
        const std::string recording = dir.path("lesson.rec");
        ASSERT_TRUE(fixture::WriteBytes(recording, bytes));
        // The samples go to the raw file in the machine's own byte order. This agrees with
        // ExpectedTrack's low byte first on a little-endian machine.
        const std::vector<uint8_t> rawBytes(reinterpret_cast<const uint8_t*>(raw.data()),
                                            reinterpret_cast<const uint8_t*>(raw.data() + raw.size()));
        // The helper files are named after the recording: a dot, its full name and an ending.
        // repair has to find them from the input's name, as the output is called something else.
        const std::string sound = dir.path(".lesson.rec.sound");
        const std::string map = dir.path(".lesson.rec.soundmap");
        const std::string reserve = dir.path(".lesson.rec.reserve");
        const std::string assembling = dir.path(".lesson.rec.assembling");
        ASSERT_TRUE(fixture::WriteBytes(sound, rawBytes));
        if (c.soundMap) {
            ASSERT_TRUE(
                fixture::WriteBytes(map, std::vector<uint8_t>(c.soundMap, c.soundMap + std::strlen(c.soundMap))));
        }
        ASSERT_TRUE(fixture::WriteBytes(reserve, std::vector<uint8_t>(1000)));
        // A copy that was being put together stands only beside a whole recording, here as its
        // first 5000 bytes. The recording must therefore be at least that long.
        if (c.cutInFrame < 0) {
            ASSERT_TRUE(fixture::WriteBytes(assembling, std::vector<uint8_t>(bytes.begin(), bytes.begin() + 5000)));
        }

        const std::string fixed = dir.path("fixed.rec");
        QFile::remove(Q(fixed));
        const ToolRun run = Tool({QStringLiteral("repair"), Q(recording), QStringLiteral("-o"), Q(fixed)});
        ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
        EXPECT_TRUE(run.err.contains(QStringLiteral("sound put back"))) << run.err.toStdString();
        for (const std::string& left : {sound, map, reserve, assembling})
            EXPECT_FALSE(QFileInfo::exists(Q(left))) << left;
        // The input has to survive although its helper files are deleted.
        EXPECT_TRUE(QFileInfo::exists(Q(recording)));

        for (std::size_t k = 0; k < c.sections.size(); ++k) {
            SCOPED_TRACE(k);
            // Only the last section can be cut. The sections before it keep their full number of
            // frames, and their click lists are compared as well.
            const bool cutHere = k + 1 == c.sections.size() && c.cutInFrame >= 0;
            const int32_t frames = cutHere ? c.cutInFrame : c.sections[k].frames;
            auto repaired = fixture::Load(fixed, static_cast<int>(k));
            ASSERT_TRUE(repaired->ok);
            EXPECT_EQ(repaired->section.header.frameCount, frames);
            // A whole section keeps its clicks and settings; the track is as long as the pictures.
            if (!cutHere) {
                // The text starts with the click {3, 5, 6, 1}, one number a line. Finding it
                // unchanged shows that putting in a sound block did not disturb the records at the
                // section's end.
                EXPECT_EQ(ClickTextOf(fixed, repaired->section), "3\r\n5\r\n6\r\n1\r\n10\r\n10\r\n0\r\n0\r\n");
            }
            // The track's length comes from the pictures, not from the raw sound: 9 frames of 100
            // ms at 22050 Hz make 19845 samples.
            const int64_t samples = int64_t{100} * frames * c.rate / 1000;
            EXPECT_EQ(TrackOf(fixed, static_cast<int>(k)), ExpectedTrack(raw, c.first[k], c.end[k], c.rate, samples));
            const ToolRun verify = Tool({QStringLiteral("verify"), Q(fixed)});
            EXPECT_EQ(verify.exitCode, 0) << verify.out.toStdString();
            // Every fifth frame is compared with the picture the writer was given, to show that
            // the frames still decode with a sound block in the section.
            for (int32_t f = 0; f < frames; f += 5) {
                Picture have;
                CursorState cursor;
                ASSERT_TRUE(SeekToFrame(repaired->reader(), f, have, cursor));
                EXPECT_EQ(fixture::MaxChannelDifference(have, fixture::FramePicture(c.sections[k], f)), 0);
            }
        }
    }
}

// A cut in the trailer spares the section's own settings and clicks; a cut
// in its settings does not, and defaults take their place.
TEST(ToolRepair, KeepsTheSettingsAndClicksACutSpared)
{
    fixture::TempDir dir;
    const fixture::Section s = SectionWithClicks(2);
    const std::string whole = dir.path("whole.rec");
    const fixture::Written w = fixture::WriteRecording(whole, {s});
    ASSERT_TRUE(w.ok) << w.error;
    const std::vector<uint8_t> bytes = fixture::ReadBytes(whole);
    const SectionOffsets& o = w.offsets[0];
    // Loaded whole first, to take the click list text as the writer made it; the repaired files
    // are compared with that.
    auto original = fixture::Load(whole);
    ASSERT_TRUE(original->ok);
    const std::string clicks = ClickTextOf(whole, original->section);
    // The trailer is the section's last 44 bytes. A cut at end - 44 loses all of it but leaves the
    // settings complete, while end - 45 takes their last byte as well, and then they are not kept
    // at all.
    const struct {
        const char* name;
        int64_t size;
        bool spared;
    } cases[] = {
        {"one byte short", o.end - 1, true},
        {"at the trailer's start", o.end - 44, true},
        {"one byte into the settings' end", o.end - 45, false},
        {"inside the index", o.frameIndexText + 3, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string cut = dir.path("cut.rec");
        const std::string fixed = dir.path("fixed.rec");
        QFile::remove(Q(fixed));
        ASSERT_TRUE(fixture::WriteBytes(cut, CutAt(bytes, o, c.size)));
        const ToolRun run = Tool({QStringLiteral("repair"), Q(cut), QStringLiteral("-o"), Q(fixed)});
        ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
        auto repaired = fixture::Load(fixed);
        ASSERT_TRUE(repaired->ok);
        const PlaySettings& got = repaired->section.settings;
        EXPECT_EQ(repaired->section.header.frameCount, s.frames);
        // Compared with spared instead of true, so each line tests both directions: where the
        // settings survive the title must be the recorded one, and where they are lost it must not
        // be.
        EXPECT_EQ(got.title == s.settings.title, c.spared);
        EXPECT_EQ(got.showTime == 1, c.spared);
        EXPECT_EQ(got.hasClickList == 1, c.spared);
        // Asked only for a spared list, because ClickTextOf works on a section that has one.
        if (c.spared) {
            EXPECT_EQ(ClickTextOf(fixed, repaired->section), clicks);
        }
        // Has to be 2 even where the settings are lost, since the frames left in the file are in
        // that mode and would not decode in another.
        EXPECT_EQ(got.pictureMode, 2);
        const ToolRun verify = Tool({QStringLiteral("verify"), Q(fixed)});
        EXPECT_EQ(verify.exitCode, 0) << verify.out.toStdString();
    }
}

// ---- info ------------------------------------------------------------------

TEST(ToolInfo, TextNamesWhatTheSectionHolds)
{
    fixture::TempDir dir;
    const std::string file = dir.path("one.rec");
    const fixture::Section s = SectionWithClicks();
    const fixture::Written w = fixture::WriteRecording(file, {s});
    ASSERT_TRUE(w.ok) << w.error;

    const ToolRun run = Tool({QStringLiteral("info"), Q(file)});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    const auto& o = w.offsets[0];
    // Builds the "frame@offset" list from the writer's own offsets, so the expected text follows
    // when the size of a record changes.
    QStringList points;
    for (const auto& [frame, offset] : o.indexPoints)
        points << QStringLiteral("%1@%2").arg(frame).arg(offset);
    // Twelve frames of 100 ms are 1200 ms, printed as 0:01.200. Each piece of text is looked for
    // by itself, so their order and the lines between them are left open.
    for (const QString& expected : {
             QStringLiteral("1 section (single section), 0:01.200 in all"),
             QStringLiteral("picture: 64 x 48, mode 1"),
             QStringLiteral("frames: 12 at 100 ms, 0:01.200"),
             QStringLiteral("sound: none"),
             QStringLiteral("cursor: yes"),
             QStringLiteral("index points: %1 (%2)").arg(o.indexPoints.size()).arg(points.join(QLatin1Char(' '))),
             QStringLiteral("clicks: 2"),
             QStringLiteral("title: \"标题\""),
             QStringLiteral("showTime=1"),
             QStringLiteral("caption: \"selfplay 演示\" at 7,8, font \"宋体\" 20 pt, colour 0x0000ff, bold"),
         })
        EXPECT_TRUE(run.out.contains(expected)) << expected.toStdString() << "\nin:\n" << run.out.toStdString();
}

// Reads the same first section twice, alone and followed by a second one, so the fields must come
// out alike from a file with a single section and from one with several. The second section
// differs in cursor, frame count, interval and picture mode, which shows fields taken from the
// wrong section.
TEST(ToolInfo, JsonOfOneAndOfTwoSections)
{
    fixture::TempDir dir;
    fixture::Section first = SectionWithClicks(2);
    first.name = QStringToGbk(QStringLiteral("第一节"));
    first.wav = fixture::MakeWav();
    first.settings.soundMode = 3;
    fixture::Section second;
    second.name = QStringToGbk(QStringLiteral("第二节"));
    second.cursor = false;
    second.frames = 7;
    second.frameInterval = 40;
    second.pictureMode = 3;

    for (const bool two : {false, true}) {
        const std::string file = dir.path(two ? "two.rec" : "one.rec");
        std::vector<fixture::Section> sections{first};
        if (two)
            sections.push_back(second);
        const fixture::Written w = fixture::WriteRecording(file, sections, fixture::ProgramImage(3000));
        ASSERT_TRUE(w.ok) << w.error;
        const QJsonObject root = InfoJson(file);
        EXPECT_EQ(root[QStringLiteral("multiSection")].toBool(), two);
        const QJsonArray list = root[QStringLiteral("sections")].toArray();
        ASSERT_EQ(list.size(), static_cast<qsizetype>(sections.size()));

        const QJsonObject a = list[0].toObject();
        if (two) {
            EXPECT_EQ(a[QStringLiteral("name")].toString(), QStringLiteral("第一节"));
        }
        EXPECT_EQ(a[QStringLiteral("start")].toInteger(), w.offsets[0].start);
        EXPECT_EQ(a[QStringLiteral("end")].toInteger(), w.offsets[0].end);
        // The length of the program in front, behind which the recording's data begins.
        EXPECT_EQ(a[QStringLiteral("dataStart")].toInteger(), 3000);
        EXPECT_EQ(a[QStringLiteral("streamStart")].toInteger(), w.offsets[0].streamStart);
        EXPECT_EQ(a[QStringLiteral("width")].toInt(), 64);
        EXPECT_EQ(a[QStringLiteral("height")].toInt(), 48);
        EXPECT_EQ(a[QStringLiteral("frameCount")].toInt(), 12);
        EXPECT_EQ(a[QStringLiteral("frameInterval")].toInt(), 100);
        // Compared as a JSON value and not through toBool, which gives false for a field that is
        // absent or of another type. For the fields expected to be false such a mistake would
        // otherwise pass.
        EXPECT_EQ(a[QStringLiteral("hasCursor")], QJsonValue(true));
        EXPECT_EQ(a[QStringLiteral("pictureMode")].toInt(), 2);
        EXPECT_EQ(a[QStringLiteral("soundMode")].toInt(), 3);
        // The length of the whole WAV file with its header, not of the samples alone, and before
        // any packing, since sound mode 3 stores the track in another form.
        EXPECT_EQ(a[QStringLiteral("trackLength")].toInteger(), static_cast<qint64>(first.wav.size()));
        EXPECT_EQ(a[QStringLiteral("showTime")], QJsonValue(true));
        EXPECT_EQ(a[QStringLiteral("showClickMarks")], QJsonValue(true));
        EXPECT_EQ(a[QStringLiteral("hasClickList")], QJsonValue(true));
        EXPECT_EQ(a[QStringLiteral("fullScreen")], QJsonValue(true));
        EXPECT_EQ(a[QStringLiteral("loop")], QJsonValue(false));
        EXPECT_EQ(a[QStringLiteral("backColor")].toInt(), 0xFFFFFF);
        EXPECT_EQ(a[QStringLiteral("title")].toString(), QStringLiteral("标题"));
        EXPECT_EQ(a[QStringLiteral("captionText")].toString(), QStringLiteral("selfplay 演示"));
        EXPECT_EQ(a[QStringLiteral("captionX")].toInt(), 7);
        EXPECT_EQ(a[QStringLiteral("captionY")].toInt(), 8);
        EXPECT_EQ(a[QStringLiteral("captionFontSize")].toInt(), 20);
        EXPECT_EQ(a[QStringLiteral("captionFontName")].toString(), QStringLiteral("宋体"));
        EXPECT_EQ(a[QStringLiteral("captionFontColor")].toInt(), 0x0000FF);
        EXPECT_EQ(a[QStringLiteral("captionBold")], QJsonValue(true));
        EXPECT_EQ(a[QStringLiteral("captionItalic")], QJsonValue(false));
        EXPECT_EQ(a[QStringLiteral("frameIndex")].toArray(), IndexJson(w.offsets[0]));
        EXPECT_EQ(a[QStringLiteral("clickCount")].toInt(), 2);
        EXPECT_EQ(a[QStringLiteral("durationMs")].toInt(), 1200);
        EXPECT_EQ(a[QStringLiteral("duration")].toString(), QStringLiteral("0:01.200"));
        // The track lasts 100 ms while the pictures last 1200 ms. The sound has its own duration,
        // and the section's durationMs follows the frames.
        const QJsonObject sound{{"coding", "PCM"}, {"bits", 16}, {"rate", 8000}, {"channels", 1}, {"durationMs", 100}};
        EXPECT_EQ(a[QStringLiteral("sound")].toObject(), sound);
        // The second section adds 7 frames of 40 ms, which is 280 ms.
        EXPECT_EQ(root[QStringLiteral("durationMs")].toInt(), two ? 1200 + 280 : 1200);
        if (!two)
            continue;

        const QJsonObject b = list[1].toObject();
        EXPECT_EQ(b[QStringLiteral("name")].toString(), QStringLiteral("第二节"));
        EXPECT_EQ(b[QStringLiteral("start")].toInteger(), w.offsets[1].start);
        EXPECT_EQ(b[QStringLiteral("end")].toInteger(), w.offsets[1].end);
        // Every section carries section 0's dataStart.
        EXPECT_EQ(b[QStringLiteral("dataStart")].toInteger(), 3000);
        EXPECT_EQ(b[QStringLiteral("streamStart")].toInteger(), w.offsets[1].streamStart);
        EXPECT_EQ(b[QStringLiteral("streamHeaderPos")].toInt(), 0);
        EXPECT_FALSE(b[QStringLiteral("hasSound")].toBool());
        EXPECT_EQ(b[QStringLiteral("hasCursor")], QJsonValue(false));
        // For a section without a track the "sound" object is left out altogether, not given with
        // empty values.
        EXPECT_FALSE(b.contains(QStringLiteral("sound")));
        EXPECT_EQ(b[QStringLiteral("frameCount")].toInt(), 7);
        EXPECT_EQ(b[QStringLiteral("pictureMode")].toInt(), 3);
        EXPECT_EQ(b[QStringLiteral("clickCount")].toInt(), 0);
        EXPECT_EQ(b[QStringLiteral("durationMs")].toInt(), 280);
        EXPECT_EQ(b[QStringLiteral("frameIndex")].toArray(), IndexJson(w.offsets[1]));
    }
}

// A WAV file of `frames` sample frames in a coding of libsndfile's.
std::vector<uint8_t> CodedWav(const fixture::TempDir& dir, int rate, int channels, int subtype, int frames)
{
    const std::string path = dir.path("coded.wav");
    // Zeroed first, as sf_open reads this struct when it writes a file; the three fields set below
    // are what it needs.
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | subtype;
    // An empty vector tells the caller that libsndfile could not make the file, and the test
    // asserts against it.
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f)
        return {};
    // Interleaved, so there are frames times channels values. sf_writef_float counts frames, not
    // values.
    std::vector<float> samples(static_cast<std::size_t>(frames) * static_cast<std::size_t>(channels));
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<float>(std::sin(static_cast<double>(i) * 0.01) * 0.5);
    sf_writef_float(f, samples.data(), frames);
    // Closed before the file is read back, because libsndfile completes the lengths in the header
    // when it closes.
    sf_close(f);
    return fixture::ReadBytes(path);
}

TEST(ToolInfo, LengthsAndTrackFormats)
{
    fixture::TempDir dir;
    struct Case {
        int32_t frames;
        int32_t interval;
        int rate, channels, subtype, samples; // rate 0: no sound
        const char* framesLine;
        const char* soundText;
    };
    // The sample counts fit the pictures: 9600 samples at 8000 Hz are 1.2 s, just as 12 frames of
    // 100 ms are. The last row has 3 frames of 1300000 ms, 3900 seconds, to reach the form with
    // hours, 1:05:00.000. For ADPCM the expected text stops after the full second, because block
    // rounding changes the rest.
    const Case cases[] = {
        {12, 100, 8000, 1, SF_FORMAT_PCM_16, 9600, "frames: 12 at 100 ms, 0:01.200",
         "PCM 16-bit, 8000 Hz, mono, 0:01.200"},
        {1, 100, 44100, 2, SF_FORMAT_FLOAT, 4410, "frames: 1 at 100 ms, 0:00.100",
         "float 32-bit, 44100 Hz, stereo, 0:00.100"},
        {5, 40, 8000, 1, SF_FORMAT_ULAW, 1600, "frames: 5 at 40 ms, 0:00.200", "µ-law 8-bit, 8000 Hz, mono, 0:00.200"},
        {12, 100, 11025, 2, SF_FORMAT_PCM_U8, 13230, "frames: 12 at 100 ms, 0:01.200",
         "PCM 8-bit, 11025 Hz, stereo, 0:01.200"},
        // ADPCM rounds its length to whole blocks.
        {12, 100, 22050, 1, SF_FORMAT_IMA_ADPCM, 26460, "frames: 12 at 100 ms, 0:01.200",
         "IMA ADPCM 4-bit, 22050 Hz, mono, 0:01."},
        {3, 1300000, 0, 0, 0, 0, "frames: 3 at 1300000 ms, 1:05:00.000", nullptr},
    };
    std::vector<fixture::Section> sections;
    for (const Case& c : cases) {
        fixture::Section s;
        s.frames = c.frames;
        s.frameInterval = c.interval;
        // A rate of 0 marks the row without sound, whose section keeps the writer's default of no
        // track.
        if (c.rate > 0) {
            s.wav = CodedWav(dir, c.rate, c.channels, c.subtype, c.samples);
            ASSERT_FALSE(s.wav.empty());
            s.settings.soundMode = 1;
        }
        sections.push_back(s);
    }
    const std::string file = dir.path("lengths.rec");
    ASSERT_TRUE(fixture::WriteRecording(file, sections).ok);
    const ToolRun run = Tool({QStringLiteral("info"), Q(file)});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    // The sum of all rows: 1200 + 100 + 200 + 1200 + 1200 + 3900000 ms make 3903900 ms, which is
    // 1:05:03.900.
    EXPECT_TRUE(run.out.contains(QStringLiteral("6 sections (section table), 1:05:03.900 in all")))
        << run.out.toStdString();
    const QStringList lines = run.out.split(QLatin1Char('\n'));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.framesLine);
        // Finds the line that heads the section; the space behind the number keeps section 1 from
        // matching a section 10. The frames line is expected three lines below it and the sound
        // line four, so a line added to info's text in between moves both.
        qsizetype head = -1;
        for (qsizetype l = 0; l < lines.size(); ++l)
            if (lines[l].startsWith(QStringLiteral("section %1 ").arg(i)))
                head = l;
        ASSERT_GE(head, 0);
        EXPECT_EQ(lines[head + 3], QStringLiteral("  ") + QLatin1String(c.framesLine));
        const QString sound = lines[head + 4];
        if (c.soundText)
            EXPECT_TRUE(sound.contains(QStringLiteral(": ") + QString::fromUtf8(c.soundText))) << sound.toStdString();
        else
            EXPECT_EQ(sound, QStringLiteral("  sound: none"));
    }
}

// ---- frame -----------------------------------------------------------------

TEST(ToolFrame, LosslessPicturesComeBackPixelExact)
{
    fixture::TempDir dir;
    // Mode 0 is JPEG and loses detail, so it is absent here. The other three have to give back
    // each pixel, which is why ExpectFrame allows no difference.
    for (const int32_t mode : {1, 2, 3}) {
        fixture::Section first;
        first.pictureMode = mode;
        fixture::Section second;
        second.pictureMode = mode;
        second.width = 37; // odd width: padded rows
        second.height = 21;
        // Without a cursor the records are laid out differently, so the second section also tests
        // seeking over the shorter form.
        second.cursor = false;
        const std::string file = dir.path("frames.rec");
        ASSERT_TRUE(fixture::WriteRecording(file, {first, second}).ok);
        // 4 and 5 sit just before and on an index point; 3 and 9 change nothing.
        for (const int frame : {0, 3, 4, 5, 6, 9, 11})
            ExpectFrame(file, 0, first, frame, dir);
        for (const int frame : {0, 5, 8})
            ExpectFrame(file, 1, second, frame, dir);
    }
}

// A frame or section the file does not have is a usage mistake: exit 2 and
// the numbers that are valid.
TEST(ToolFrame, FrameOrSectionOutsideTheFileIsAUsageError)
{
    fixture::TempDir dir;
    const QString file = Q(dir.path("r.rec"));
    fixture::Section second;
    second.frames = 7;
    ASSERT_TRUE(fixture::WriteRecording(file.toStdString(), {fixture::Section{}, second}).ok);
    const QString png = Q(dir.path("x.png"));
    struct Case {
        QStringList args;
        const char* says;
    };
    // Each number is the first one that is not valid, or lies beyond it: 12 frames end at 11, 7
    // frames at 6, two sections at 1. The row with --from but no --section is refused because with
    // two sections a frame number alone does not say which one is meant.
    const Case cases[] = {
        {{"frame", file, "--frame", "12", "-o", png}, "frames 0 to 11"},
        {{"frame", file, "--section", "1", "--frame", "7", "-o", png}, "frames 0 to 6"},
        {{"frame", file, "--section", "2", "--frame", "0", "-o", png}, "sections are 0 to 1"},
        {{"sound", file, "--section", "2", "-o", Q(dir.path("x.wav"))}, "sections are 0 to 1"},
        {{"export", file, "--section", "2", "-o", Q(dir.path("x.mp4"))}, "sections are 0 to 1"},
        {{"export", file, "--from", "2", "-o", Q(dir.path("x.mp4"))}, "--section 0 to 1"},
        {{"export", file, "--section", "1", "--to", "7", "-o", Q(dir.path("x.mp4"))}, "frames 0 to 6"},
        {{"export", file, "--section", "1", "--from", "9", "-o", Q(dir.path("x.mp4"))}, "frames 0 to 6"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(QLatin1Char(' ')).toStdString());
        const ToolRun run = Tool(c.args);
        EXPECT_EQ(run.exitCode, 2) << run.err.toStdString();
        EXPECT_TRUE(run.err.contains(QLatin1String(c.says))) << run.err.toStdString();
    }
    // A refused command must leave neither its output nor a hidden file begun for it, so hidden
    // names are listed as well.
    EXPECT_TRUE(QDir(Q(dir.dir())).entryList(QDir::Files | QDir::Hidden).filter(QStringLiteral("x.")).isEmpty());
}

// The extension of the name chooses the format.
TEST(ToolFrame, WritesTheFormatItsNameAsksFor)
{
    fixture::TempDir dir;
    const fixture::Section s;
    const QString file = Q(dir.path("r.rec"));
    ASSERT_TRUE(fixture::WriteRecording(file.toStdString(), {s}).ok);
    struct Case {
        const char* name;
        QByteArray magic; // "" for a name that is refused
    };
    // "b.PNG" shows that the case of the extension does not matter. The expected bytes are the
    // signatures PNG and JPEG files start with, so a file of the wrong format under the right name
    // is found.
    const Case cases[] = {
        {"a.png", QByteArray("\x89PNG")},
        {"b.PNG", QByteArray("\x89PNG")},
        {"c.jpg", QByteArray("\xFF\xD8\xFF")},
        {"d.jpeg", QByteArray("\xFF\xD8\xFF")},
        {"e.gif", {}},
        {"f", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString out = Q(dir.path(c.name));
        const ToolRun run = Tool({"frame", file, "--frame", "5", "-o", out});
        // An empty magic marks a name the tool cannot turn into a format. That is a usage mistake,
        // so exit 2 and no file.
        if (c.magic.isEmpty()) {
            EXPECT_EQ(run.exitCode, 2);
            EXPECT_FALSE(QFile::exists(out));
            continue;
        }
        ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
        QFile f(out);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_TRUE(f.readAll().startsWith(c.magic));
        // JPEG loses a little; the picture is still frame 5.
        const QImage got = QImage(out).convertToFormat(QImage::Format_RGB32);
        EXPECT_LE(fixture::MaxChannelDifference(ToPicture(got), fixture::FramePicture(s, 5)),
                  c.magic.startsWith('\xFF') ? 64 : 0);
    }
}

// ---- verify ----------------------------------------------------------------

TEST(ToolVerify, CleanRecordingsPass)
{
    fixture::TempDir dir;
    fixture::Section first = SectionWithClicks(2);
    first.wav = fixture::MakeWav();
    first.settings.soundMode = 2;
    fixture::Section second;
    second.pictureMode = 0; // JPEG
    const std::string file = dir.path("clean.rec");
    ASSERT_TRUE(fixture::WriteRecording(file, {first, second}, fixture::ProgramImage(1000)).ok);
    const ToolRun run = Tool({QStringLiteral("verify"), Q(file)});
    EXPECT_EQ(run.exitCode, 0) << run.out.toStdString() << run.err.toStdString();
    // Two sections of 12 frames make the 24. Only the end of the output is compared, because the
    // line starts with the folder's path.
    EXPECT_TRUE(run.out.endsWith(QStringLiteral("clean.rec: no faults (2 sections, 24 frames)\n")))
        << run.out.toStdString();
}

TEST(ToolVerify, AFaultInALaterSectionNamesItsSectionAndFrame)
{
    fixture::TempDir dir;
    const std::string file = dir.path("two.rec");
    const fixture::Written w = fixture::WriteRecording(file, {fixture::Section{}, fixture::Section{}});
    ASSERT_TRUE(w.ok);
    std::vector<uint8_t> bytes = fixture::ReadBytes(file);
    // The cursor block without an icon is 12 bytes: x, y and an icon length of 0. The end marker
    // behind it is minus the frame's number, -3 here.
    const int64_t at = w.offsets[1].frameRecords[3] + 12; // frame 3 is empty: cursor block, end marker
    fixture::PatchInt32(bytes, at, -4);
    ASSERT_TRUE(fixture::WriteBytes(file, bytes));
    const ToolRun run = Tool({QStringLiteral("verify"), Q(file)});
    EXPECT_EQ(run.exitCode, 1);
    // The whole output is compared, not a part of it. One wrong marker must be reported as one
    // fault, and reading must go on behind it, since all 24 frames are still counted.
    EXPECT_EQ(run.out, QStringLiteral("offset %1 (section 1, frame 3): end marker is -4, not -3\n"
                                      "%2: 1 fault (2 sections, 24 frames)\n")
                           .arg(at)
                           .arg(Q(file)))
        << run.out.toStdString();
}

// One fault per file: where it lies and the words that name it.
struct BrokenFile {
    // Used by SCOPED_TRACE, so a failure names its row.
    const char* name;
    int32_t pictureMode;
    bool sound;
    // Breaks the bytes; returns the offset verify must name.
    std::function<int64_t(std::vector<uint8_t>&, const SectionOffsets&)> breakIt;
    // Compared exactly, inside the brackets behind the offset. A fault that belongs to no single
    // frame has the section alone.
    const char* place; // the section, and the frame whose record holds the fault
    const char* words;
    // Stands last with a default, so that rows without sound, or with sound stored in mode 1, can
    // leave it out.
    int32_t soundMode = 1; // of the track, with sound
};

// Where the packed picture of frame 0 starts. The 4 bytes in front of it hold its length, which
// the JPEG rows read at payload - 4. It counts on frame 0 carrying the arrow icon; another icon
// would shift the result by the difference in size.
int64_t FirstPayloadAt(const SectionOffsets& o)
{
    // Frame 0: cursor x, y, icon length, the icon, then the payload length.
    return o.frameRecords[0] + 12 + static_cast<int64_t>(fixture::ArrowIcon().size()) + 4;
}

// Takes a char so that the rows can write literals like 'x' or '\xFF'. The cast turns a negative
// char back into its byte value.
void ReplaceByte(std::vector<uint8_t>& bytes, int64_t at, char c)
{
    bytes[static_cast<std::size_t>(at)] = static_cast<uint8_t>(c);
}

// Each row overwrites bytes in place and keeps the file's length, so the writer's offsets hold
// after the damage. The function returns the offset verify must print, which is often the start of
// the damaged item and not the changed byte.
const BrokenFile kBrokenFiles[] = {
    {"frame count beyond the records", 1, false,
     [](std::vector<uint8_t>& b, const SectionOffsets& o) {
         // The header is made to count 13 frames where 12 are recorded. The fault is named where a
         // 13th record would start, and there the click list begins.
         fixture::PatchInt32(b, o.streamStart + 12, 13);
         return o.clickListText;
     },
     "section 0", "the records end after frame 11, but the header counts 13 frames"},
    {"payload length beyond the file", 1, false,
     [](std::vector<uint8_t>& b, const SectionOffsets& o) {
         // Frame 2: cursor block without icon, marker, rectangle, then the length.
         const int64_t at = o.frameRecords[2] + 12 + 4 + 16;
         // The largest 32-bit number: adding it to a position must not wrap round and seem to fit.
         fixture::PatchInt32(b, at, 0x7FFFFFFF);
         return at;
     },
     "section 0, frame 2", "payload length 2147483647 does not fit"},
    {"negative payload length", 1, false,
     [](std::vector<uint8_t>& b, const SectionOffsets& o) {
         // 32 bytes into the record: 12 for the cursor block, 4 for the marker and 16 for the
         // rectangle.
         const int64_t at = o.frameRecords[2] + 12 + 4 + 16;
         fixture::PatchInt32(b, at, -5);
         return at;
     },
     "section 0, frame 2", "payload length -5 does not fit"},
    {"bad zlib data", 2, false,
     [](std::vector<uint8_t>& b, const SectionOffsets& o) {
         // The two bytes broken lie 4 bytes into the payload, but verify names the payload's
         // start, so that is what the row returns.
         const int64_t payload = FirstPayloadAt(o);
         ReplaceByte(b, payload + 4, '\xFF'); // the zlib header
         ReplaceByte(b, payload + 5, '\xFF');
         return payload;
     },
     "section 0, frame 0", "zlib data of a lossless picture does not inflate"},
    {"run-length data beyond the picture", 1, false,
     [](std::vector<uint8_t>& b, const SectionOffsets& o) {
         // After the first word, a run of 65535 words: more than a 64 x 48 picture holds.
         const int64_t payload = FirstPayloadAt(o);
         fixture::PatchInt32(b, payload + 2, 0);
         fixture::PatchInt32(b, payload + 6, 0x0007FFFF);
         return payload;
     },
     "section 0, frame 0", "run-length data expands beyond the picture"},
    {"bad icon", 1, false,
     [](std::vector<uint8_t>& b, const SectionOffsets& o) {
         // Spoils the icon's first 22 bytes and leaves the length in front of it as it was. The
         // reader can still step over the icon, so the fault stays with the icon and does not
         // spread to the rest of the record.
         const int64_t icon = o.frameRecords[0] + 12;
         for (int i = 0; i < 22; ++i)
             ReplaceByte(b, icon + i, '\xEE');
         return icon;
     },
     "section 0, frame 0", "cursor icon"},
    {"end marker not minus the frame", 1, false,
     [](std::vector<uint8_t>& b, const SectionOffsets& o) {
         const int64_t at = o.frameRecords[3] + 12; // frame 3 is empty: cursor block, end marker
         fixture::PatchInt32(b, at, -4);
         return at;
     },
     "section 0, frame 3", "end marker is -4, not -3"},
    {"index line not a number", 1, false,
     [](std::vector<uint8_t>& b, const SectionOffsets& o) {
         // Counting from 0, the characters "0\r\n160\r\n" fill places 0 to 7, so the 5 is at place
         // 8. The fault is named at the start of the index text, not at the letter.
         ReplaceByte(b, o.frameIndexText + 8, 'x'); // "0\r\n160\r\n5\r\n": the 5
         return o.frameIndexText;
     },
     "section 0", "frame index point 1"},
    {"index offset not the frame's record", 1, false,
     [](std::vector<uint8_t>& b, const SectionOffsets& o) {
         // The last digit of point 1's offset, one more.
         int64_t at = o.frameIndexText + 11; // after "0\r\n160\r\n5\r\n"
         // Steps to the last digit of the number, the one in front of the line's end.
         while (b[static_cast<std::size_t>(at) + 1] != '\r')
             ++at;
         auto& digit = b[static_cast<std::size_t>(at)];
         // A 9 becomes 8 and any other digit goes up by one: 1234 turns into 1235, but 1239 into
         // 1238. The text keeps its length and stays a number, so the value alone is wrong.
         digit = static_cast<uint8_t>(digit == '9' ? '8' : digit + 1);
         // The mismatch is named at the record where frame 5 really starts, not in the index text
         // that was changed.
         return o.frameRecords[5];
     },
     "section 0, frame 5", "index point 1 says frame 5 starts at offset"},
    {"click line not a number", 1, false,
     [](std::vector<uint8_t>& b, const SectionOffsets& o) {
         // Places 0 to 2 hold "2\r\n", so place 3 is the first digit of x and "10" becomes "a0".
         ReplaceByte(b, o.clickListText + 3, 'a'); // "2\r\n10\r\n": the x line
         return o.clickListText + 3;
     },
     "section 0", "click list line 1 \"a0\" is not a number"},
    {"frame interval of 0", 1, false,
     [](std::vector<uint8_t>& b, const SectionOffsets& o) {
         // The frame interval sits 20 bytes into the stream header, 8 bytes behind the frame count
         // that other rows change.
         fixture::PatchInt32(b, o.streamStart + 20, 0);
         return o.streamStart + 20;
     },
     "section 0", "frameInterval is 0 ms: the player cannot start its frame and cursor timers"},
    {"negative frame interval", 1, false,
     [](std::vector<uint8_t>& b, const SectionOffsets& o) {
         fixture::PatchInt32(b, o.streamStart + 20, -40);
         return o.streamStart + 20;
     },
     "section 0", "frameInterval is -40 ms"},
    // JPEG data that libjpeg decodes only with a warning: the player shows a
    // picture, but not the one recorded.
    {"JPEG scan ended by an early end marker", 0, false,
     [](std::vector<uint8_t>& b, const SectionOffsets& o) {
         const int64_t payload = FirstPayloadAt(o);
         // Three quarters into the data, behind the JPEG's headers, so the picture still decodes
         // and libjpeg only warns. The two bytes written there, FF D9, are JPEG's end marker.
         const int64_t middle = payload + fixture::Int32At(b, payload - 4) * 3 / 4;
         ReplaceByte(b, middle, '\xFF');
         ReplaceByte(b, middle + 1, '\xD9');
         return payload;
     },
     "section 0, frame 0", "bytes is corrupt (libjpeg: Corrupt JPEG data: premature end of data segment)"},
    {"JPEG without its end marker", 0, false,
     [](std::vector<uint8_t>& b, const SectionOffsets& o) {
         const int64_t payload = FirstPayloadAt(o);
         const int64_t end = payload + fixture::Int32At(b, payload - 4);
         // Overwrites the last two bytes, where the end marker stands, and leaves the payload
         // length as it is.
         ReplaceByte(b, end - 2, '\0');
         ReplaceByte(b, end - 1, '\0');
         return payload;
     },
     "section 0, frame 0", "bytes is corrupt (libjpeg: Premature end of JPEG file)"},
    {"JPEG with sixteen bytes flipped", 0, false,
     [](std::vector<uint8_t>& b, const SectionOffsets& o) {
         const int64_t payload = FirstPayloadAt(o);
         const int64_t middle = payload + fixture::Int32At(b, payload - 4) * 3 / 4;
         // Inverting changes every bit of the 16 bytes, so whatever the picture's data is there,
         // none of them keeps its value.
         for (int64_t i = middle; i < middle + 16; ++i)
             b[static_cast<std::size_t>(i)] ^= 0xFF;
         return payload;
     },
     "section 0, frame 0", "extraneous bytes before marker 0xd9)"},
    {"stored sound longer than its block", 1, true,
     [](std::vector<uint8_t>& b, const SectionOffsets& o) {
         fixture::PatchInt32(b, o.soundBlockStart, 0x7FFFFFFF);
         return o.soundBlockStart;
     },
     "section 0", "stored sound length"},
    // Sound blocks written in one mode and read in another unpack shorter
    // than they are: 8 bytes of a zlib block's chunk count read as a stored
    // track's length.
    {"zlib sound block read as stored", 1, true,
     [](std::vector<uint8_t>& b, const SectionOffsets& o) {
         // The section is written with sound mode 2, the last value of this row, and the settings
         // are then patched to say 1. The block itself is untouched, so the reader takes it for
         // another form than it has.
         fixture::PatchInt32(b, o.end - 224 + 84, 1);
         return o.soundBlockStart;
     },
     "section 0", "bytes nothing reads", 2},
    {"click kind 9", 1, false,
     [](std::vector<uint8_t>& b, const SectionOffsets& o) {
         // In "2\r\n10\r\n11\r\n1\r\n" the kind is at place 11. A 9 is a valid number, so the line
         // reads well and only the range check can object.
         ReplaceByte(b, o.clickListText + 11, '9'); // "2\r\n10\r\n11\r\n1\r\n": the kind
         return o.clickListText + 11;
     },
     "section 0", "click mark 0 is of kind 9, not one of 1 to 3"},
    {"click kind -1", 1, false,
     [](std::vector<uint8_t>& b, const SectionOffsets& o) {
         // "11\r\n1\r\n" becomes "1\r\n-1\r\n": y 1, kind -1.
         ReplaceByte(b, o.clickListText + 8, '\r');
         // The two digits of y and the line's end are shifted by one to make room for the minus
         // sign. The text keeps its length, and the kind now starts at place 10, which is the
         // offset returned.
         ReplaceByte(b, o.clickListText + 9, '\n');
         ReplaceByte(b, o.clickListText + 10, '-');
         return o.clickListText + 10;
     },
     "section 0", "click mark 0 is of kind -1, not one of 1 to 3"},
    {"an interval of longer than a day", 1, false,
     [](std::vector<uint8_t>& b, const SectionOffsets& o) {
         // 2147483647 ms is nearly 25 days for a single frame, and twelve such frames no longer
         // fit a 32-bit number of milliseconds. The fault is expected at the frame count, 8 bytes
         // before the interval changed here.
         fixture::PatchInt32(b, o.streamStart + 20, 0x7fffffff);
         return o.streamStart + 12;
     },
     "section 0", "more than a day"},
};

TEST(ToolVerify, NamesEachFaultWithItsOffset)
{
    fixture::TempDir dir;
    for (const BrokenFile& c : kBrokenFiles) {
        SCOPED_TRACE(c.name);
        fixture::Section s = SectionWithClicks(c.pictureMode);
        if (c.sound) {
            s.wav = fixture::MakeWav();
            s.settings.soundMode = c.soundMode;
        }
        const std::string file = dir.path("broken.rec");
        const fixture::Written w = fixture::WriteRecording(file, {s});
        ASSERT_TRUE(w.ok);
        std::vector<uint8_t> bytes = fixture::ReadBytes(file);
        // breakIt changes the bytes in memory and returns the place of the fault. The file is then
        // written again under the same name.
        const int64_t offset = c.breakIt(bytes, w.offsets[0]);
        ASSERT_TRUE(fixture::WriteBytes(file, bytes));

        const ToolRun run = Tool({QStringLiteral("verify"), Q(file)});
        EXPECT_EQ(run.exitCode, 1) << run.out.toStdString();
        const QString expected = QStringLiteral("offset %1 (%2): ").arg(offset).arg(QLatin1String(c.place));
        // Damage can cause more than one fault, so it is enough that one line has the right
        // offset, place and words. The place must follow the offset directly, while the words may
        // stand anywhere behind it.
        bool named = false;
        for (const QString& line : run.out.split(QLatin1Char('\n')))
            named = named || (line.startsWith(expected) && line.contains(QLatin1String(c.words)));
        EXPECT_TRUE(named) << "expected \"" << expected.toStdString() << "…" << c.words << "\" in:\n"
                           << run.out.toStdString();
    }
}

// Cuts in different parts of the file, from nothing at all to one byte less than the whole, among
// them the end of the last section, where just the section table is gone.
TEST(ToolVerify, TruncatedFilesAreFaultsNotCrashes)
{
    fixture::TempDir dir;
    fixture::Section s = SectionWithClicks(2);
    s.wav = fixture::MakeWav();
    s.settings.soundMode = 3;
    const std::string file = dir.path("whole.rec");
    const fixture::Written w = fixture::WriteRecording(file, {s, fixture::Section{}});
    ASSERT_TRUE(w.ok);
    const std::vector<uint8_t> bytes = fixture::ReadBytes(file);
    const auto& o = w.offsets[0];
    for (const int64_t size : {int64_t{0}, int64_t{10}, o.soundBlockStart + 100, o.frameRecords[0] + 30,
                               o.frameRecords[6] + 3, w.offsets[1].end, static_cast<int64_t>(bytes.size()) - 1}) {
        SCOPED_TRACE(size);
        const std::string cut = dir.path("cut.rec");
        ASSERT_TRUE(fixture::WriteBytes(cut, std::vector<uint8_t>(bytes.begin(), bytes.begin() + size)));
        const ToolRun run = Tool({QStringLiteral("verify"), Q(cut)});
        // A crash would come back as -2 from Tool2, so a 1 also shows that the tool ended by
        // itself.
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_TRUE(run.out.startsWith(QStringLiteral("offset "))) << run.out.toStdString();
    }
}

// ---- sound -----------------------------------------------------------------

TEST(ToolSound, TrackComesBackByteForByte)
{
    fixture::TempDir dir;
    // Less than one 10000-byte piece, and several pieces and a rest.
    for (const int32_t samples : {800, 25000}) {
        // With 16-bit mono samples the two tracks have about 1600 and 50000 bytes of sound.
        const std::vector<uint8_t> wav = fixture::MakeWav(8000, 1, samples);
        for (const int32_t mode : {1, 2, 3}) {
            SCOPED_TRACE(testing::Message() << "mode " << mode << ", " << wav.size() << " bytes");
            fixture::Section silent;
            fixture::Section s;
            s.wav = wav;
            s.settings.soundMode = mode;
            const std::string file = dir.path("sound.rec");
            // The second section's dataStart is not its start.
            ASSERT_TRUE(fixture::WriteRecording(file, {silent, s}, fixture::ProgramImage(700)).ok);
            const std::string out = dir.path("out.wav");
            // -y is needed because the runs share one output name, and the file of the run before
            // is still there.
            const ToolRun run = Tool({QStringLiteral("sound"), Q(file), QStringLiteral("--section"),
                                      QStringLiteral("1"), QStringLiteral("-y"), QStringLiteral("-o"), Q(out)});
            ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
            EXPECT_EQ(fixture::ReadBytes(out), wav);
        }
    }
}

TEST(ToolSound, NoSoundOrABrokenBlockWritesNothing)
{
    fixture::TempDir dir;
    fixture::Section silent;
    fixture::Section broken;
    // 60000 samples at 8000 Hz last 7.5 s, and 12 frames of 700 ms last 8.4 s, so the pictures are
    // longer than the track and the broken second chunk is still needed.
    broken.wav = fixture::MakeWav(8000, 1, 60000); // two zlib chunks
    broken.settings.soundMode = 2;
    broken.frameInterval = 700; // pictures as long as the sound, which is then not cut before the broken chunk
    const std::string file = dir.path("r.rec");
    const fixture::Written w = fixture::WriteRecording(file, {silent, broken});
    ASSERT_TRUE(w.ok);
    std::vector<uint8_t> bytes = fixture::ReadBytes(file);
    // The second zlib chunk's data: the first chunk is written, then the block fails.
    const int64_t firstChunk = w.offsets[1].soundBlockStart + 4;
    // A chunk is a 4-byte length followed by its data, so the next one starts at this one's start
    // + 4 + its length. The first chunk begins 4 bytes into the block, behind the chunk count.
    const int64_t secondChunk = firstChunk + 4 + fixture::Int32At(bytes, firstChunk);
    ReplaceByte(bytes, secondChunk + 4, '\xFF');
    ReplaceByte(bytes, secondChunk + 5, '\xFF');
    ASSERT_TRUE(fixture::WriteBytes(file, bytes));

    const std::string out = dir.path("out.wav");
    // Section 0 has no sound at all, and section 1 fails after part of the track has been
    // unpacked. Both must end alike: exit 1, a message and no file.
    for (const char* section : {"0", "1"}) {
        SCOPED_TRACE(section);
        const ToolRun run = Tool({QStringLiteral("sound"), Q(file), QStringLiteral("--section"), QLatin1String(section),
                                  QStringLiteral("-o"), Q(out)});
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_FALSE(run.err.isEmpty());
        EXPECT_FALSE(QFile::exists(Q(out)));
        // Looks for any name with "out" in it, so a partly written file under a similar name is
        // found too.
        EXPECT_EQ(QDir(Q(dir.dir())).entryList(QDir::Files).filter(QStringLiteral("out")).size(), 0);
    }
}

// ---- pack ------------------------------------------------------------------

void WritePngs(const fixture::Section& s, const QString& folder)
{
    // The numbers are filled up to three digits (f000.png, f001.png), so that file order is frame
    // order. An ASSERT that fails ends this helper only, and the test then meets a folder with too
    // few pictures.
    QDir().mkpath(folder);
    for (int f = 0; f < s.frames; ++f)
        ASSERT_TRUE(AsQImage(fixture::FramePicture(s, f))
                        .save(folder + QStringLiteral("/f%1.png").arg(f, 3, 10, QLatin1Char('0'))));
}

void WriteCursorJson(const fixture::Section& s, const QString& path)
{
    QJsonArray positions;
    for (int f = 0; f < s.frames; ++f) {
        const auto p = fixture::CursorAt(s, f);
        // A frame without a cursor becomes null in the list. The entry has to be there all the
        // same, because a position belongs to a frame by its place in the list.
        positions.append(p ? QJsonValue(QJsonArray{p->x, p->y}) : QJsonValue());
    }
    QJsonArray clicks;
    for (const ClickMark& c : s.clicks)
        clicks.append(QJsonObject{{"frame", c.frame}, {"x", c.x}, {"y", c.y}, {"kind", c.kind}});
    // The arrow is in force from the start, and "icons" switches to the beam at one frame. This
    // mirrors what fixture::IconAt gives for the same section, which the pack test compares it
    // with.
    const QJsonObject root{{"positions", positions},
                           {"icon", "arrow"},
                           {"icons", QJsonArray{QJsonObject{{"frame", s.iconChangeFrame}, {"icon", "beam"}}}},
                           {"clicks", clicks}};
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QJsonDocument(root).toJson());
}

// Packs two sections of different size and options, then reads the result back in four ways: as
// JSON, as pictures, as a sound track and through the loader for the cursor. Each way checks what
// the others cannot see.
TEST(ToolPack, PngFoldersMakeARecordingThatReadsBack)
{
    fixture::TempDir dir;
    const QString base = Q(dir.dir());
    fixture::Section first;
    first.pictureMode = 1;
    first.clicks = {{2, 10, 11, 2}, {6, 1, 2, 3}};
    fixture::Section second;
    second.width = 30;
    second.height = 20;
    second.frames = 9;
    second.cursor = false;
    WritePngs(first, base + QStringLiteral("/a"));
    WritePngs(second, base + QStringLiteral("/b"));
    WriteCursorJson(first, base + QStringLiteral("/cursor.json"));
    const std::vector<uint8_t> wav = fixture::MakeWav(8000, 1, 12000);
    ASSERT_TRUE(fixture::WriteBytes(dir.path("track.wav"), wav));
    const std::vector<uint8_t> player = fixture::ProgramImage(4096);
    ASSERT_TRUE(fixture::WriteBytes(dir.path("player"), player));
    const std::string out = dir.path("packed");

    // Options in front of the first --section hold for every section, here the title and the time
    // display. Those behind a --section belong to that one alone: the caption is set for the first
    // and must be empty in the second.
    const ToolRun run = Tool({
        "pack",
        "--title",
        "演示",
        "--show-time", // every section
        "--section",
        base + "/a",
        "--name",
        "第一节",
        "--picture-mode",
        "1",
        "--index-spacing",
        "5",
        "--cursor",
        base + "/cursor.json",
        "--sound",
        Q(dir.path("track.wav")),
        "--sound-mode",
        "3",
        "--caption",
        "你好",
        "--caption-pos",
        "5,6",
        "--caption-color",
        "00FF00",
        "--show-clicks",
        "--section",
        base + "/b",
        "--name",
        "第二节",
        "--interval",
        "50",
        "--picture-mode",
        "3",
        "--loop",
        "--window",
        "40,50",
        "-o",
        Q(out),
        "--player",
        Q(dir.path("player")),
    });
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_TRUE(QFileInfo(Q(out)).permissions() & QFileDevice::ExeOwner);
    const std::vector<uint8_t> bytes = fixture::ReadBytes(out);
    ASSERT_GE(bytes.size(), player.size());
    // The player comes first in the file, byte for byte, so the result starts as a program. The
    // first section then starts at 4096, the player's length.
    EXPECT_TRUE(std::equal(player.begin(), player.end(), bytes.begin()));

    const QJsonArray sections = InfoJson(out)[QStringLiteral("sections")].toArray();
    ASSERT_EQ(sections.size(), 2);
    const QJsonObject a = sections[0].toObject(), b = sections[1].toObject();
    EXPECT_EQ(a[QStringLiteral("name")].toString(), QStringLiteral("第一节"));
    EXPECT_EQ(a[QStringLiteral("start")].toInt(), 4096);
    EXPECT_EQ(a[QStringLiteral("frameCount")].toInt(), 12);
    EXPECT_EQ(a[QStringLiteral("frameInterval")].toInt(), 100);
    EXPECT_EQ(a[QStringLiteral("hasCursor")], QJsonValue(true));
    EXPECT_EQ(a[QStringLiteral("soundMode")].toInt(), 3);
    EXPECT_EQ(a[QStringLiteral("trackLength")].toInteger(), static_cast<qint64>(wav.size()));
    EXPECT_EQ(a[QStringLiteral("frameIndex")].toArray().size(), 3); // frames 0, 5, 10
    EXPECT_EQ(a[QStringLiteral("clickCount")].toInt(), 2);
    EXPECT_EQ(a[QStringLiteral("showClickMarks")], QJsonValue(true));
    EXPECT_EQ(a[QStringLiteral("captionText")].toString(), QStringLiteral("你好"));
    EXPECT_EQ(a[QStringLiteral("captionX")].toInt(), 5);
    EXPECT_EQ(a[QStringLiteral("captionY")].toInt(), 6);
    EXPECT_EQ(a[QStringLiteral("captionFontColor")].toInt(), 0x00FF00);
    EXPECT_EQ(a[QStringLiteral("loop")], QJsonValue(false));
    EXPECT_EQ(b[QStringLiteral("name")].toString(), QStringLiteral("第二节"));
    EXPECT_EQ(b[QStringLiteral("width")].toInt(), 30);
    EXPECT_EQ(b[QStringLiteral("frameInterval")].toInt(), 50);
    EXPECT_EQ(b[QStringLiteral("pictureMode")].toInt(), 3);
    EXPECT_EQ(b[QStringLiteral("hasCursor")], QJsonValue(false));
    EXPECT_FALSE(b[QStringLiteral("hasSound")].toBool());
    EXPECT_EQ(b[QStringLiteral("loop")], QJsonValue(true));
    EXPECT_EQ(b[QStringLiteral("autoExit")], QJsonValue(false));
    // --window 40,50 gives both the place and the mode that makes it count.
    EXPECT_EQ(b[QStringLiteral("positionMode")].toInt(), 1);
    EXPECT_EQ(b[QStringLiteral("left")].toInt(), 40);
    EXPECT_EQ(b[QStringLiteral("top")].toInt(), 50);
    EXPECT_EQ(b[QStringLiteral("captionText")].toString(), QString());
    for (const QJsonObject& s : {a, b}) {
        EXPECT_EQ(s[QStringLiteral("title")].toString(), QStringLiteral("演示"));
        EXPECT_EQ(s[QStringLiteral("showTime")], QJsonValue(true));
    }

    for (const int frame : {0, 4, 5, 7, 11})
        ExpectFrame(out, 0, first, frame, dir);
    for (const int frame : {0, 8})
        ExpectFrame(out, 1, second, frame, dir);
    EXPECT_EQ(Tool({QStringLiteral("verify"), Q(out)}).exitCode, 0);
    const std::string track = dir.path("track-out.wav");
    // Without --section the command takes the first section, the one that was given the track.
    EXPECT_EQ(Tool({QStringLiteral("sound"), Q(out), QStringLiteral("-o"), Q(track)}).exitCode, 0);
    EXPECT_EQ(fixture::ReadBytes(track), wav);

    // The cursor track: position and icon in force at each frame.
    auto loaded = fixture::Load(out, 0);
    ASSERT_TRUE(loaded->ok);
    // Chosen around changes in the cursor track, so that a position or icon carried on wrongly
    // from an earlier frame shows.
    for (const int frame : {3, 4, 7}) {
        Picture composed(first.width, first.height);
        CursorState cursor;
        ASSERT_TRUE(SeekToFrame(loaded->reader(), frame, composed, cursor));
        // Where the section has no cursor at a frame, the reader is expected to give kNoCursor for
        // both coordinates.
        const Point expected = fixture::CursorAt(first, frame).value_or(Point{kNoCursor, kNoCursor});
        EXPECT_EQ((Point{static_cast<int>(cursor.x), static_cast<int>(cursor.y)}), expected) << frame;
        const std::vector<uint8_t>& iconBytes = fixture::IconAt(first, frame);
        const auto icon = LoadIcon(iconBytes.data(), iconBytes.size());
        ASSERT_TRUE(icon);
        // The mask is enough to tell the arrow from the beam.
        EXPECT_EQ(cursor.icon.mask, icon->mask) << frame;
    }
}

TEST(ToolPack, BadInputFilesAreFaults)
{
    fixture::TempDir dir;
    const QString base = Q(dir.dir());
    fixture::Section s;
    s.frames = 3;
    WritePngs(s, base + QStringLiteral("/a"));
    fixture::Section small = s;
    // Pictures ten pixels wide, to which one of the normal width is added as f999.png. It sorts
    // last, so the difference appears only after the section's size is settled.
    small.width = 10;
    WritePngs(small, base + QStringLiteral("/mixed"));
    QFile::copy(base + QStringLiteral("/a/f000.png"), base + QStringLiteral("/mixed/f999.png"));
    QDir().mkpath(base + QStringLiteral("/empty"));
    ASSERT_TRUE(fixture::WriteBytes(dir.path("noise.wav"), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}));
    ASSERT_TRUE(fixture::WriteBytes(dir.path("bad.json"), {'{', '['}));
    // Cursor tracks that do not fit the section's three frames.
    const auto json = [&](const char* name, const QByteArray& text) {
        EXPECT_TRUE(fixture::WriteBytes(dir.path(name), {text.begin(), text.end()}));
        return Q(dir.path(name));
    };
    const QString fourPositions = json("four.json", R"({"positions": [[1, 1], [2, 2], null, [4, 4]]})");
    // The first click is good and the second is not, so the message has to count to clicks[1].
    const QString clickKind = json("kind.json", R"({"clicks": [{"frame": 0, "x": 1, "y": 1, "kind": 2},
                                                               {"frame": 1, "x": 1, "y": 1, "kind": 5}]})");
    const QString clickFrame = json("click.json", R"({"clicks": [{"frame": 3, "x": 1, "y": 1}]})");
    const QString iconFrame = json("icon.json", R"({"icons": [{"frame": 7, "icon": "beam"}]})");
    const QString out = Q(dir.path("out.rec"));
    struct Case {
        QStringList args;
        const char* says;
    };
    // These inputs are named correctly on the command line but hold the wrong things, hence exit 1
    // below and not 2. With three frames the valid numbers are 0 to 2, so a click at 3 is the
    // first one outside.
    const Case cases[] = {
        {{"--section", base + "/empty"}, "no PNG"},
        {{"--section", base + "/missing"}, "no folder"},
        {{"--section", base + "/mixed"}, "the section's frames are"},
        {{"--section", base + "/a", "--sound", Q(dir.path("noise.wav"))}, "no WAV"},
        {{"--section", base + "/a", "--cursor", Q(dir.path("bad.json"))}, "not a JSON object"},
        {{"--section", base + "/a", "--cursor", fourPositions}, "\"positions\" has 4 entries"},
        {{"--section", base + "/a", "--cursor", clickKind}, "clicks[1]: \"kind\" is 5"},
        {{"--section", base + "/a", "--cursor", clickFrame},
         "clicks[0]: \"frame\" is 3; the section has frames 0 to 2"},
        {{"--section", base + "/a", "--cursor", iconFrame}, "icons[0]: \"frame\" is 7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(QLatin1Char(' ')).toStdString());
        const ToolRun run = Tool(QStringList{"pack"} + c.args + QStringList{"-o", out});
        EXPECT_EQ(run.exitCode, 1) << run.err.toStdString();
        EXPECT_TRUE(run.err.contains(QLatin1String(c.says))) << run.err.toStdString();
        EXPECT_FALSE(QFile::exists(out));
        // Nothing is left of the file begun under a hidden name either.
        EXPECT_TRUE(QDir(base).entryList(QDir::Files | QDir::Hidden).filter(QStringLiteral("out.rec")).isEmpty());
    }
}

// Frames are taken in natural order: numbers in the names compare as numbers.
TEST(ToolPack, FramesInNaturalOrder)
{
    fixture::TempDir dir;
    const QString base = Q(dir.dir());
    fixture::Section s;
    s.frames = 5;
    // Compared as plain text, "10.png" would come before "2.png". The second row has 010 and 10,
    // equal as numbers, with the zero-filled one first, and then a name that goes on after its
    // number. The third has two numbers in a name: the first decides, and 02 lies between 1 and 3.
    const QStringList orders[] = {
        {"1.png", "2.png", "10.png", "11.png", "100.png"},
        {"f9.png", "f010.png", "f10.png", "f10a.png", "g1.png"},
        {"s2-9.png", "s2-10.png", "s10-1.png", "s10-02.png", "s10-3.png"},
    };
    for (const QStringList& names : orders) {
        SCOPED_TRACE(names.join(QLatin1Char(' ')).toStdString());
        const QString folder = base + QStringLiteral("/frames");
        // Emptied for each row, or the names of the row before would be taken as frames too.
        QDir(folder).removeRecursively();
        QDir().mkpath(folder);
        // Written in reverse, so that no file system order can pass for the right one.
        for (int f = s.frames - 1; f >= 0; --f)
            ASSERT_TRUE(AsQImage(fixture::FramePicture(s, f)).save(folder + QLatin1Char('/') + names[f]));
        const std::string out = dir.path("natural.rec");
        const ToolRun run = Tool({"pack", "-y", "--section", folder, "--picture-mode", "1", "-o", Q(out)});
        ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
        for (int f = 0; f < s.frames; ++f)
            ExpectFrame(out, 0, s, f, dir);
    }
}

// Texts go into the recording in GBK: a character GBK lacks would become "?".
TEST(ToolPack, TextsWithCharactersGbkLacksAreRefused)
{
    fixture::TempDir dir;
    fixture::Section s;
    s.frames = 2;
    WritePngs(s, Q(dir.path("a")));
    struct Case {
        const char* option;
        QString text;
        const char* says; // empty: accepted
    };
    // The euro sign is accepted, so the encoding used here has it. The second text holds two
    // characters GBK lacks, and the message has to name both with their code points, also the one
    // beyond U+FFFF.
    const Case cases[] = {
        {"--caption", QStringLiteral("演示 €"), ""},
        {"--caption", QStringLiteral("smile \U0001F600 and \u20A9"), "\"\U0001F600\" (U+1F600), \"\u20A9\" (U+20A9)"},
        {"--title", QStringLiteral("\u0E01"), "--title has characters"},
        {"--name", QStringLiteral("\u05D0\u05D0"), "(U+05D0)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option);
        const ToolRun run = Tool({"pack", "-y", "--section", Q(dir.path("a")), QLatin1String(c.option), c.text, "-o",
                                  Q(dir.path("out.rec"))});
        // An empty says marks the accepted text: its first char is the closing zero, so exit 0 is
        // expected. The check below then passes by itself, as any text contains the empty one.
        EXPECT_EQ(run.exitCode, *c.says ? 2 : 0) << run.err.toStdString();
        EXPECT_TRUE(run.err.contains(QString::fromUtf8(c.says))) << run.err.toStdString();
    }
}

// ---- writing commands --------------------------------------------------------

// No command writes over one of its inputs, whatever the name (the same file
// by another name is found by device and inode), and an existing output is
// replaced only with -y or --overwrite.
TEST(ToolOutput, NoCommandWritesOverItsInputOrAnExistingFileUnasked)
{
    fixture::TempDir dir;
    const QString base = Q(dir.dir());
    fixture::Section s;
    s.frames = 3;
    s.wav = fixture::MakeWav();
    s.settings.soundMode = 1;
    // Made once by a function called on the spot, so the bytes can be const. They are written
    // again under other names below.
    const std::vector<uint8_t> recording = [&] {
        EXPECT_TRUE(fixture::WriteRecording(dir.path("r"), {s}).ok);
        return fixture::ReadBytes(dir.path("r"));
    }();
    WritePngs(s, base + QStringLiteral("/frames"));
    struct Case {
        const char* command;
        QString input;    // the file that must survive
        const char* ext;  // of the outputs the command writes
        QStringList args; // OUT stands for the output
    };
    const QString frame = base + QStringLiteral("/frames/f001.png");
    // The recording is given the extension of the command's output, such as r.wav, so that the
    // input's own name is one the command would accept for writing. OUT is replaced by the output
    // under test.
    const Case cases[] = {
        {"sound", base + "/r.wav", "wav", {"sound", base + "/r.wav", "-o", "OUT"}},
        {"frame", base + "/r.png", "png", {"frame", base + "/r.png", "--frame", "1", "-o", "OUT"}},
        {"export", base + "/r.mp4", "mp4", {"export", base + "/r.mp4", "--no-cursor", "-o", "OUT"}},
        {"pack", frame, "png", {"pack", "--section", base + "/frames", "-o", "OUT"}},
    };
    const auto run = [](const Case& c, const QString& out, const QStringList& more = {}) {
        QStringList args = c.args;
        // The anchors replace an argument that is exactly OUT, so a path with these letters in it
        // is left alone.
        args.replaceInStrings(QRegularExpression(QStringLiteral("^OUT$")), out);
        return Tool(args + more);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        // The input of pack is a picture that WritePngs has made already; overwriting it with a
        // recording would spoil the section.
        if (c.input != frame) {
            ASSERT_TRUE(fixture::WriteBytes(c.input.toStdString(), recording));
        }
        const std::vector<uint8_t> before = fixture::ReadBytes(c.input.toStdString());
        const QString link = base + QStringLiteral("/link.") + QLatin1String(c.ext);
        QFile::remove(link);
        // A hard link is a second name for the same file, so comparing paths cannot find it. The
        // link of an earlier run is removed first, because link fails on an existing name.
        ASSERT_EQ(::link(QFile::encodeName(c.input).constData(), QFile::encodeName(link).constData()), 0);
        for (const QString& out : {c.input, link}) {
            // -y permits replacing some other file but not the input, so the refusal must be the
            // same with and without it.
            for (const QStringList& overwrite : {QStringList{}, QStringList{"-y"}}) {
                const ToolRun r = run(c, out, overwrite);
                EXPECT_EQ(r.exitCode, 2) << out.toStdString() << "\n" << r.err.toStdString();
                EXPECT_TRUE(r.err.contains(QLatin1String("the input"))) << r.err.toStdString();
                EXPECT_EQ(fixture::ReadBytes(c.input.toStdString()), before);
            }
        }
        const QString other = base + QStringLiteral("/other.") + QLatin1String(c.ext);
        ASSERT_TRUE(fixture::WriteBytes(other.toStdString(), {'k', 'e', 'e', 'p'}));
        const ToolRun refused = run(c, other);
        EXPECT_EQ(refused.exitCode, 2) << refused.err.toStdString();
        EXPECT_TRUE(refused.err.contains(QLatin1String("-y (--overwrite)"))) << refused.err.toStdString();
        EXPECT_EQ(fixture::ReadBytes(other.toStdString()), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
        for (const char* overwrite : {"-y", "--overwrite"}) {
            // Written anew for each spelling of the option, so that the second one also meets an
            // existing file. It has 4 bytes, and anything larger afterwards shows that it was
            // replaced.
            ASSERT_TRUE(fixture::WriteBytes(other.toStdString(), {'k', 'e', 'e', 'p'}));
            const ToolRun replaced = run(c, other, {QLatin1String(overwrite)});
            EXPECT_EQ(replaced.exitCode, 0) << overwrite << "\n" << replaced.err.toStdString();
            EXPECT_GT(QFileInfo(other).size(), 4) << overwrite;
        }
        EXPECT_EQ(fixture::ReadBytes(c.input.toStdString()), before);
    }
}

// pack stopped by a signal removes the file it had begun and dies of the
// signal. Its sound track is a pipe the test opens only after the signal:
// pack is then certainly at work, with its hidden file made.
TEST(ToolOutput, InterruptedPackLeavesNothingBehind)
{
    fixture::TempDir dir;
    const QString base = Q(dir.dir());
    fixture::Section s;
    s.frames = 3;
    WritePngs(s, base + QStringLiteral("/frames"));
    const std::string fifo = dir.path("sound.wav");
    // Opening a named pipe for reading waits until something opens it for writing. pack therefore
    // stops at its sound track until the test lets it go on.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A page's recording is written first, into a hidden folder of its own.
    const struct {
        QString out;
        QStringList pending;
    } outputs[] = {
        {base + QStringLiteral("/packed.rec"), {QStringLiteral(".packed.rec.*"), QStringLiteral("packed.rec.*")}},
        {base + QStringLiteral("/packed.html"),
         {QStringLiteral(".selfplay-pack-*"), QStringLiteral(".packed.html.*"), QStringLiteral("packed.html.*")}},
    };
    for (const auto& [out, pending] : outputs)
        for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
            SCOPED_TRACE(signal);
            SCOPED_TRACE(out.toStdString());
            QProcess p;
            p.start(QStringLiteral(SELFPLAY_TOOL),
                    {"pack", "--section", base + "/frames", "--sound", Q(fifo), "-o", out});
            ASSERT_TRUE(p.waitForStarted());
            const QDir folder(base);
            const auto filters = QDir::Files | QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot;
            // Waits for the hidden file itself and not for a fixed time, and gives up when the
            // process has ended. The check below tells the two apart.
            while (folder.entryList(pending, filters).isEmpty() && p.state() == QProcess::Running)
                QThread::msleep(10);
            ASSERT_EQ(p.state(), QProcess::Running) << p.readAllStandardError().toStdString();
            ::kill(static_cast<pid_t>(p.processId()), signal);
            {
                // pack goes on reading once the pipe has a writer: a whole WAV.
                QFile pipe(Q(fifo));
                // The inner braces close the pipe before the wait below, so that pack meets the
                // end of its sound and does not go on reading.
                ASSERT_TRUE(pipe.open(QIODevice::WriteOnly));
                const std::vector<uint8_t> wav = fixture::MakeWav();
                pipe.write(reinterpret_cast<const char*>(wav.data()), static_cast<qint64>(wav.size()));
            }
            ASSERT_TRUE(p.waitForFinished(60000));
            // Qt reports a process that died of a signal as CrashExit. A tool that caught the
            // signal and then left by a normal exit would fail here, even with its files removed.
            EXPECT_EQ(p.exitStatus(), QProcess::CrashExit) << p.readAllStandardError().toStdString();
            EXPECT_FALSE(QFileInfo::exists(out));
            EXPECT_TRUE(folder.entryList(pending, filters).isEmpty());
        }
}

// ---- errors ----------------------------------------------------------------

// Runs the tool with files limited to 1024 bytes: writing more fails with
// EFBIG, as a full disk fails with ENOSPC.
ToolRun ToolWithSmallFiles(const QStringList& args)
{
    // Single quotes keep the shell from reading anything in an argument, such as spaces or %d. An
    // argument must not contain a single quote itself.
    QStringList quoted;
    for (const QString& a : args)
        quoted << QStringLiteral("'%1'").arg(a);
    // An ignored signal stays ignored across exec, so a write beyond the limit returns EFBIG and
    // does not kill the tool. The limit counts blocks of 512 bytes, hence 2 for 1024. exec puts
    // the tool in the shell's place, so the exit code is the tool's own.
    return Tool2(QStringLiteral("/bin/sh"),
                 {QStringLiteral("-c"), QStringLiteral("trap '' XFSZ; ulimit -f 2; exec '%1' %2")
                                            .arg(QStringLiteral(SELFPLAY_TOOL), quoted.join(QLatin1Char(' ')))});
}

TEST(ToolErrors, SayWhyInTheSystemsWords)
{
    fixture::TempDir dir;
    const QString base = Q(dir.dir());
    fixture::Section s;
    s.width = 320;
    s.height = 240;
    s.frames = 3;
    s.pictureMode = 0; // JPEG's noise: a picture whose PNG is larger than the limit
    s.wav = fixture::MakeWav(8000, 1, 9600);
    s.settings.soundMode = 1;
    const std::string rec = dir.path("r.rec");
    ASSERT_TRUE(fixture::WriteRecording(rec, {s}).ok);
    WritePngs(s, base + QStringLiteral("/png"));
    ASSERT_TRUE(fixture::WriteBytes(dir.path("plain"), {1, 2, 3}));
    const QString out = base + QStringLiteral("/out");
    // Taken from the system at run time, so the expected words are those of the machine and its
    // language.
    const QString tooLarge = QString::fromLocal8Bit(std::strerror(EFBIG));
    struct Case {
        QStringList args;
        bool smallFiles;
        QString says;
    };
    // The third row uses the plain file as if it were a folder, which gives ENOTDIR. The last
    // row's text ends at the folder, since the image's own name follows; the words of the system
    // are checked for all rows with the size limit below.
    const Case cases[] = {
        {{"info", base}, false, base + ": it is a folder"},
        {{"verify", base + "/missing.rec"},
         false,
         base + "/missing.rec: " + QString::fromLocal8Bit(std::strerror(ENOENT))},
        {{"export", Q(rec), "-o", base + "/plain/f/%d.png"},
         false,
         "cannot make the folder " + base + "/plain/f: " + QString::fromLocal8Bit(std::strerror(ENOTDIR))},
        {{"frame", Q(rec), "--frame", "1", "-o", out + ".png"}, true, "cannot write " + out + ".png: " + tooLarge},
        {{"sound", Q(rec), "-o", out + ".wav"}, true, "cannot write " + out + ".wav: " + tooLarge},
        {{"pack", "--section", base + "/png", "-o", out + ".rec"},
         true,
         "cannot write " + out + ".rec: write failed: " + tooLarge},
        {{"export", Q(rec), "-o", out + ".mp4"}, true, tooLarge},
        // The image is named by its own name, not by the hidden folder it is written in first.
        {{"export", Q(rec), "-o", out + "/%d.png"}, true, "cannot write " + out + "/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.join(QLatin1Char(' ')).toStdString());
        const ToolRun run = c.smallFiles ? ToolWithSmallFiles(c.args) : Tool(c.args);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_TRUE(run.err.contains(c.says)) << run.err.toStdString();
        if (c.smallFiles) {
            EXPECT_TRUE(run.err.contains(tooLarge)) << run.err.toStdString();
        }
        EXPECT_FALSE(run.err.contains(QStringLiteral("Unknown error"))) << run.err.toStdString();
        // The paths in this test have no part that starts with a dot, so "/." in a message could
        // only come from a hidden temporary name.
        EXPECT_FALSE(run.err.contains(QStringLiteral("/."))) << run.err.toStdString(); // no hidden name
        // A failed write must not leave a half file under the name the user asked for.
        for (const char* extension : {".png", ".wav", ".rec", ".mp4"})
            EXPECT_FALSE(QFileInfo::exists(out + QLatin1String(extension)));
    }
}

TEST(ToolErrors, ATruncatedRecordingIsCalledTruncated)
{
    fixture::TempDir dir;
    const std::string file = dir.path("whole.rec");
    const fixture::Written w = fixture::WriteRecording(file, {fixture::Section{}, fixture::Section{}});
    ASSERT_TRUE(w.ok);
    const std::string one = dir.path("one.rec");
    ASSERT_TRUE(fixture::WriteRecording(one, {fixture::Section{}}).ok);
    const std::vector<uint8_t> bytes = fixture::ReadBytes(file);
    const std::vector<uint8_t> oneBytes = fixture::ReadBytes(one);
    const std::string cut = dir.path("cut.rec");
    const std::string oneCut = dir.path("one-cut.rec");
    // Cut inside the second section: the first section's end records remain.
    ASSERT_TRUE(fixture::WriteBytes(cut, std::vector<uint8_t>(bytes.begin(), bytes.begin() + w.offsets[1].end - 100)));
    // One section cut: no end records at all, a recording's start at offset 0.
    ASSERT_TRUE(fixture::WriteBytes(oneCut, std::vector<uint8_t>(oneBytes.begin(), oneBytes.end() - 100)));
    // The message has to say where: with the first section intact it names that section's end, and
    // with no end records left it names the place where a recording begins.
    const std::pair<std::string, QString> files[] = {
        {cut, QStringLiteral("end at offset %1").arg(w.offsets[0].end)},
        {oneCut, QStringLiteral("a recording begins at offset 0")},
    };
    for (const auto& [path, where] : files) {
        for (const QStringList& command :
             {QStringList{QStringLiteral("info")}, QStringList{QStringLiteral("verify")},
              QStringList{QStringLiteral("export"), QStringLiteral("-o"), Q(dir.path("out-%d.png"))}}) {
            SCOPED_TRACE(path + " " + command.join(QLatin1Char(' ')).toStdString());
            QStringList args = command;
            // Puts the path right behind the command's name, in front of any options.
            args.insert(1, Q(path));
            const ToolRun run = Tool(args);
            EXPECT_EQ(run.exitCode, 1);
            // Both streams are joined because verify reports its findings on standard output,
            // while other commands complain on the error stream.
            EXPECT_TRUE((run.out + run.err).contains(QStringLiteral("the file is truncated")))
                << (run.out + run.err).toStdString();
            EXPECT_TRUE((run.out + run.err).contains(where)) << (run.out + run.err).toStdString();
        }
    }
}

// ---- progress --------------------------------------------------------------

// What the tool writes to a terminal of `columns` columns (stdout and stderr).
QString ToolOnTerminal(const QStringList& args, int columns)
{
    winsize size{};
    size.ws_row = 24;
    size.ws_col = static_cast<unsigned short>(columns);
    int master = -1;
    std::vector<QByteArray> argv{QByteArrayLiteral(SELFPLAY_TOOL)};
    for (const QString& a : args)
        argv.push_back(a.toLocal8Bit());
    std::vector<char*> pointers;
    // The pointers lead into the strings in argv, so argv must not change from here until execv.
    // The null pointer at the end closes the list, as execv requires.
    for (QByteArray& a : argv)
        pointers.push_back(a.data());
    pointers.push_back(nullptr);
    // The child gets the new terminal as its input, output and error stream, with the given size,
    // so the tool sees a real terminal and draws its bar.
    const pid_t child = forkpty(&master, nullptr, nullptr, &size);
    if (child == 0) {
        execv(pointers[0], pointers.data());
        // Reached only if execv fails. _exit leaves without running the exit work of the test
        // program, of which the child is a copy.
        _exit(127);
    }
    QByteArray output;
    char buffer[4096];
    // Ends at 0 or at an error: on Linux, reading the master side fails once the child has closed
    // the terminal.
    for (ssize_t n; (n = read(master, buffer, sizeof buffer)) > 0;)
        output.append(buffer, n);
    close(master);
    int status = 0;
    // Collects the ended child so that it does not remain as a zombie. The status is not passed
    // on; the test judges by the text alone.
    waitpid(child, &status, 0);
    return QString::fromUtf8(output);
}

TEST(ToolProgress, TheBarFitsTheTerminalAndASummaryEndsTheWork)
{
    fixture::TempDir dir;
    const QString base = Q(dir.dir());
    fixture::Section s;
    s.frames = 30;
    WritePngs(s, base + QStringLiteral("/png"));
    // From a wide terminal down to one with room for little more than the percentage.
    for (const int columns : {100, 60, 30, 12}) {
        SCOPED_TRACE(columns);
        const QString out = base + QStringLiteral("/out%1.rec").arg(columns);
        const QString text = ToolOnTerminal({"pack", "--section", base + "/png", "-o", out}, columns);
        int bars = 0;
        // Each drawing of the bar starts at the line's start and clears what follows.
        for (QString line : text.split(QRegularExpression(QStringLiteral("[\r\n]")))) {
            // The clearing sequence takes no room on the screen, so it is removed before the line
            // is measured.
            line.remove(QStringLiteral("\033[K"));
            if (!line.contains(QLatin1Char('%')))
                continue;
            ++bars;
            // Less than the width and not equal to it: a full line may wrap, and a return to the
            // line's start would then leave the old bar standing above.
            EXPECT_LT(line.size(), columns) << line.toStdString();
        }
        EXPECT_GT(bars, 0) << text.toStdString();
        // The summary is written whole, path included, even where it is longer than the terminal
        // is wide.
        EXPECT_TRUE(text.contains(QStringLiteral("selfplay-tool pack: wrote %1: 1 section, 30 frames, ").arg(out)))
            << text.toStdString();
    }
}

// ---- usage -----------------------------------------------------------------

TEST(ToolUsage, HelpForEveryCommandAndExitTwoOnMisuse)
{
    // The list has to grow with the tool's commands, as a command absent here is not checked for
    // its help.
    for (const char* command : {"info", "frame", "sound", "verify", "pack", "export", "repair"}) {
        const ToolRun run = Tool({QLatin1String(command), QStringLiteral("--help")});
        EXPECT_EQ(run.exitCode, 0) << command;
        EXPECT_TRUE(run.out.startsWith(QStringLiteral("Usage: selfplay-tool %1").arg(QLatin1String(command))))
            << command;
        // Examples people can copy, each a command of this name.
        const qsizetype examples = run.out.indexOf(QStringLiteral("\nExamples:\n"));
        // Must hold before the next check, which searches the text from this position on.
        ASSERT_GE(examples, 0) << command;
        EXPECT_TRUE(run.out.mid(examples).contains(QStringLiteral("\n  selfplay-tool %1 ").arg(QLatin1String(command))))
            << command;
    }
    const ToolRun help = Tool({QStringLiteral("--help")});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_TRUE(help.out.contains(QStringLiteral("Examples:"))) << help.out.toStdString();
    for (const char* option : {"--version", "-V"}) {
        const ToolRun run = Tool({QLatin1String(option)});
        EXPECT_EQ(run.exitCode, 0) << option;
        EXPECT_EQ(run.out, QStringLiteral("selfplay-tool " SELFPLAY_VERSION "\n")) << option;
    }

    fixture::TempDir dir;
    const QString file = Q(dir.path("r.rec"));
    ASSERT_TRUE(fixture::WriteRecording(file.toStdString(), {fixture::Section{}}).ok);
    const QString png = Q(dir.path("x.png"));
    // The folder given to pack holds no PNG, which by itself is exit 1. Getting 2 for these rows
    // shows that the options are judged before the folder is read. The last title has characters
    // GBK knows, yet its twelve characters, 24 bytes in GBK, are refused.
    const QStringList misuse[] = {
        {},
        {"play", file},
        {"info"},
        {"info", file, file},
        {"info", "--nope", file},
        {"frame", file, "-o", png},
        {"frame", file, "--frame", "x", "-o", png},
        {"frame", file, "--frame", "-1", "-o", png},
        {"frame", file, "--frame", "1"},
        {"frame", file, "--frame", "1", "--section", "a", "-o", png},
        {"sound", file},
        {"sound", file, "-o"},
        {"verify"},
        {"repair", file},
        {"repair", "-o", png},
        {"pack", "-o", png},
        {"pack", "--section", Q(dir.dir())},
        {"pack", "--section", Q(dir.dir()), "--picture-mode", "7", "-o", png},
        {"pack", "--section", Q(dir.dir()), "--caption-pos", "3", "-o", png},
        {"pack", "--section", Q(dir.dir()), "--title", "一二三四五六七八九十一二", "-o", png},
    };
    for (const QStringList& args : misuse) {
        const ToolRun run = Tool(args);
        EXPECT_EQ(run.exitCode, 2) << args.join(QLatin1Char(' ')).toStdString() << "\n" << run.err.toStdString();
        EXPECT_FALSE(run.err.isEmpty());
    }
}

// A recording file named without an extension gets the one desktops know
// recordings by; a name with an extension, or a self-playing program, is kept.
// ---- self-playing pages ----------------------------------------------------

// The browser player's site for pages: the source tree's page, style and
// script with a stand-in for the built worker, named in SELFPLAY_WEB_SITE
// while it lives.
class PageSite {
public:
    explicit PageSite(const fixture::TempDir& dir) : folder_(Q(dir.path("site")))
    {
        QDir().mkpath(folder_);
        for (const char* name : {"index.html", "player.css", "player.js"})
            QFile::copy(QStringLiteral(SELFPLAY_SOURCE_DIR "/web/site/") + QLatin1String(name),
                        folder_ + QLatin1Char('/') + QLatin1String(name));
        // A one-line worker is enough for the pages these tests read, because they look at the
        // text of a page and do not run it.
        QFile worker(folder_ + QStringLiteral("/worker.js"));
        if (worker.open(QIODevice::WriteOnly))
            worker.write("function selfplayWorker() {}\n");
        // Kept so that the destructor can put it back. The environment belongs to the whole test
        // process, and the tools it starts inherit it, so a PageSite has to live until the last of
        // them has run.
        old_ = qgetenv("SELFPLAY_WEB_SITE");
        qputenv("SELFPLAY_WEB_SITE", folder_.toLocal8Bit());
    }
    ~PageSite() { qputenv("SELFPLAY_WEB_SITE", old_); }
    // A copy would put the old value back a second time, possibly while the other object is still
    // needed.
    PageSite(const PageSite&) = delete;
    PageSite& operator=(const PageSite&) = delete;

private:
    QString folder_;
    QByteArray old_;
};

// What a written page holds: the recording decoded from its slices, the
// attributes of its "holds" line and its policy.
struct PageContents {
    QByteArray recording;
    QMap<QString, QString> holds;
    QString policy;
    QString html;
};

PageContents ReadPage(const QString& path)
{
    PageContents page;
    QFile f(path);
    // A page that cannot be opened gives empty contents, which fail the callers' comparisons.
    if (!f.open(QIODevice::ReadOnly))
        return page;
    page.html = QString::fromUtf8(f.readAll());
    static const QRegularExpression slice(QStringLiteral(R"re(<!--selfplay-slice ([A-Za-z0-9+/=]*)-->)re"));
    // Each slice is decoded by itself and the results are joined in page order, so each slice has
    // to be complete base64 text and the order in the page has to be the order in the recording.
    for (auto it = slice.globalMatch(page.html); it.hasNext();)
        page.recording += QByteArray::fromBase64(it.next().captured(1).toLatin1());
    static const QRegularExpression holds(QStringLiteral(R"re(<p id="holds"([^>]*)>)re"));
    static const QRegularExpression attribute(QStringLiteral(R"re(data-([a-z]+)="([^"]*)")re"));
    // The line's attributes are taken without their "data-": data-from="2" is stored as
    // holds["from"] = "2". An attribute that is absent has no entry, and value() then gives an
    // empty string.
    if (const auto m = holds.match(page.html); m.hasMatch())
        for (auto it = attribute.globalMatch(m.captured(1)); it.hasNext();) {
            const auto a = it.next();
            page.holds[a.captured(1)] = a.captured(2);
        }
    static const QRegularExpression policy(
        QStringLiteral(R"re(<meta http-equiv="Content-Security-Policy" content="([^"]*)">)re"));
    page.policy = policy.match(page.html).captured(1);
    return page;
}

// Gives empty bytes for a file that cannot be read. Two unreadable files would compare equal, so
// the callers check the exit codes before they compare.
QByteArray FileBytes(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// --section, --from and --to give a page the part a video of the same options
// shows (frames, with times turned into frames as for the video), or are
// refused as for the video; the page holds the whole recording either way.
TEST(ToolExport, PageStartsWithThePartAVideoWouldShow)
{
    fixture::TempDir dir;
    const PageSite site(dir);
    fixture::Section first;
    first.frames = 12;
    fixture::Section second = first;
    second.frames = 9;
    second.frameInterval = 40;
    const std::string twoPath = dir.path("two.rec");
    const std::string onePath = dir.path("one.rec");
    ASSERT_TRUE(fixture::WriteRecording(twoPath, {first, second}).ok);
    ASSERT_TRUE(fixture::WriteRecording(onePath, {first}).ok);
    const QString two = Q(twoPath);
    const QString one = Q(onePath);
    struct Case {
        QString input;
        QStringList options;
        int exitCode;
        QString section; // the part the page is told: empty for none
        QString from;
        QString to;
    };
    // The times follow the frames: at 40 ms a frame, 0:00.120 is where frame 3 starts, so the last
    // frame starting before it is 2. An end that is not given becomes the last frame, 8 of nine,
    // and a start that is not given becomes 0. With --section alone neither is written, so the
    // page plays the whole section.
    const Case cases[] = {
        {two, {}, 0, {}, {}, {}},
        {two, {"--section", "1"}, 0, "1", {}, {}},
        {two, {"--section", "0", "--from", "2", "--to", "4"}, 0, "0", "2", "4"},
        {two, {"--section", "1", "--from", "3"}, 0, "1", "3", "8"},
        // 100 ms frames: the frame shown at 0.25 s up to the last one starting before 0.45 s.
        {two, {"--section", "0", "--from", "0.25s", "--to", "0.45s"}, 0, "0", "2", "4"},
        {two, {"--section", "1", "--to", "0:00.120"}, 0, "1", "0", "2"},
        {one, {"--from", "5", "--to", "5"}, 0, "0", "5", "5"},
        {one, {"--section", "0"}, 0, "0", {}, {}},
        // Refused as a video of them is.
        {two, {"--from", "1"}, 2, {}, {}, {}},
        {two, {"--section", "2"}, 2, {}, {}, {}},
        {two, {"--section", "1", "--from", "3", "--to", "9"}, 2, {}, {}, {}},
        {one, {"--from", "2s", "--to", "1s"}, 2, {}, {}, {}},
        {one, {"--from", "2", "--to", "1.5s"}, 2, {}, {}, {}},
    };
    const QString out = Q(dir.path("page.html"));
    for (const Case& c : cases) {
        SCOPED_TRACE((c.input + QLatin1Char(' ') + c.options.join(QLatin1Char(' '))).toStdString());
        QFile::remove(out);
        const ToolRun run = Tool(QStringList{"export", c.input, "-o", out} + c.options);
        ASSERT_EQ(run.exitCode, c.exitCode) << run.err.toStdString();
        if (c.exitCode != 0) {
            // A refusal leaves no page, so there is nothing to read for these rows.
            EXPECT_FALSE(QFile::exists(out));
            continue;
        }
        const PageContents page = ReadPage(out);
        // The page carries the full input whatever part was asked for; the part is only told to it
        // through the attributes.
        EXPECT_EQ(page.recording, FileBytes(c.input));
        EXPECT_EQ(page.holds.value(QStringLiteral("section")), c.section);
        EXPECT_EQ(page.holds.value(QStringLiteral("from")), c.from);
        EXPECT_EQ(page.holds.value(QStringLiteral("to")), c.to);
    }
}

// pack -o OUT.html writes the page export writes of the recording pack
// would write (the recording in it byte for byte, named OUT.selfplay), leaves
// nothing else beside it, and is refused with --player.
TEST(ToolPack, HtmlOutputIsThePageOfTheRecording)
{
    fixture::TempDir dir;
    const PageSite site(dir);
    fixture::Section s;
    s.frames = 4;
    const QString frames = Q(dir.path("frames"));
    WritePngs(s, frames);
    const QString out = Q(dir.path("out"));
    QDir().mkpath(out);
    // The recording and the page get the same base name, since the page is expected to name the
    // recording in it lesson.selfplay, after the page's own name.
    const QString recording = out + QStringLiteral("/lesson.selfplay");
    const QString page = out + QStringLiteral("/lesson.html");
    const QString exported = Q(dir.path("exported.html"));
    ASSERT_EQ(Tool({"pack", "--section", frames, "--interval", "80", "-o", recording}).exitCode, 0);
    const ToolRun packed = Tool({"pack", "--section", frames, "--interval", "80", "-o", page});
    ASSERT_EQ(packed.exitCode, 0) << packed.err.toStdString();
    ASSERT_EQ(Tool({"export", recording, "-o", exported}).exitCode, 0);
    // pack's page and the page made from the separate recording must agree in every byte, so any
    // value that differs from run to run, such as a time, would break this.
    EXPECT_EQ(FileBytes(page), FileBytes(exported));
    const PageContents contents = ReadPage(page);
    EXPECT_EQ(contents.recording, FileBytes(recording));
    EXPECT_EQ(contents.holds.value(QStringLiteral("name")), QStringLiteral("lesson.selfplay"));
    // Lists hidden entries and folders too, so the folder in which the recording was first written
    // must be gone. The list comes sorted by name.
    EXPECT_EQ(QDir(out).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList({"lesson.html", "lesson.selfplay"}));

    const QString player = Q(dir.path("player"));
    ASSERT_TRUE(fixture::WriteBytes(player.toStdString(), fixture::ProgramImage(1000)));
    const QString refused = out + QStringLiteral("/program.html");
    // A page cannot have a program in front of it, so the two options exclude each other and the
    // command is refused as a usage mistake.
    const ToolRun run = Tool({"pack", "--section", frames, "--player", player, "-o", refused});
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_TRUE(run.err.contains(QStringLiteral("--player"))) << run.err.toStdString();
    EXPECT_FALSE(QFile::exists(refused));
}

// A page is one file: it carries none of what installs the served site (no
// manifest, icon link, service worker or its script), and its policy lets
// it run its own inline scripts, its worker and WebAssembly, nothing more.
TEST(ToolExport, PageCarriesNothingOfTheInstalledSite)
{
    fixture::TempDir dir;
    const PageSite site(dir);
    const std::string input = dir.path("lesson.rec");
    ASSERT_TRUE(fixture::WriteRecording(input, {fixture::Section{}}).ok);
    const QString out = Q(dir.path("lesson.html"));
    ASSERT_EQ(Tool({"export", Q(input), "-o", out}).exitCode, 0);
    const PageContents page = ReadPage(out);
    // The space in " src=" lets a longer attribute name that ends in src pass, and the others are
    // looked for anywhere in the page.
    for (const char* absent :
         {"manifest", "serviceWorker", "service-worker", "install.js", "icon.svg", " src=", "href="})
        EXPECT_FALSE(page.html.contains(QLatin1String(absent))) << absent;
    // Every directive and what it allows.
    QMap<QString, QStringList> directives;
    for (const QString& d : page.policy.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        // The first word of a directive is its name and the rest is what it allows.
        QStringList words = d.trimmed().split(QLatin1Char(' '), Qt::SkipEmptyParts);
        const QString name = words.takeFirst();
        directives[name] = words;
    }
    // QMap gives its keys in sorted order, so the expected list is alphabetical. Comparing the
    // whole list means that a directive added later fails here until it is entered.
    EXPECT_EQ(directives.keys(), QStringList({"connect-src", "default-src", "img-src", "media-src", "script-src",
                                              "style-src", "worker-src"}));
    EXPECT_EQ(directives.value(QStringLiteral("default-src")), QStringList({"'none'"}));
    EXPECT_EQ(directives.value(QStringLiteral("worker-src")), QStringList({"blob:"}));
    const QStringList scripts = directives.value(QStringLiteral("script-src"));
    // One hash for each of the page's three inline scripts. With WebAssembly and blob: that makes
    // the five entries counted below, so one more source of scripts would be noticed.
    EXPECT_EQ(scripts.filter(QRegularExpression(QStringLiteral("^'sha256-[A-Za-z0-9+/=]+'$"))).size(), 3);
    EXPECT_EQ(scripts.size(), 5) << scripts.join(QLatin1Char(' ')).toStdString();
    EXPECT_TRUE(scripts.contains(QStringLiteral("'wasm-unsafe-eval'")));
    EXPECT_TRUE(scripts.contains(QStringLiteral("blob:")));
}

TEST(ToolPack, RecordingFileNameGetsTheExtension)
{
    fixture::TempDir dir;
    const QString frames = Q(dir.path("frames"));
    fixture::Section s;
    s.frames = 2;
    WritePngs(s, frames);
    const QString player = Q(dir.path("player"));
    ASSERT_TRUE(fixture::WriteBytes(player.toStdString(), fixture::ProgramImage(1000)));
    struct Case {
        QString out;
        QStringList extra;
        QString written;
    };
    // The first name has no extension and gets one, the second keeps its own, and the third is
    // left bare because a player makes it a program.
    const Case cases[] = {
        {Q(dir.path("plain")), {}, Q(dir.path("plain.selfplay"))},
        {Q(dir.path("named.rec")), {}, Q(dir.path("named.rec"))},
        {Q(dir.path("program")), {"--player", player}, Q(dir.path("program"))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out.toStdString());
        const ToolRun run = Tool(QStringList{"pack", "--section", frames, "-o", c.out} + c.extra);
        EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
        EXPECT_TRUE(QFile::exists(c.written));
        EXPECT_EQ(Tool({"verify", c.written}).exitCode, 0);
    }
    // The recording must not be written under the bare name as well.
    EXPECT_FALSE(QFile::exists(Q(dir.path("plain"))));
}

} // namespace

// A section count made smaller leaves the first section and its entry
// outside the section table's reach: verify names the bytes no section holds.
TEST(ToolVerify, NamesTheBytesTheSectionTableDoesNotReach)
{
    fixture::TempDir dir;
    const std::string file = dir.path("two.rec");
    const fixture::Written w = fixture::WriteRecording(file, {fixture::Section{}, fixture::Section{}});
    ASSERT_TRUE(w.ok) << w.error;
    std::vector<uint8_t> bytes = fixture::ReadBytes(file);
    // The section count lies 12 bytes into the file's last 68 bytes. Setting it from 2 to 1
    // changes nothing else, so both sections are still in the file but the table reaches only one.
    fixture::PatchInt32(bytes, w.size - 68 + 12, 1);
    ASSERT_TRUE(fixture::WriteBytes(file, bytes));
    const ToolRun run = Tool({QStringLiteral("verify"), Q(file)});
    EXPECT_EQ(run.exitCode, 1) << run.out.toStdString();
    // The 80 bytes are the one table entry that the smaller count leaves out; it lies between the
    // last section's end and the part of the table still in use. arg replaces both places marked
    // %1 with the same offset.
    EXPECT_TRUE(run.out.contains(QStringLiteral("offset %1: 80 bytes between the last section's end (%1) and the "
                                                "section table (%2) belong to no section")
                                     .arg(w.offsets[1].end)
                                     .arg(w.offsets[1].end + 80)))
        << run.out.toStdString();
}
