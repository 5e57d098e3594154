// SPDX-License-Identifier: GPL-3.0-or-later
// The recording container: end records, section layout, stream header and
// extras, frame records as the writer lays them out, and broken files.
#include "support/Fixtures.h"

#include "authoring/SoundEncoder.h"
#include "container/Gbk.h"
#include "media/Icon.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

using namespace fixture;

namespace {

// Writes recordings with the fixture writer, then checks them from two sides: raw little fields at
// fixed distances from a section's start or end, and the values that come back through the reader.
// The Written result links both sides, because it records where the writer put each section,
// stream header, frame record and text. The worked example shares one two-section file among its
// tests, and its literal offsets (638468 and 638628) follow from this prefix, so they must change
// with it. Table-driven suites damage or shorten a written file and compare what is reported. The
// changed-rectangle test works on pictures alone and needs no file.
constexpr int64_t kWorkedPrefix = 638464;

// Converts the UTF-8 literals of this source to the GBK bytes that names and captions have in the
// file. The tests convert back with gbkToUnicode before they compare, so both directions are
// exercised.
std::string gbk(const char* utf8)
{
    return unicodeToGbk(std::string(utf8));
}

// The length is explicit because the tags compared contain NUL bytes that a string compare would
// stop at. Nothing is bounds-checked here: the caller must know that at + n lies within bytes.
bool bytesEqual(const std::vector<uint8_t>& bytes, int64_t at, const char* text, std::size_t n)
{
    return std::memcmp(bytes.data() + at, text, n) == 0;
}

// Section 0 of the two-section example: settings, extras and clicks as recordings carry them.
Section workedSection0()
{
    Section s;
    s.name = gbk("第一节");
    s.width = 80;
    s.height = 60;
    s.frames = 14;
    // With 14 frames, a spacing of 5 gives key frames 0, 5 and 10, hence the three index points
    // and six index lines expected further down.
    s.indexSpacing = 5;
    s.frameInterval = 166;
    s.settings.backColor = 16777215;
    s.settings.maximized = 1;
    s.settings.positionMode = 1;
    s.settings.left = 0;
    s.settings.top = 0;
    s.settings.border = 0;
    s.settings.loop = 1;
    s.settings.autoZoom = 1;
    s.settings.autoExit = 0;
    s.settings.showTime = 1;
    s.settings.fullScreen = 1;
    s.settings.menuEnabled = 1;
    s.settings.controlWindowEnabled = 0;
    s.settings.controlWindowAtStart = 0;
    s.settings.title = "Player";
    s.settings.soundMode = 2; // set, yet the section carries no sound
    s.settings.showClickMarks = 1;
    s.extras.captionX = 148;
    s.extras.captionY = 91;
    s.extras.captionFontSize = 24;
    s.extras.captionFontName = gbk("宋体");
    s.extras.captionFontColor = 255;
    s.extras.captionBold = 1;
    // Two clicks share frame 7, so a reader that kept one click per frame would return three
    // records instead of four. Frame 12 comes after the last key frame but within the 14 frames.
    s.clicks = {{2, 10, 20, 1}, {7, 30, 40, 2}, {7, 31, 41, 3}, {12, 5, 6, 1}};
    return s;
}

// Differs from section 0 in size, frame count and picture mode, and carries sound, so mixing up
// the two sections shows in the results. The sound also selects the other rule for finding the
// stream header.
Section workedSection1()
{
    Section s;
    s.name = gbk("第二节");
    s.width = 48;
    s.height = 32;
    s.frames = 9;
    s.pictureMode = 2;
    s.wav = MakeWav();
    s.settings.soundMode = 1;
    return s;
}

// GoogleTest builds a new fixture for each test, so every test gets a freshly written file and its
// own copy of the bytes.
class WorkedExample : public ::testing::Test {
protected:
    void SetUp() override
    {
        path = dir.path("two.exe");
        written = WriteRecording(path, {workedSection0(), workedSection1()}, ProgramImage(kWorkedPrefix));
        // A fatal failure in SetUp keeps the test body from running, so the bodies can index
        // written.offsets and bytes without checking again that writing worked.
        ASSERT_TRUE(written.ok) << written.error;
        bytes = ReadBytes(path);
        ASSERT_EQ(static_cast<int64_t>(bytes.size()), written.size);
    }
    TempDir dir;
    std::string path;
    Written written;
    std::vector<uint8_t> bytes;
};

TEST_F(WorkedExample, ContainerTrailerAndSectionTable)
{
    const int64_t size = written.size;
    // The container trailer is 68 bytes: four int32 words (16 bytes), 40 zero bytes and a 12-byte
    // tag. The tag therefore begins at trailer + 56 and ends with the file.
    const int64_t trailer = size - 68;
    EXPECT_EQ(Int32At(bytes, trailer), 5);
    EXPECT_EQ(Int32At(bytes, trailer + 4), 5);
    EXPECT_EQ(Int32At(bytes, trailer + 8), kWorkedPrefix);
    EXPECT_EQ(Int32At(bytes, trailer + 12), 2);
    EXPECT_TRUE(
        std::all_of(bytes.begin() + trailer + 16, bytes.begin() + trailer + 56, [](uint8_t b) { return b == 0; }));
    EXPECT_TRUE(bytesEqual(bytes, trailer + 56, "qorvanedj\0\0\0", 12));

    // The table lies directly in front of the trailer with 80 bytes per section, so for two
    // sections it begins 2 * 80 + 68 = 228 bytes before the end of the file. In an entry, the
    // start offset is at +52 and the end offset at +56.
    const int64_t table = size - 2 * 80 - 68;
    EXPECT_EQ(Int32At(bytes, table + 52), kWorkedPrefix);
    EXPECT_EQ(Int32At(bytes, table + 56), Int32At(bytes, table + 80 + 52)); // sections lie back to back
    EXPECT_EQ(Int32At(bytes, table + 80 + 56), table);                      // the last ends at the table
    EXPECT_EQ(written.offsets[1].start, written.offsets[0].end);

    std::unique_ptr<FileStream> file = FileStream::open(path);
    ContainerLayout layout;
    RecordingMessageSink messages;
    ASSERT_TRUE(ReadContainer(*file, layout, messages));
    EXPECT_TRUE(messages.messages.empty());
    EXPECT_TRUE(layout.multiSection);
    ASSERT_EQ(layout.sections.size(), 2u);
    // The names come from the section table, so they are available before either section has been
    // read.
    EXPECT_EQ(gbkToUnicode(layout.sections[0].name), std::string("第一节"));
    EXPECT_EQ(gbkToUnicode(layout.sections[1].name), std::string("第二节"));
    EXPECT_EQ(layout.sections[0].start, kWorkedPrefix);
    EXPECT_EQ(layout.sections[1].end, table);
}

TEST_F(WorkedExample, EverySectionCarriesSectionZerosDataStart)
{
    for (const SectionOffsets& o : written.offsets) {
        // A section ends in a 44-byte trailer of its own: 20 zero bytes, the words 5 and 5,
        // dataStart at +28 and a 12-byte tag at +32.
        const int64_t t = o.end - 44;
        EXPECT_TRUE(std::all_of(bytes.begin() + t, bytes.begin() + t + 20, [](uint8_t b) { return b == 0; }));
        EXPECT_EQ(Int32At(bytes, t + 20), 5);
        EXPECT_EQ(Int32At(bytes, t + 24), 5);
        EXPECT_EQ(Int32At(bytes, t + 28), kWorkedPrefix);
        EXPECT_TRUE(bytesEqual(bytes, t + 32, "qorvanhuk\0\0\0", 12));
    }
    // Keeps the loop above meaningful: if section 1 also began at the prefix, its dataStart could
    // not be told apart from its own start.
    EXPECT_NE(written.offsets[1].start, kWorkedPrefix);
}

TEST_F(WorkedExample, StreamStartByBothRules)
{
    // Section 0 has no sound: the stream header follows streamHeaderPos.
    const SectionOffsets& s0 = written.offsets[0];
    // The first word of a section is streamHeaderPos. Here it is 0 and the header comes straight
    // after the word: 638464 + 4 = 638468.
    EXPECT_EQ(Int32At(bytes, s0.start), 0);
    EXPECT_EQ(s0.streamStart, 638468);
    // Section 1 has sound: streamHeaderPos counts from section 0's start.
    const SectionOffsets& s1 = written.offsets[1];
    const int32_t streamHeaderPos = Int32At(bytes, s1.start);
    // The sound block takes up the room between the streamHeaderPos word and the stream header, so
    // the header must lie beyond start + 4.
    EXPECT_GT(s1.streamStart, s1.start + 4);
    // The stored value is the distance from the section's start plus the prefix. A stream header
    // 1000 bytes into section 1 would be stored as 638464 + 1000 = 639464, and subtracting the
    // prefix gives the distance back.
    EXPECT_EQ(s1.start + streamHeaderPos - kWorkedPrefix, s1.streamStart);

    for (int i = 0; i < 2; ++i) {
        auto loaded = Load(path, i);
        ASSERT_TRUE(loaded->ok) << fixture::Join(loaded->messages.messages);
        EXPECT_EQ(loaded->section.streamStart, written.offsets[i].streamStart);
        // Section 0 has soundMode 2 but no wav, so this also checks that hasSound does not go by
        // the setting alone.
        EXPECT_EQ(loaded->section.hasSound(), i == 1);
        // Encodes the same wav again with section 1's sound mode, so the block's length is
        // compared with the encoder's own output and not with a fixed number.
        EXPECT_EQ(loaded->section.soundBlockEnd() - loaded->section.soundBlockStart,
                  i == 1 ? static_cast<int64_t>(EncodeSoundBlock(MakeWav(), 1).size()) : 0);
    }
}

TEST_F(WorkedExample, StreamHeaderExtrasAndFrameZero)
{
    const int64_t ss = 638468;
    // Words 1 to 3 are width, height and frame count, and word 5 is the frame interval. The ten
    // words take 40 bytes and the extras the next 120, which puts frame 0 at 160.
    const int32_t header[] = {1, 80, 60, 14, 0, 166, 0, 0, 0, 1};
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(Int32At(bytes, ss + 4 * i), header[i]) << "header word " << i;
    // Frame 0: the cursor block at streamStart + 160, then the first picture and marker 0.
    const int64_t cursorBlock = 638628;
    EXPECT_EQ(written.offsets[0].frameRecords[0], cursorBlock);
    EXPECT_EQ(Int32At(bytes, cursorBlock), CursorAt(workedSection0(), 0)->x);
    EXPECT_EQ(Int32At(bytes, cursorBlock + 4), CursorAt(workedSection0(), 0)->y);
    const int32_t iconLength = Int32At(bytes, cursorBlock + 8);
    EXPECT_EQ(iconLength, static_cast<int32_t>(ArrowIcon().size()));
    // The cursor block is x, y and iconLength, 12 bytes, followed by the icon itself. The
    // picture's length word comes right after the icon, so a wrong iconLength would shift all that
    // follows.
    const int64_t picture = cursorBlock + 12 + iconLength;
    const int32_t payload = Int32At(bytes, picture);
    EXPECT_GT(payload, 0);
    EXPECT_EQ(Int32At(bytes, picture + 4 + payload), 0);
    // Past the 4-byte length, the payload and the 4-byte end marker, frame 1 begins: 4 + payload +
    // 4.
    EXPECT_EQ(written.offsets[0].frameRecords[1], picture + 8 + payload);

    auto loaded = Load(path, 0);
    ASSERT_TRUE(loaded->ok);
    const HeaderExtras& x = loaded->section.extras;
    EXPECT_TRUE(x.captionText.empty());
    EXPECT_EQ(x.captionX, 148);
    EXPECT_EQ(x.captionY, 91);
    EXPECT_EQ(x.captionFontSize, 24);
    EXPECT_EQ(gbkToUnicode(x.captionFontName), std::string("宋体"));
    EXPECT_EQ(x.captionFontColor, 255);
    EXPECT_EQ(x.captionBold, 1);
    EXPECT_EQ(x.captionItalic, 0);
}

TEST_F(WorkedExample, SettingsIndexAndClicks)
{
    auto loaded = Load(path, 0);
    ASSERT_TRUE(loaded->ok);
    const SectionData& s = loaded->section;
    const PlaySettings& p = s.settings;
    // In the order of the actual array below; both lists must change together, since a failure
    // names only the word's position.
    const int32_t expected[] = {16777215, 1, 1, 0, 0, 0, 1, 1, 0, 1, 1, 1, 0, 0};
    const int32_t actual[] = {p.backColor,
                              p.maximized,
                              p.positionMode,
                              p.left,
                              p.top,
                              p.border,
                              p.loop,
                              p.autoZoom,
                              p.autoExit,
                              p.showTime,
                              p.fullScreen,
                              p.menuEnabled,
                              p.controlWindowEnabled,
                              p.controlWindowAtStart};
    for (int i = 0; i < 14; ++i)
        EXPECT_EQ(actual[i], expected[i]) << "settings word " << i;
    EXPECT_EQ(p.title, std::string("Player"));
    EXPECT_EQ(p.pictureMode, 1);
    EXPECT_EQ(p.soundMode, 2);
    EXPECT_EQ(p.hasClickList, 1);
    EXPECT_EQ(p.showClickMarks, 1);
    // The settings block is 180 bytes long and sits in front of the 44-byte section trailer, hence
    // 180 + 44 = 224 from the section's end.
    const int64_t settingsAt = s.end - 224;
    EXPECT_TRUE(std::all_of(bytes.begin() + settingsAt + 100, bytes.begin() + settingsAt + 180,
                            [](uint8_t b) { return b == 0; }));

    // The index: pairs of lines, frame 0 at offset 160 first, then every key frame.
    const std::vector<std::string> lines = {"0",  "160",
                                            "5",  std::to_string(written.offsets[0].frameRecords[5] - 638468),
                                            "10", std::to_string(written.offsets[0].frameRecords[10] - 638468)};
    EXPECT_EQ(s.frameIndexLineCount, lines.size());
    ASSERT_EQ(s.indexPointCount(), 3);
    for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(std::to_string(s.frameIndex[k].frame), lines[2 * k]);
        EXPECT_EQ(std::to_string(s.frameIndex[k].offset), lines[2 * k + 1]);
    }
    // The index text is followed by its length, in the four bytes just before the settings (224 +
    // 4 = 228). Its start can therefore be found only by going back from the section's end by that
    // length.
    const int32_t l1 = Int32At(bytes, s.end - 228);
    EXPECT_EQ(written.offsets[0].frameIndexText, s.end - 228 - l1);
    // Eleven bytes: 3 for "0", 5 for "160" and 3 for "5", each with its CR LF. The broken-file
    // table relies on the same count when it patches the text at +8 and +11.
    EXPECT_TRUE(bytesEqual(bytes, s.end - 228 - l1, "0\r\n160\r\n5\r\n", 11));
    EXPECT_TRUE(bytesEqual(bytes, s.end - 228 - 2, "\r\n", 2));

