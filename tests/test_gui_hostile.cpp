// SPDX-License-Identifier: GPL-3.0-or-later
// The player on broken recordings: each file of the table is made with our
// writer and then cut or patched. Opened offscreen and played frame by frame,
// the player shows the fault's message and either plays what it can to the
// end of the section or stays empty; closing it afterwards always works.
#include "app/Unit1.h"
#include "engine/Overlay.h"
#include "platform/GuiMessageBox.h"
#include "platform/MediaTimer.h"
#include "support/Fixtures.h"
#include "ui/Unit2.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using fixture::Section;
using fixture::Written;
using Bytes = std::vector<uint8_t>;

struct BrokenRecording {
    const char* name;
    std::function<std::vector<Section>()> sections;
    std::function<void(Bytes&, const Written&)> breakIt;
    const char* message; // a text of the player that must be among those shown
};

// Playback reads update entries up to the first marker that is not positive
// and does not compare it with the frame number (verify does): such a file
// plays to its end without a message.
const char kPlaysWithoutMessage[] = "";

void PrintTo(const BrokenRecording& c, std::ostream* os)
{
    *os << c.name;
}

Section Small()
{
    Section s;
    s.width = 120;
    s.height = 90;
    s.frames = 8;
    s.indexSpacing = 3;
    s.settings.fullScreen = 0;
    s.settings.maximized = 0;
    return s;
}

std::vector<Section> One()
{
    return {Small()};
}
std::vector<Section> Two()
{
    return {Small(), Small()};
}

std::vector<Section> WithoutCursor(int32_t pictureMode)
{
    Section s = Small();
    s.cursor = false;
    s.pictureMode = pictureMode;
    return {s};
}

std::vector<Section> WithStoredSound()
{
    Section s = Small();
    s.wav = fixture::MakeWav(8000, 1, 4000);
    s.settings.soundMode = 1;
    return {s};
}

int64_t TableAt(const Written& w)
{
    return w.size - 2 * 80 - 68;
}
int64_t CountAt(const Written& w)
{
    return w.size - 68 + 12;
}
// Frame f >= 1 of a section without cursor: marker, rectangle, then the payload length.
int64_t FirstPayloadLengthAt(const Written& w, int f)
{
    return w.offsets[0].frameRecords[static_cast<std::size_t>(f)] + 20;
}