    // Clicks: eight lines each; the last frame record ends where their text begins.
    ASSERT_EQ(s.clicks.size(), 4u);
    // The second record's lines: "7", "30", "40", "2", "10", "10", "0", "0".
    EXPECT_EQ(s.clicks[1].frame, 7);
    EXPECT_EQ(s.clicks[1].x, 30);
    EXPECT_EQ(s.clicks[1].y, 40);
    EXPECT_EQ(s.clicks[1].kind, "2");
    EXPECT_EQ(s.recordsEnd, written.offsets[0].clickListText);
    // The section has 14 frames, so the last is frame 13 and its marker is -13. The click text
    // starts directly after it.
    EXPECT_EQ(Int32At(bytes, s.recordsEnd - 4), -13); // the last frame's end marker
    // Rebuilds the expected text from the input clicks, so the comparison covers all four records
    // and their order, including the two on frame 7.
    std::string clickText;
    for (const ClickMark& c : workedSection0().clicks)
        for (const int v : {c.frame, c.x, c.y, c.kind, 10, 10, 0, 0})
            clickText += std::to_string(v) + "\r\n";
    // The click text is also followed by its length, and then the index text begins. Going
    // backwards, a section is settings, index length, index text, click length, click text and
    // frame records.
    EXPECT_EQ(Int32At(bytes, written.offsets[0].frameIndexText - 4), clickText.size());
    EXPECT_TRUE(bytesEqual(bytes, s.recordsEnd, clickText.data(), clickText.size()));
}