const BrokenRecording kBrokenRecordings[] = {
    {"CutToTheProgramImage", One, [](Bytes& b, const Written&) { b.resize(300); }, "位置错误"},
    {"CutToNothing", One, [](Bytes& b, const Written&) { b.clear(); }, nullptr},
    {"CutInsideTheSectionTable", Two, [](Bytes& b, const Written&) { b.resize(b.size() - 100); }, nullptr},
    {"NegativeSectionCount", Two, [](Bytes& b, const Written& w) { fixture::PatchInt32(b, CountAt(w), -2); },
     "节数错误"},
    {"HugeSectionCount", Two, [](Bytes& b, const Written& w) { fixture::PatchInt32(b, CountAt(w), 0x7fffffff); },
     "节数错误"},
    {"SecondSectionOutsideTheFile", Two,
     [](Bytes& b, const Written& w) { fixture::PatchInt32(b, TableAt(w) + 80 + 56, 0x7ffffff0); }, "位置错误"},
    {"HugeIndexLength", One,
     [](Bytes& b, const Written& w) { fixture::PatchInt32(b, w.offsets[0].end - 228, 0x7fffffff); }, "索引数据错误"},
    {"StreamHeaderPosOutsideTheSection", One,
     [](Bytes& b, const Written& w) { fixture::PatchInt32(b, w.offsets[0].start, 0x10000000); }, "数据头位置错误"},
    {"ZeroPictureWidth", One,
     [](Bytes& b, const Written& w) { fixture::PatchInt32(b, w.offsets[0].streamStart + 4, 0); }, "数据头错误"},
    {"PictureLargerThanAnyScreen", One,
     [](Bytes& b, const Written& w) {
         fixture::PatchInt32(b, w.offsets[0].streamStart + 4, 32767);
         fixture::PatchInt32(b, w.offsets[0].streamStart + 8, 32767);
     },
     "数据头错误"},
    {"NegativeFrameCount", One,
     [](Bytes& b, const Written& w) { fixture::PatchInt32(b, w.offsets[0].streamStart + 12, -3); }, "数据头错误"},
    {"PayloadLengthBeyondTheSection", [] { return WithoutCursor(1); },
     [](Bytes& b, const Written& w) { fixture::PatchInt32(b, FirstPayloadLengthAt(w, 2), 0x7fffff00); }, nullptr},
    {"BrokenZlibPicture", [] { return WithoutCursor(2); },
     [](Bytes& b, const Written& w) {
         const int64_t zlibAt = FirstPayloadLengthAt(w, 1) + 8;
         b[static_cast<std::size_t>(zlibAt)] = 0xFF;
         b[static_cast<std::size_t>(zlibAt + 1)] = 0xFF;
     },
     "高度无损解压缩出错"},
    {"FrameEndMarkerWrong", [] { return WithoutCursor(1); },
     [](Bytes& b, const Written& w) { fixture::PatchInt32(b, w.offsets[0].frameRecords[4] - 4, -77); },
     kPlaysWithoutMessage},
    {"BrokenCursorIcon", One,
     [](Bytes& b, const Written& w) { fixture::PatchInt32(b, w.offsets[0].frameRecords[0] + 12, -1); }, nullptr},
    // Cut short: the end records lost. The program in front is taken off too,
    // so that the one section's start is the file's start.
    {"OneSectionCutShort", One, [](Bytes& b, const Written&) { b = Bytes(b.begin() + 64, b.end() - 100); },
     "文件不完整：它被截断了"},
    {"TwoSectionsCutShort", Two, [](Bytes& b, const Written&) { b.resize(b.size() - 100); }, "文件不完整：它被截断了"},
    {"StoredSoundLongerThanItsBlock", WithStoredSound,
     [](Bytes& b, const Written& w) { fixture::PatchInt32(b, w.offsets[0].soundBlockStart, 0x7fffffff); }, nullptr},
};

class HostilePlayer : public ::testing::TestWithParam<BrokenRecording> {
protected:
    void SetUp() override
    {
        InstallFontSubstitutions();
        GuiMessageBox::installRecorder(&shown);
        MediaTimer::setHeldForTests(true); // the test sends every tick itself
        TPlayForm::screenSizeOverride = QSize(1024, 768);
        commandLine.clear();
        control = std::make_unique<TControlForm>();
        ControlForm = control.get();
    }

    void TearDown() override
    {
        form.reset();
        PlayForm = nullptr;
        ControlForm = nullptr;
        control.reset();
        GuiMessageBox::installRecorder(nullptr);
        MediaTimer::setHeldForTests(false);
        TPlayForm::screenSizeOverride = QSize();
    }

    // The player opened on the recording at path.
    TPlayForm& open(const std::string& path)
    {
        form = std::make_unique<TPlayForm>(QString::fromStdString(path));
        PlayForm = form.get();
        return *form;
    }

    // Sends up to `ticks` frame ticks, one frame each, while f plays.
    static void play(TPlayForm& f, int ticks)
    {
        for (int tick = 0; tick < ticks && !f.isClosed() && f.playing.load(); ++tick)
            f.sendPlayFrame();
    }

    fixture::TempDir dir;
    QStringList shown;
    std::unique_ptr<TControlForm> control;
    std::unique_ptr<TPlayForm> form;
};