// Covers a file without a table or container trailer, where the section itself runs to the end of
// the file and its bounds must come from its own trailer.
TEST(Container, SingleSectionFile)
{
    TempDir dir;
    const std::string path = dir.path("one.exe");
    Section s;
    s.wav = MakeWav();
    s.settings.soundMode = 2;
    const Written w = WriteRecording(path, {s}, ProgramImage(1000));
    ASSERT_TRUE(w.ok) << w.error;
    const std::vector<uint8_t> bytes = ReadBytes(path);
    // No container: the file ends with the section's trailer, whose dataStart is the section's start.
    EXPECT_FALSE(bytesEqual(bytes, w.size - 12, "qorvanedj", 9));
    // The section trailer takes the file's last 44 bytes, and dataStart is at +28 within it, so
    // the reader can find the section's start at 1000 from the end of the file alone.
    EXPECT_EQ(Int32At(bytes, w.size - 44 + 28), 1000);
    EXPECT_EQ(w.offsets[0].end, w.size);
    // With sound, streamHeaderPos is the stream header's file offset.
    EXPECT_EQ(Int32At(bytes, 1000), w.offsets[0].streamStart);

    auto loaded = Load(path);
    ASSERT_TRUE(loaded->ok);
    EXPECT_FALSE(loaded->layout.multiSection);
    ASSERT_EQ(loaded->layout.sections.size(), 1u);
    EXPECT_EQ(loaded->layout.sections[0].start, 1000);
    EXPECT_EQ(loaded->layout.sections[0].end, w.size);
    EXPECT_EQ(loaded->section.streamStart, w.offsets[0].streamStart);
    EXPECT_EQ(loaded->section.header.frameCount, s.frames);
    EXPECT_TRUE(loaded->messages.messages.empty());
}

// Whether a file is a recording at all: the player's start decides between
// playing a file and offering the file dialog by this.
TEST(Container, RecognisedByRecordsThatFitNotByTheSectionTag)
{
    TempDir dir;
    const std::string single = dir.path("single.exe");
    const Written w = WriteRecording(single, {Section{}}, ProgramImage(500));
    ASSERT_TRUE(w.ok) << w.error;
    const std::vector<uint8_t> bytes = ReadBytes(single);
    const std::string multi = dir.path("multi.exe");
    ASSERT_TRUE(WriteRecording(multi, {Section{}, Section{}}, ProgramImage(500)).ok);

    std::vector<uint8_t> untagged = bytes;
    std::memset(untagged.data() + untagged.size() - 12, 0, 12); // the section trailer's tag
    // Copied from the untagged bytes, so this file differs from the accepted untagged case only in
    // its picture width. The rejection can then come only from the header.
    std::vector<uint8_t> badHeader = untagged;
    PatchInt32(badHeader, w.offsets[0].streamStart + 4, 0); // picture width 0
    std::vector<uint8_t> startOutside = bytes;
    // Sets dataStart to the file's size, one past the last byte. The tag stays in place, so this
    // case shows that a correct tag does not make up for a start that does not fit.
    PatchInt32(startOutside, startOutside.size() - 44 + 28, static_cast<int32_t>(bytes.size()));
    std::vector<uint8_t> selfImage = ReadBytes("/proc/self/exe"); // a program with nothing behind it

    struct Case {
        const char* name;
        std::vector<uint8_t> file;
        bool recording;
    };
    const Case cases[] = {
        {"single section", bytes, true},
        {"single section without its tag", untagged, true},
        {"several sections", ReadBytes(multi), true},
        {"untagged, stream header unplayable", badHeader, false},
        {"section start outside the file", startOutside, false},
        {"a program image alone", selfImage, false},
        {"a program image of zeros", ProgramImage(4096), false},
        {"empty", {}, false},
        {"text", std::vector<uint8_t>(300, 'a'), false},
    };
    // Reads from memory, so the cases, the empty one included, need no files of their own.
    for (const Case& c : cases) {
        MemoryStream stream(c.file);
        EXPECT_EQ(LooksLikeRecording(stream), c.recording) << c.name;
    }

    // What is recognised also plays.
    MemoryStream stream(untagged);
    // One sink collects the messages of both calls below, so the final check covers reading the
    // container as well as the section.
    RecordingMessageSink messages;
    ContainerLayout layout;
    ASSERT_TRUE(ReadContainer(stream, layout, messages));
    SectionData section;
    EXPECT_TRUE(ReadSection(stream, layout.sections[0].start, layout.sections[0].end, section, messages));
    EXPECT_TRUE(messages.messages.empty()) << fixture::Join(messages.messages);
}

TEST(Container, OneSectionInAContainer)
{
    TempDir dir;
    const std::string path = dir.path("forced.exe");
    // The last argument makes the writer add a table and container trailer even for one section.
    // Without it, a single section is written bare, as in SingleSectionFile.
    const Written w = WriteRecording(path, {Section{}}, ProgramImage(10), true);
    ASSERT_TRUE(w.ok);
    auto loaded = Load(path);
    ASSERT_TRUE(loaded->ok);
    EXPECT_TRUE(loaded->layout.multiSection);
    ASSERT_EQ(loaded->layout.sections.size(), 1u);
    // With one table entry, the section ends 80 + 68 = 148 bytes before the end of the file, where
    // the table begins.
    EXPECT_EQ(loaded->layout.sections[0].end, w.size - 80 - 68);
}