TEST_P(HostilePlayer, ShowsTheFaultAndPlaysWhatItCanOrStopsCleanly)
{
    const BrokenRecording& c = GetParam();
    const std::string path = dir.path("broken.exe");
    const Written w = fixture::WriteRecording(path, c.sections(), fixture::ProgramImage(64));
    ASSERT_TRUE(w.ok) << w.error;
    Bytes bytes = fixture::ReadBytes(path);
    c.breakIt(bytes, w);
    ASSERT_TRUE(fixture::WriteBytes(path, bytes));

    TPlayForm& f = open(path);
    if (!f.isClosed())
        f.FormShow();
    // Every tick shows one frame; a section plays to its end within its frames.
    play(f, 2 * (Small().frames + 2));

    if (c.message == kPlaysWithoutMessage) {
        EXPECT_TRUE(shown.isEmpty()) << shown.join(QLatin1Char('|')).toStdString();
        EXPECT_EQ(f.currentFrame, f.frameCount) << "stopped before the end of the section";
    } else {
        EXPECT_FALSE(shown.isEmpty()) << "no message for the fault";
    }
    if (c.message && c.message != kPlaysWithoutMessage) {
        const QString expected = QString::fromUtf8(c.message);
        EXPECT_TRUE(std::any_of(shown.begin(), shown.end(), [&](const QString& m) { return m.contains(expected); }))
            << "shown: " << shown.join(QLatin1Char('|')).toStdString();
    }
    if (f.playing.load() && !f.isClosed())
        ADD_FAILURE() << "still playing after every frame of the section was ticked";
    if (!f.isClosed())
        f.close();
    EXPECT_TRUE(f.isClosed());
}

// A section of a picture mode nobody knows: said once when it loads, then it
// plays to its end without pictures, not a message box for every payload.
TEST_F(HostilePlayer, UnknownPictureModeIsSaidOnceAndTheSectionPlaysOn)
{
    const std::string path = dir.path("mode7.exe");
    const Written w = fixture::WriteRecording(path, One(), fixture::ProgramImage(64));
    ASSERT_TRUE(w.ok) << w.error;
    Bytes bytes = fixture::ReadBytes(path);
    fixture::PatchInt32(bytes, w.offsets[0].end - 44 - 180 + 80, 7); // the section's picture mode
    ASSERT_TRUE(fixture::WriteBytes(path, bytes));

    TPlayForm& f = open(path);
    ASSERT_FALSE(f.isClosed());
    f.FormShow();
    play(f, 2 * (Small().frames + 2));
    EXPECT_EQ(shown, QStringList{QStringLiteral("未知的图像压缩方式")});
    EXPECT_EQ(f.currentFrame, f.frameCount) << "stopped before the end of the section";
    f.close();
}

// A payload broken in every frame is one box a section, not one a frame:
// the box of a fault shows once until the next section loads.
TEST_F(HostilePlayer, AFaultOfEveryFrameIsShownOnceASection)
{
    const std::string path = dir.path("every-frame.exe");
    const std::vector<Section> sections = {WithoutCursor(2)[0], WithoutCursor(2)[0]};
    const Written w = fixture::WriteRecording(path, sections, fixture::ProgramImage(64));
    ASSERT_TRUE(w.ok) << w.error;
    Bytes bytes = fixture::ReadBytes(path);
    for (const SectionOffsets& o : w.offsets)
        for (std::size_t f = 1; f < o.frameRecords.size(); ++f) {
            int32_t marker = 0;
            std::memcpy(&marker, bytes.data() + o.frameRecords[f], 4);
            if (marker <= 0)
                continue; // an empty frame
            const int64_t zlibAt = o.frameRecords[f] + 20 + 8;
            bytes[static_cast<std::size_t>(zlibAt)] = 0xFF;
            bytes[static_cast<std::size_t>(zlibAt + 1)] = 0xFF;
        }
    ASSERT_TRUE(fixture::WriteBytes(path, bytes));

    TPlayForm& f = open(path);
    ASSERT_FALSE(f.isClosed());
    f.FormShow();
    play(f, 4 * (Small().frames + 2));
    EXPECT_EQ(shown.count(QStringLiteral("高度无损解压缩出错")), 2) << shown.join(QLatin1Char('|')).toStdString();
    if (!f.isClosed())
        f.close();
}

INSTANTIATE_TEST_SUITE_P(Table, HostilePlayer, ::testing::ValuesIn(kBrokenRecordings),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