TEST(Container, GbkTextsFillTheirFields)
{
    TempDir dir;
    const std::string path = dir.path("texts.exe");
    Section s;
    s.name = gbk("第一节：开始");
    s.settings.title = gbk("屏幕录像播放器");
    s.extras.captionText = gbk("这是一个正好四十个字节长的字幕文字内容啊"); // 20 characters, 40 bytes
    s.extras.captionFontName = gbk("微软雅黑微软雅黑宋体");                 // 10 characters, 20 bytes
    // Checks the premise: a text shorter than its field would leave room for a NUL, and the test
    // would no longer show what happens at the field's edge.
    ASSERT_EQ(s.extras.captionText.size(), 40);
    ASSERT_EQ(s.extras.captionFontName.size(), 20);
    // The second section brings in the container table, which holds the section name checked at
    // the end.
    const Written w = WriteRecording(path, {s, Section{}});
    ASSERT_TRUE(w.ok);
    const std::vector<uint8_t> bytes = ReadBytes(path);
    // The caption runs into captionX, the font name into captionFontColor: no NUL in either field.
    const int64_t extras = w.offsets[0].streamStart + 40;
    EXPECT_TRUE(
        std::none_of(bytes.begin() + extras + 40, bytes.begin() + extras + 80, [](uint8_t b) { return b == 0; }));
    EXPECT_TRUE(
        std::none_of(bytes.begin() + extras + 92, bytes.begin() + extras + 112, [](uint8_t b) { return b == 0; }));

    auto loaded = Load(path);
    ASSERT_TRUE(loaded->ok);
    EXPECT_EQ(gbkToUnicode(loaded->section.extras.captionText),
              std::string("这是一个正好四十个字节长的字幕文字内容啊"));
    EXPECT_EQ(gbkToUnicode(loaded->section.extras.captionFontName), std::string("微软雅黑微软雅黑宋体"));
    // A caption read up to the next NUL would take in bytes of captionX; a caption of exactly 40
    // bytes and an intact captionX together show that the field's width ends the text.
    EXPECT_EQ(loaded->section.extras.captionX, s.extras.captionX);
    EXPECT_EQ(gbkToUnicode(loaded->section.settings.title), std::string("屏幕录像播放器"));
    EXPECT_EQ(gbkToUnicode(loaded->layout.sections[0].name), std::string("第一节：开始"));
}

// The records of the standard section: frame 3 changes nothing, frame 4 has
// no cursor and a new icon, frames 5 and 10 are key frames.
class FrameRecords : public ::testing::TestWithParam<bool> {};

// Runs once with and once without a cursor. Without one, records lack the 12-byte block of x, y
// and iconLength, so every expected position is worked out for both forms.
TEST_P(FrameRecords, LaidOutAsTheReaderExpects)
{
    const bool cursor = GetParam();
    TempDir dir;
    const std::string path = dir.path("records.exe");
    Section s;
    s.cursor = cursor;
    const Written w = WriteRecording(path, {s});
    ASSERT_TRUE(w.ok);
    const std::vector<uint8_t> bytes = ReadBytes(path);
    const std::vector<int64_t>& rec = w.offsets[0].frameRecords;
    ASSERT_EQ(rec.size(), static_cast<std::size_t>(s.frames));
    const int64_t cursorBytes = cursor ? 12 : 0;

    // Every record ends with its end marker −f.
    for (int32_t f = 0; f < s.frames; ++f) {
        // The last record has no successor, so its end is taken from the index text. This holds
        // because the section has no clicks; a click list and its length would lie in between.
        const int64_t next = f + 1 < s.frames ? rec[f + 1] : w.offsets[0].frameIndexText;
        EXPECT_EQ(Int32At(bytes, next - 4), -f) << "frame " << f;
    }
    // An empty frame: cursor x, y, iconLength 0 and the end marker, or the marker alone.
    EXPECT_EQ(rec[4] - rec[3], cursor ? 16 : 4);
    EXPECT_EQ(rec[10] - rec[9], cursor ? 16 : 4);
    if (cursor) {
        // A missing cursor is written as kNoCursor in both coordinates, while the icon length
        // still counts: an icon can change in a frame that shows no cursor.
        EXPECT_EQ(Int32At(bytes, rec[4]), kNoCursor);
        EXPECT_EQ(Int32At(bytes, rec[4] + 4), kNoCursor);
        EXPECT_EQ(Int32At(bytes, rec[4] + 8), static_cast<int32_t>(BeamIcon().size()));
    }
    // Key frames: the icon in force, one update covering the whole picture.
    for (const int32_t key : {5, 10}) {
        // Walks past the cursor block and icon, if present, to the update entry. The beam icon
        // came in at frame 4, and key frames repeat it although it has not changed, so a reader
        // starting there has the icon too.
        int64_t at = rec[key];
        if (cursor) {
            EXPECT_EQ(Int32At(bytes, at + 8), static_cast<int32_t>(BeamIcon().size()));
            at += 12 + static_cast<int64_t>(BeamIcon().size());
        }
        const int32_t entry[] = {key, 0, 0, s.width, s.height};
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(Int32At(bytes, at + 4 * i), entry[i]) << "key frame " << key << " word " << i;
        const int32_t length = Int32At(bytes, at + 20);
        // The entry has five words and a length word, 24 bytes, then the payload and the 4-byte
        // end marker. Ending exactly at the next record proves that the key frame holds this one
        // entry and nothing more.
        EXPECT_EQ(at + 24 + length + 4, key + 1 < s.frames ? rec[key + 1] : w.offsets[0].frameIndexText);
    }
    // A changing frame: update entries whose marker is the frame number.
    EXPECT_EQ(Int32At(bytes, rec[1] + cursorBytes), 1);

    auto loaded = Load(path);
    ASSERT_TRUE(loaded->ok);
    ASSERT_EQ(loaded->section.frameIndex.size(), 3u);
    for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(loaded->section.frameIndex[k].frame, static_cast<int32_t>(k * 5));
        // Ties the index to the records: adding the stream header's offset to an index offset must
        // give the file position where the writer began that key frame.
        EXPECT_EQ(w.offsets[0].streamStart + loaded->section.frameIndex[k].offset, rec[k * 5]);
    }
    EXPECT_EQ(loaded->section.header.hasCursor, cursor ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutCursor, FrameRecords, ::testing::Bool());

TEST(ChangedRectangles, CoverEveryChangedPixelAndNothingFarAway)
{
    Picture before(70, 50);
    before.fill(Rgb(10, 20, 30));
    EXPECT_TRUE(ChangedRectangles(before, before).empty());
    // Pictures of different sizes cannot be compared pixel by pixel, so the result is one
    // rectangle covering the whole of the second picture.
    EXPECT_EQ(ChangedRectangles(before, Picture(71, 50)), (std::vector<Rect>{Rect{0, 0, 71, 50}}));

    Picture after = before;
    // Includes the first and last pixel of the 70 x 50 picture, the latter in tiles cut off by the
    // right and bottom edges, where a rectangle must not reach outside.
    const Point changed[] = {{0, 0}, {69, 49}, {40, 17}, {41, 33}, {33, 20}};
    for (const Point& p : changed)
        after.setPixel(p.x, p.y, Rgb(200, 0, 0));
    const std::vector<Rect> rects = ChangedRectangles(before, after);
    for (const Point& p : changed) {
        EXPECT_TRUE(std::any_of(rects.begin(), rects.end(), [&](const Rect& r) { return r.contains(p); }))
            << p.x << "," << p.y;
    }
    for (const Rect& r : rects) {
        EXPECT_TRUE(before.rect().contains(r));
        EXPECT_LE(r.width(), 32) << "only the tiles that changed";
    }
    // Pixel (20, 40) is unchanged and away from all five changes, so a result that simply covered
    // the whole picture would fail here.
    EXPECT_FALSE(std::any_of(rects.begin(), rects.end(), [](const Rect& r) { return r.contains(20, 40); }));

    // Limited to where a screen says it was drawn: a change is found when a
    // drawn rectangle meets its tile (however little of it), and only then.
    struct Limited {
        const char* name;
        std::vector<Rect> drawn;
        bool found40x17;
    };
    // All cases ask about the change at (40, 17). Drawing only pixel (47, 31) is enough to find
    // it, since both lie in one tile; a rectangle at (0, 40) of 10 x 10 does not touch that tile.
    const Limited limited[] = {
        {"drawn over it", {{38, 15, 5, 5}}, true},
        {"drawn in its tile, pixels away", {{32, 30, 2, 2}}, true},
        {"drawn on the tile's last pixel", {{47, 31, 1, 1}}, true},
        {"drawn elsewhere", {{0, 40, 10, 10}}, false},
        {"drawn past the picture", {{500, 500, 10, 10}, {-20, -20, 5, 5}}, false},
        {"nothing drawn", {}, false},
    };
    for (const Limited& c : limited) {
        SCOPED_TRACE(c.name);
        const std::vector<Rect> found = ChangedRectangles(before, after, &c.drawn);
        EXPECT_EQ(std::any_of(found.begin(), found.end(), [](const Rect& r) { return r.contains(40, 17); }),
                  c.found40x17);
        // Pixel (0, 0) did change, but no case draws in its tile, so it must stay unreported. The
        // rectangle at (-20, -20) of 5 x 5 ends before reaching the picture.
        EXPECT_FALSE(std::any_of(found.begin(), found.end(), [](const Rect& r) { return r.contains(0, 0); }));
    }
}

// ---------------------------------------------------------------------------
// Broken files: each is made with the writer and then patched or cut.

struct BrokenFile {
    const char* name;
    // Gets the bytes to alter and the writer's offsets. Those offsets describe the file before the
    // damage, and so do sizes taken from them after a cut.
    std::function<void(std::vector<uint8_t>&, const Written&)> damage;
    bool sectionPlays;   // section 0 still loads
    const char* message; // a text among the messages
};

// GoogleTest looks this up to print a parameter; without it, a failure would show the raw bytes of
// the struct instead of the case's name.
void PrintTo(const BrokenFile& c, std::ostream* os)
{
    *os << c.name;
}

class BrokenContainer : public ::testing::TestWithParam<BrokenFile> {};

// Writes a sound two-section file, damages it, writes it back and loads section 0. Section 0 has
// clicks and section 1 has sound, so the table can aim at either kind of data.
TEST_P(BrokenContainer, ReportsTheFault)
{
    const BrokenFile& c = GetParam();
    TempDir dir;
    const std::string path = dir.path("broken.exe");
    Section a;
    a.clicks = {{1, 2, 3, 1}};
    Section b;
    b.wav = MakeWav();
    b.settings.soundMode = 1;
    const Written w = WriteRecording(path, {a, b}, ProgramImage(300));
    ASSERT_TRUE(w.ok);
    std::vector<uint8_t> bytes = ReadBytes(path);
    c.damage(bytes, w);
    ASSERT_TRUE(WriteBytes(path, bytes));

    auto loaded = Load(path);
    EXPECT_EQ(loaded->ok, c.sectionPlays);
    EXPECT_FALSE(loaded->messages.messages.empty());
    EXPECT_NE(fixture::Join(loaded->messages.messages).find(c.message), std::string::npos)
        << fixture::Join(loaded->messages.messages);
    // A fault may point at the end of the file, so an offset equal to the size is accepted. For
    // the file cut to nothing, that leaves 0 as the only valid offset.
    for (const auto& f : loaded->messages.faults) {
        EXPECT_GE(f.offset, 0);
        EXPECT_LE(f.offset, static_cast<int64_t>(bytes.size()));
        EXPECT_FALSE(f.english.empty());
    }
    if (loaded->ok) {
        // Whatever is left must still seek without reading beyond its section.
        Picture picture;
        CursorState cursor;
        // Seeking to the last frame makes the reader rely on the damaged index, if that is what
        // was patched, and the position check shows that it stayed within the frame records.
        SeekToFrame(loaded->reader(), loaded->section.header.frameCount - 1, picture, cursor);
        EXPECT_LE(loaded->file->pos(), loaded->section.recordsEnd);
    }
}

// Stands in a suite of its own name because GoogleTest does not allow a plain TEST in a suite that
// uses a fixture class.
TEST(BrokenContainerTable, MoreThanFiftySectionsAreCutToFifty)
{
    TempDir dir;
    const std::string path = dir.path("many.exe");
    std::vector<Section> sections(52);
    for (std::size_t i = 0; i < sections.size(); ++i) {
        // Width and name both depend on the index, so the section loaded can be identified: number
        // 49 must be 16 + 49 = 65 pixels wide and be called "49".
        sections[i].width = 16 + static_cast<int32_t>(i);
        sections[i].height = 12;
        sections[i].frames = 2;
        sections[i].name = std::to_string(static_cast<int>(i));
    }
    const Written w = WriteRecording(path, sections);
    ASSERT_TRUE(w.ok);
    // Index 49 is the last of the fifty sections kept; 50 and 51 are dropped. Loading it shows
    // that cutting the list does not harm the sections before the limit.
    auto loaded = Load(path, 49);
    ASSERT_TRUE(loaded->ok);
    EXPECT_EQ(loaded->layout.sections.size(), 50u);
    EXPECT_EQ(loaded->section.header.width, 16 + 49);
    EXPECT_EQ(loaded->layout.sections.back().name, std::string("49"));
    EXPECT_EQ(loaded->messages.messages, std::vector<std::string>{std::string("节数超过50，只播放前50节")});
}

// Holds only for the two-section files of this suite, since the size of the table depends on the
// number of sections.
int64_t tableAt(const Written& w)
{
    return w.size - 2 * 80 - 68;
}
// The section count is the fourth word of the container trailer, 12 bytes in, wherever the table
// begins.
int64_t countAt(const Written& w)
{
    return w.size - 68 + 12;
}

// In this table, damage to the container, stream header or index length stops section 0 from
// loading, while bad index lines or a bad click list length only cost a message. The message
// column is a part of the expected text, so several cases can share one.
const BrokenFile kBrokenContainers[] = {
    // Without its container trailer the file reads as one section from offset 0, whose records do not fit.
    {"CutInsideTheTable", [](auto& b, auto&) { b.resize(b.size() - 100); }, false, "数据头位置错误"},
    {"CutInsideSectionOne", [](auto& b, auto& w) { b.resize(w.offsets[1].start + 200); }, false, "没有录像数据"},
    {"CutToTheProgramImage", [](auto& b, auto&) { b.resize(300); }, false, "没有录像数据"},
    {"CutToNothing", [](auto& b, auto&) { b.clear(); }, false, "文件太短"},
    {"NegativeSectionCount", [](auto& b, auto& w) { PatchInt32(b, countAt(w), -2); }, false, "节数错误"},
    {"HugeSectionCount", [](auto& b, auto& w) { PatchInt32(b, countAt(w), 0x7fffffff); }, false, "节数错误"},
    {"SectionStartOutsideTheFile", [](auto& b, auto& w) { PatchInt32(b, tableAt(w) + 52, -5); }, false, "位置错误"},
    {"SectionEndOutsideTheFile", [](auto& b, auto& w) { PatchInt32(b, tableAt(w) + 56, 0x7ffffff0); }, false,
     "位置错误"},
    {"HugeIndexLength", [](auto& b, auto& w) { PatchInt32(b, w.offsets[0].end - 228, 0x7fffffff); }, false,
     "索引数据错误"},
    {"NegativeIndexLength", [](auto& b, auto& w) { PatchInt32(b, w.offsets[0].end - 228, -1); }, false, "索引数据错误"},
    {"HugeClickListLength", [](auto& b, auto& w) { PatchInt32(b, w.offsets[0].frameIndexText - 4, 0x40000000); }, true,
     "点击数据错误"},
    {"NegativeClickListLength", [](auto& b, auto& w) { PatchInt32(b, w.offsets[0].frameIndexText - 4, -8); }, true,
     "点击数据错误"},
    {"StreamHeaderPosOutsideTheSection", [](auto& b, auto& w) { PatchInt32(b, w.offsets[0].start, 0x10000000); }, false,
     "数据头位置错误"},
    {"NegativeStreamHeaderPos", [](auto& b, auto& w) { PatchInt32(b, w.offsets[0].start, -400); }, false,
     "数据头位置错误"},
    {"ZeroPictureWidth", [](auto& b, auto& w) { PatchInt32(b, w.offsets[0].streamStart + 4, 0); }, false, "数据头错误"},
    {"NegativeFrameCount", [](auto& b, auto& w) { PatchInt32(b, w.offsets[0].streamStart + 12, -3); }, false,
     "数据头错误"},
    {"IndexLineNotANumber", [](auto& b, auto& w) { std::memcpy(b.data() + w.offsets[0].frameIndexText + 8, "x", 1); },
     true, "索引数据错误"},
    {"IndexOffsetOutsideTheFile",
     [](auto& b, auto& w) {
         // Line 3 is the offset of frame 5: every digit becomes a 9.
         for (auto at = w.offsets[0].frameIndexText + 11; b[at] != '\r'; ++at)
             b[at] = '9';
     },
     true, "索引数据错误"},
    {"NegativeIndexOffset", [](auto& b, auto& w) { b[w.offsets[0].frameIndexText + 11] = '-'; }, true, "索引数据错误"},
};

INSTANTIATE_TEST_SUITE_P(Table, BrokenContainer, ::testing::ValuesIn(kBrokenContainers),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Files cut short: every front end reports them through ReportTruncatedFile.

struct CutFile {
    const char* name;
    int sections;       // 1 or 2
    bool sound;         // section 0 carries a sound block
    bool program;       // an ELF program in front (this test's own executable)
    // The sign selects the operation: a positive count is removed from the end, 0 changes nothing,
    // and a negative value zeroes the last 12 bytes without changing the size.
    int64_t cutBytes;   // cut off the end; 0 leaves the file whole, -1 blanks its trailer's tag
    const char* called; // the English text reported; nullptr: nothing reported
};

void PrintTo(const CutFile& c, std::ostream* os)
{
    *os << c.name;
}

class CutRecording : public ::testing::TestWithParam<CutFile> {};

// Builds a recording from the row, shortens it, reads the container and passes the resulting
// layout to ReportTruncatedFile. Rows without an expected text must leave the truncation sink
// empty, which guards against whole files being called cut.
TEST_P(CutRecording, IsCalledTruncatedOnlyWhenItIs)
{
    const CutFile& c = GetParam();
    TempDir dir;
    const std::string path = dir.path("cut.rec");
    std::vector<uint8_t> program = c.program ? ReadBytes("/proc/self/exe") : std::vector<uint8_t>{};
    ASSERT_TRUE(!c.program || program.size() > 64);
    Section a;
    if (c.sound) {
        a.wav = MakeWav();
        a.settings.soundMode = 1;
    }
    // All sections are copies of the same one, so with two sections and sound, both carry the
    // sound block.
    const Written w = WriteRecording(path, std::vector<Section>(static_cast<std::size_t>(c.sections), a), program);
    ASSERT_TRUE(w.ok) << w.error;
    std::vector<uint8_t> bytes = ReadBytes(path);
    if (c.cutBytes < 0) // the section trailer's tag blanked: the file is whole all the same
        std::fill(bytes.end() - 12, bytes.end(), uint8_t{0});
    else
        bytes.resize(bytes.size() - static_cast<std::size_t>(c.cutBytes));
    ASSERT_TRUE(WriteBytes(path, bytes));

    auto file = FileStream::open(path);
    ASSERT_TRUE(file);
    ContainerLayout layout;
    RecordingMessageSink messages;
    // The result is not checked, because a cut file may well fail here; the layout is handed on as
    // it was left.
    ReadContainer(*file, layout, messages);
    // A separate sink, so that messages from reading the container do not count among the faults
    // expected below.
    RecordingMessageSink truncation;
    const std::optional<int64_t> lastEnd = ReportTruncatedFile(*file, layout, truncation);
    if (!c.called) {
        // GoogleTest evaluates the streamed text only when the expectation fails, so faults[0] is
        // read only if there is a fault.
        EXPECT_TRUE(truncation.faults.empty()) << truncation.faults[0].english;
        return;
    }
    ASSERT_EQ(truncation.faults.size(), 1u);
    const auto& fault = truncation.faults[0];
    EXPECT_EQ(fault.chinese, "文件不完整：它被截断了");
    EXPECT_EQ(fault.offset, static_cast<int64_t>(bytes.size()));
    // With two sections, the text must name the end of section 0, which the cut leaves whole. With
    // one section there is no whole section to name, so it gives where the recording begins: the
    // size of the program in front, or 0.
    const std::string where = c.sections > 1 ? "end at offset " + std::to_string(w.offsets[0].end)
                                             : "begins at offset " + std::to_string(program.size());
    EXPECT_NE(fault.english.find(c.called), std::string::npos) << fault.english;
    EXPECT_NE(fault.english.find(where), std::string::npos) << fault.english;
    // An end offset is returned only where a whole section comes before the cut, so a single cut
    // section yields none.
    EXPECT_EQ(lastEnd.has_value(), c.sections > 1);
}

// The cuts range from a single byte, which already breaks the trailer at the end, to 400 bytes,
// more than the 228 of table and container trailer, so that section 1 itself is damaged.
const CutFile kCutFiles[] = {
    {"OneSection", 1, false, false, 100, "the file is truncated"},
    {"OneSectionWithSound", 1, true, false, 300, "the file is truncated"},
    {"OneSectionBehindAProgram", 1, false, true, 100, "the file is truncated"},
    {"OneSectionWithSoundBehindAProgram", 1, true, true, 1, "the file is truncated"},
    {"TwoSectionsCutInTheSecond", 2, false, false, 400, "the file is truncated"},
    {"TwoSectionsBehindAProgram", 2, true, true, 400, "the file is truncated"},
    {"WholeOneSection", 1, true, false, 0, nullptr},
    {"WholeBehindAProgram", 1, false, true, 0, nullptr},
    {"WholeTwoSections", 2, true, true, 0, nullptr},
    {"WholeWithoutItsTrailersTag", 1, false, false, -1, nullptr},
};

INSTANTIATE_TEST_SUITE_P(Table, CutRecording, ::testing::ValuesIn(kCutFiles),
                         [](const auto& info) { return std::string(info.param.name); });

// Files that are no recording at all are not called truncated: a bare
// program, words, zeros.
TEST(CutRecordingTable, FilesThatAreNoRecordingAreNotCalledTruncated)
{
    TempDir dir;
    std::vector<uint8_t> words(5000);
    // The text has 18 characters, so the remainder never reaches the literal's closing NUL and the
    // file holds words without zero bytes.
    for (std::size_t i = 0; i < words.size(); ++i)
        words[i] = static_cast<uint8_t>("no recording here "[i % 18]);
    const std::vector<std::pair<const char*, std::vector<uint8_t>>> files = {
        {"program", ReadBytes("/proc/self/exe")},
        {"words", words},
        {"zeros", std::vector<uint8_t>(5000, 0)},
    };
    for (const auto& [name, bytes] : files) {
        SCOPED_TRACE(name);
        const std::string path = dir.path(name);
        ASSERT_TRUE(WriteBytes(path, bytes));
        auto file = FileStream::open(path);
        ContainerLayout layout;
        RecordingMessageSink messages;
        ReadContainer(*file, layout, messages);
        RecordingMessageSink truncation;
        // Both the return value and the sink are checked: neither an end offset nor a fault may
        // come from a file in which no recording is found.
        EXPECT_FALSE(ReportTruncatedFile(*file, layout, truncation));
        EXPECT_TRUE(truncation.faults.empty()) << truncation.faults[0].english;
    }
}

} // namespace
