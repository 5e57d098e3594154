// SPDX-License-Identifier: GPL-3.0-or-later
// Frame records as seeking reads them: composing updates, cursor blocks,
// index points, SeekToFrame over every picture mode, the choice of index
// point, play time texts, records broken in every way a file can be, and the
// playback engine catching up with a clock that fell behind.
#include "support/Fixtures.h"

#include "authoring/PictureEncoder.h"
#include "engine/FrameMarks.h"
#include "engine/Playback.h"
#include "media/Icon.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

using namespace fixture;

namespace {

std::optional<CursorIcon> iconOf(const std::vector<uint8_t>& bytes)
{
    return LoadIcon(bytes.data(), bytes.size());
}

bool sameIcon(const CursorIcon& a, const CursorIcon& b)
{
    return a.color == b.color && a.mask == b.mask && a.hasAlpha == b.hasAlpha;
}

// Where the stream must stand after a seek to frame a: frame a + 1's record.
int64_t recordAfter(const Written& w, int section, int32_t a)
{
    const SectionOffsets& o = w.offsets[static_cast<std::size_t>(section)];
    return static_cast<std::size_t>(a + 1) < o.frameRecords.size()
               ? o.frameRecords[static_cast<std::size_t>(a + 1)]
               : (o.clickListText ? o.clickListText : o.frameIndexText);
}

// Seeks to every frame, in an order that goes back and forth over the key
// frames, and compares the picture, the cursor and the stream position.
void expectEveryFrameSeeks(const std::string& path, const Written& w, int sectionIndex, const Section& s, int tolerance)
{
    auto loaded = Load(path, sectionIndex);
    ASSERT_TRUE(loaded->ok) << fixture::Join(loaded->messages.messages);
    std::vector<int32_t> order;
    for (int32_t a = s.frames - 1; a >= 0; a -= 2)
        order.push_back(a);
    for (int32_t a = 0; a < s.frames; a += 2)
        order.push_back(a);
    Picture composed;
    CursorState cursor;
    for (const int32_t a : order) {
        SCOPED_TRACE("frame " + std::to_string(a));
        ASSERT_TRUE(SeekToFrame(loaded->reader(), a, composed, cursor));
        if (tolerance == 0) {
            EXPECT_EQ(composed, FramePicture(s, a));
        } else {
            // JPEG: close to frame a, and closer to it than to a neighbour that differs.
            const double error = MeanChannelDifference(composed, FramePicture(s, a));
            EXPECT_LE(error, tolerance);
            const int32_t neighbour = a > 0 && FramePicture(s, a - 1) != FramePicture(s, a) ? a - 1 : a + 1;
            if (neighbour < s.frames && FramePicture(s, neighbour) != FramePicture(s, a)) {
                EXPECT_LT(error, MeanChannelDifference(composed, FramePicture(s, neighbour)));
            }
        }
        EXPECT_EQ(loaded->file->pos(), recordAfter(w, sectionIndex, a));
        if (s.cursor) {
            const auto at = CursorAt(s, a);
            EXPECT_EQ(cursor.x, at ? at->x : kNoCursor);
            EXPECT_EQ(cursor.y, at ? at->y : kNoCursor);
            EXPECT_TRUE(sameIcon(cursor.icon, *iconOf(IconAt(s, a))));
        }
    }
    EXPECT_TRUE(loaded->messages.messages.empty()) << fixture::Join(loaded->messages.messages);
}

class RoundTrip : public ::testing::TestWithParam<int32_t> {};

TEST_P(RoundTrip, SingleSection)
{
    TempDir dir;
    const std::string path = dir.path("one.exe");
    Section s;
    s.pictureMode = GetParam();
    s.frames = 13;
    const Written w = WriteRecording(path, {s}, ProgramImage(77));
    ASSERT_TRUE(w.ok) << w.error;
    expectEveryFrameSeeks(path, w, 0, s, s.pictureMode == 0 ? 6 : 0);
}

TEST_P(RoundTrip, SeveralSections)
{
    TempDir dir;
    const std::string path = dir.path("three.exe");
    Section a;
    a.pictureMode = GetParam();
    a.frames = 8;
    a.indexSpacing = 3;
    Section b = a;
    b.width = 50; // not a multiple of the tile size
    b.height = 37;
    b.cursor = false;
    b.wav = MakeWav();
    b.settings.soundMode = 2;
    Section c = a;
    c.width = 33;
    c.height = 20;
    c.frames = 11;
    c.iconChangeFrame = -1;
    const Written w = WriteRecording(path, {a, b, c}, ProgramImage(4096));
    ASSERT_TRUE(w.ok) << w.error;
    const int tolerance = GetParam() == 0 ? 6 : 0;
    expectEveryFrameSeeks(path, w, 0, a, tolerance);
    expectEveryFrameSeeks(path, w, 1, b, tolerance);
    expectEveryFrameSeeks(path, w, 2, c, tolerance);
}

INSTANTIATE_TEST_SUITE_P(PictureModes, RoundTrip, ::testing::Values(0, 1, 2, 3),
                         [](const auto& info) { return "Mode" + std::to_string(info.param); });

// Index points at 0, 100, …, 500 in a section of 560 frames.
class IndexPoints : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir = new TempDir;
        section.width = 16;
        section.height = 12;
        section.frames = 560;
        section.indexSpacing = 100;
        path = dir->path("long.exe");
        written = WriteRecording(path, {section});
    }
    static void TearDownTestSuite() { delete dir; }

    struct Replay {
        bool ok;
        std::vector<int32_t> frames;
        int32_t from = -1;
    };
    Replay seek(int32_t a)
    {
        Replay r;
        r.ok = SeekToFrame(loaded->reader(), a, composed, cursor, [&](int32_t f, int32_t from) {
            r.frames.push_back(f);
            r.from = from;
        });
        return r;
    }
    static std::vector<int32_t> range(int32_t first, int32_t last)
    {
        std::vector<int32_t> v;
        for (int32_t f = first; f <= last; ++f)
            v.push_back(f);
        return v;
    }
    void SetUp() override
    {
        ASSERT_TRUE(written.ok);
        loaded = Load(path);
        ASSERT_TRUE(loaded->ok);
        ASSERT_EQ(loaded->section.indexPointCount(), 6);
    }

    static inline TempDir* dir = nullptr;
    static inline Section section;
    static inline std::string path;
    static inline Written written;
    std::unique_ptr<Loaded> loaded;
    Picture composed;
    CursorState cursor;
};

TEST_F(IndexPoints, ReplayStartsAtTheLastPointAtOrBefore)
{
    struct Case {
        int32_t a;
        int32_t from;
        std::vector<int32_t> replayed;
    };
    const Case cases[] = {
        {100, -1, {}},
        {150, 100, range(101, 150)},
        {550, 500, range(501, 550)},
        {99, 0, range(1, 99)},
        {0, -1, {}},
        {559, 500, range(501, 559)},
        {500, -1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("a = " + std::to_string(c.a));
        const Replay r = seek(c.a);
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.frames, c.replayed);
        EXPECT_EQ(r.from, c.from);
        EXPECT_EQ(composed, FramePicture(section, c.a));
        EXPECT_EQ(loaded->file->pos(), recordAfter(written, 0, c.a));
    }
}

TEST_F(IndexPoints, ProgressStripGrowsToTheFullTrack)
{
    // The control window draws the strip from (2, 18) to ((f − F(k)) × 272 / (a − F(k)), 22).
    std::vector<int32_t> ends;
    const int32_t a = 150;
    ASSERT_TRUE(SeekToFrame(loaded->reader(), 100, composed, cursor));
    ASSERT_TRUE(SeekToFrame(loaded->reader(), a, composed, cursor,
                            [&](int32_t f, int32_t from) { ends.push_back((f - from) * 272 / (a - from)); }));
    ASSERT_EQ(ends.size(), 50u);
    EXPECT_EQ(ends[0], 5);    // after frame 101
    EXPECT_EQ(ends[24], 136); // after frame 125
    EXPECT_EQ(ends[49], 272); // after frame 150
}

TEST_F(IndexPoints, EdgesOfTheFrameRange)
{
    ASSERT_TRUE(SeekToFrame(loaded->reader(), 42, composed, cursor));
    const Picture before = composed;
    const int64_t at = loaded->file->pos();

    // Past the last frame: nothing changes.
    EXPECT_FALSE(SeekToFrame(loaded->reader(), section.frames, composed, cursor));
    EXPECT_EQ(composed, before);
    EXPECT_EQ(loaded->file->pos(), at);

    // −1: the stream at frame 0's record, the picture untouched.
    EXPECT_TRUE(SeekToFrame(loaded->reader(), -1, composed, cursor));
    EXPECT_EQ(loaded->file->pos(), loaded->section.streamStart + 160);
    EXPECT_EQ(composed, before);

    // 0: the first picture, the stream at frame 1's record.
    EXPECT_TRUE(SeekToFrame(loaded->reader(), 0, composed, cursor));
    EXPECT_EQ(composed, FramePicture(section, 0));
    EXPECT_EQ(loaded->file->pos(), written.offsets[0].frameRecords[1]);
}

TEST_F(IndexPoints, LoadIndexPointLeavesTheStreamBehindTheKeyFrame)
{
    for (int k = 0; k < 6; ++k) {
        Picture target;
        CursorState c;
        ASSERT_TRUE(LoadIndexPoint(loaded->reader(), k, target, c));
        EXPECT_EQ(target, FramePicture(section, 100 * k));
        EXPECT_EQ(loaded->file->pos(), written.offsets[0].frameRecords[static_cast<std::size_t>(100 * k + 1)]);
        EXPECT_TRUE(sameIcon(c.icon, *iconOf(IconAt(section, 100 * k))));
    }
    Picture untouched;
    CursorState c;
    const int64_t at = loaded->file->pos();
    EXPECT_FALSE(LoadIndexPoint(loaded->reader(), 6, untouched, c));
    EXPECT_TRUE(untouched.isNull());
    EXPECT_EQ(loaded->file->pos(), at);
}

TEST(ChooseIndexPoint, LastPointAtOrBeforeTheFrame)
{
    const std::vector<FrameIndexPoint> index = {{0, 160}, {100, 1000}, {200, 2000}, {300, 3000}};
    const std::pair<int32_t, int> cases[] = {{0, 0},   {1, 0},   {99, 0},  {100, 1},
                                             {101, 1}, {250, 2}, {300, 3}, {9999, 3}};
    for (const auto& [a, k] : cases)
        EXPECT_EQ(ChooseIndexPoint(index, a), k) << "a = " << a;
    EXPECT_EQ(ChooseIndexPoint({}, 5), -1);
    // An index whose first usable point lies behind the frame offers none.
    EXPECT_EQ(ChooseIndexPoint({{100, 1000}, {200, 2000}}, 50), -1);
}

TEST(FormatPlayTime, MinutesAndSecondsWithoutPadding)
{
    struct Case {
        int32_t frame;
        int32_t interval;
        const char* text;
    };
    const Case cases[] = {
        {0, 166, "0:0"},    {588, 166, "1:37"},   {1, 60000, "1:0"},
        {1, 59999, "0:59"}, {1, 3600000, "60:0"}, {60000, 100000, "100000:0"}, // beyond the int32 range of milliseconds
    };
    for (const Case& c : cases)
        EXPECT_EQ(FormatPlayTime(c.frame, c.interval), std::string(c.text)) << c.frame << " x " << c.interval;
}

TEST(DrawPicture, ClipsAtEveryEdge)
{
    Picture piece(4, 3);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x)
            piece.setPixel(x, y, Rgb(10 * x, 10 * y, 200));
    const Point places[] = {{-2, -1}, {8, 6}, {1, 1}, {-4, 0}, {10, 0}, {-2147483647, 5}, {2147483600, 2}};
    for (const Point& p : places) {
        Picture canvas(10, 8);
        canvas.fill(Rgb(0, 0, 0));
        DrawPicture(canvas, piece, p.x, p.y);
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 10; ++x) {
                const int64_t px = static_cast<int64_t>(x) - p.x;
                const int64_t py = static_cast<int64_t>(y) - p.y;
                const bool inside = px >= 0 && px < piece.width() && py >= 0 && py < piece.height();
                const uint32_t expected =
                    inside ? piece.pixel(static_cast<int>(px), static_cast<int>(py)) : Rgb(0, 0, 0);
                ASSERT_EQ(canvas.pixel(x, y), expected) << p.x << "," << p.y << " at " << x << "," << y;
            }
    }
}

// A picture 20 x 10; frame 1 has an update reaching one pixel beyond the
// right edge, frame 2 is empty, frame 3 updates the top-left corner.
TEST(Records, UpdateBeyondTheRightEdgeIsClipped)
{
    TempDir dir;
    const std::string path = dir.path("edge.exe");
    SectionSpec sectionSpec;
    sectionSpec.header.width = 20;
    sectionSpec.header.height = 10;
    sectionSpec.header.frameInterval = 50;
    sectionSpec.header.hasCursor = 1;
    Picture first(20, 10);
    first.fill(Rgb(0, 0, 255));
    Picture strip(16, 4);
    strip.fill(Rgb(255, 255, 0));
    for (int y = 0; y < 4; ++y)
        strip.setPixel(15, y, Rgb(255, 0, 0)); // the column beyond the picture
    Picture corner(2, 2);
    corner.fill(Rgb(255, 255, 255));

    RecordingWriter writer(path, ProgramImage(64));
    writer.beginSection(sectionSpec);
    WriterFrame f0;
    f0.cursorX = 95;
    f0.cursorY = -10;
    f0.icon = ArrowIcon();
    f0.firstPicture = EncodePicture(first, 1);
    writer.addFrame(f0);
    WriterFrame f1;
    f1.cursorX = 3;
    f1.cursorY = 4;
    f1.updates.push_back({5, 2, 21, 6, EncodePicture(strip, 1)});
    writer.addFrame(f1);
    WriterFrame f2; // NO_CURSOR, nothing changes
    writer.addFrame(f2);
    WriterFrame f3;
    f3.cursorX = 7;
    f3.cursorY = 8;
    f3.updates.push_back({0, 0, 2, 2, EncodePicture(corner, 1)});
    writer.addFrame(f3);
    ASSERT_TRUE(writer.finish());
    const SectionOffsets o = writer.offsets()[0];
    EXPECT_EQ(o.frameRecords[3] - o.frameRecords[2], 16);

    auto loaded = Load(path);
    ASSERT_TRUE(loaded->ok);
    Picture expected = first;
    DrawPicture(expected, strip, 5, 2);
    Picture composed;
    CursorState cursor;
    ASSERT_TRUE(SeekToFrame(loaded->reader(), 1, composed, cursor));
    EXPECT_EQ(composed, expected);
    EXPECT_EQ(composed.pixel(19, 3), Rgb(255, 255, 0));
    EXPECT_EQ(loaded->file->pos(), o.frameRecords[2]);

    ASSERT_TRUE(SeekToFrame(loaded->reader(), 2, composed, cursor));
    EXPECT_EQ(composed, expected);
    EXPECT_EQ(cursor.x, kNoCursor);
    EXPECT_EQ(cursor.y, kNoCursor);

    ASSERT_TRUE(SeekToFrame(loaded->reader(), 3, composed, cursor));
    DrawPicture(expected, corner, 0, 0);
    EXPECT_EQ(composed, expected);
    EXPECT_EQ(cursor.x, 7);
    EXPECT_TRUE(sameIcon(cursor.icon, *iconOf(ArrowIcon())));
    EXPECT_TRUE(loaded->messages.messages.empty());

    // Frame by frame, as playback reads: frame 0, then each record from its first byte.
    Picture played;
    CursorState c;
    const FrameReader r = loaded->reader();
    ASSERT_TRUE(loaded->file->seek(loaded->section.streamStart + 160));
    ASSERT_TRUE(ReadCursorBlock(r, c));
    EXPECT_EQ(c.y, -10);
    ASSERT_TRUE(ReadFirstPicture(r, played));
    EXPECT_EQ(played, first);
    for (int32_t f = 1; f <= 3; ++f) {
        ASSERT_TRUE(ReadCursorBlock(r, c));
        EXPECT_EQ(ComposeUpdates(r, played), std::optional<int32_t>(-f));
    }
    EXPECT_EQ(played, expected);
    EXPECT_EQ(loaded->file->pos(), loaded->section.recordsEnd);
}

TEST(Records, BrokenIconKeepsTheCursorInForce)
{
    TempDir dir;
    const std::string path = dir.path("icon.exe");
    Section s;
    s.iconChangeFrame = 7;
    const Written w = WriteRecording(path, {s});
    ASSERT_TRUE(w.ok);
    std::vector<uint8_t> bytes = ReadBytes(path);
    std::memset(bytes.data() + w.offsets[0].frameRecords[10] + 12, 0x11, 6); // the key frame's icon
    ASSERT_TRUE(WriteBytes(path, bytes));

    auto loaded = Load(path);
    ASSERT_TRUE(loaded->ok);
    Picture composed;
    CursorState cursor;
    ASSERT_TRUE(SeekToFrame(loaded->reader(), 9, composed, cursor));
    ASSERT_TRUE(sameIcon(cursor.icon, *iconOf(BeamIcon())));
    ASSERT_TRUE(loaded->messages.messages.empty());
    ASSERT_TRUE(SeekToFrame(loaded->reader(), 11, composed, cursor));
    EXPECT_TRUE(sameIcon(cursor.icon, *iconOf(BeamIcon())));
    EXPECT_EQ(composed, FramePicture(s, 11));
    EXPECT_EQ(loaded->messages.messages, std::vector<std::string>{std::string("光标图标错误")});
}

// ---------------------------------------------------------------------------
// Broken records. Each case patches a file made with the writer; the seek
// to the last frame (and a walk through every record) must report the fault
// and stop inside the section, never crash or hang.

struct BrokenRecord {
    const char* name;
    int32_t pictureMode;
    // Patches bytes; offsets of the section and the first update payload of frame 1.
    std::function<void(std::vector<uint8_t>&, const SectionOffsets&, int64_t payload1)> damage;
    int32_t seekTo;    // a frame whose seek reads the damaged bytes
    bool seekSucceeds; // the fault leaves a picture unchanged and the seek goes on
    const char* message;
};

void PrintTo(const BrokenRecord& c, std::ostream* os)
{
    *os << c.name;
}

class BrokenRecords : public ::testing::TestWithParam<BrokenRecord> {};

// The standard section, cursor on: frame 1's record is cursor (12 bytes),
// then its first update entry (24 bytes) and that entry's payload.
int64_t firstUpdatePayload(const SectionOffsets& o)
{
    return o.frameRecords[1] + 12 + 24;
}

TEST_P(BrokenRecords, ReportTheFaultAndStopInsideTheSection)
{
    const BrokenRecord& c = GetParam();
    TempDir dir;
    const std::string path = dir.path("broken.exe");
    Section s;
    s.pictureMode = c.pictureMode;
    s.iconChangeFrame = -1;
    Section after; // a second section behind it, which no read may reach
    const Written w = WriteRecording(path, {s, after});
    ASSERT_TRUE(w.ok);
    std::vector<uint8_t> bytes = ReadBytes(path);
    c.damage(bytes, w.offsets[0], firstUpdatePayload(w.offsets[0]));
    ASSERT_TRUE(WriteBytes(path, bytes));

    auto loaded = Load(path);
    ASSERT_TRUE(loaded->ok) << fixture::Join(loaded->messages.messages);
    Picture composed;
    CursorState cursor;
    EXPECT_EQ(SeekToFrame(loaded->reader(), c.seekTo, composed, cursor), c.seekSucceeds);
    const std::string all = fixture::Join(loaded->messages.messages);
    EXPECT_NE(all.find(c.message), std::string::npos) << all;
    if (*c.message == '\0') {
        EXPECT_TRUE(loaded->messages.messages.empty()) << all;
    }
    EXPECT_LE(loaded->file->pos(), loaded->section.recordsEnd);
    for (const auto& f : loaded->messages.faults) {
        EXPECT_GE(f.offset, w.offsets[0].start);
        EXPECT_LE(f.offset, w.offsets[0].end);
    }

    // Playback's walk: every record in turn until the end or a fault.
    const FrameReader r = loaded->reader();
    ASSERT_TRUE(SeekToFrame(r, -1, composed, cursor));
    bool going = ReadCursorBlock(r, cursor) && ReadFirstPicture(r, composed);
    for (int32_t f = 1; going && f < loaded->section.header.frameCount; ++f)
        going = ReadCursorBlock(r, cursor) && ComposeUpdates(r, composed).has_value();
    EXPECT_LE(loaded->file->pos(), loaded->section.recordsEnd);
}

void fill(std::vector<uint8_t>& b, int64_t at, std::size_t n, uint8_t value)
{
    std::memset(b.data() + at, value, n);
}

const BrokenRecord kBrokenRecords[] = {
    {"HugePayloadLength", 1, [](auto& b, auto&, int64_t p) { PatchInt32(b, p - 4, 0x7fffffff); }, 4, false,
     "图像数据长度错误"},
    {"NegativePayloadLength", 1, [](auto& b, auto&, int64_t p) { PatchInt32(b, p - 4, -24); }, 4, false,
     "图像数据长度错误"},
    {"HugeIconLength", 1, [](auto& b, auto& o, int64_t) { PatchInt32(b, o.frameRecords[2] + 8, 0x7ffffff0); }, 4, false,
     "光标数据错误"},
    {"NegativeIconLength", 1, [](auto& b, auto& o, int64_t) { PatchInt32(b, o.frameRecords[2] + 8, -7); }, 4, true,
     "光标数据错误"},
    {"BadIconAtFrameZero", 1, [](auto& b, auto& o, int64_t) { fill(b, o.frameRecords[0] + 12, 8, 0xEE); }, 4, true,
     "光标图标错误"},
    {"BadIconAtAKeyFrame", 1, [](auto& b, auto& o, int64_t) { fill(b, o.frameRecords[10] + 12, 40, 0x11); }, 11, true,
     "光标图标错误"},
    {"ZeroWidthRectangle", 1, [](auto& b, auto&, int64_t p) { PatchInt32(b, p - 12, Int32At(b, p - 20)); }, 4, false,
     "帧数据错误"},
    {"RectangleLeftOfItsRight", 1, [](auto& b, auto&, int64_t p) { PatchInt32(b, p - 20, 1000); }, 4, false,
     "帧数据错误"},
    // A rectangle reaching past the picture is clipped to it before its
    // payload is decoded: one that claims 0x7fffffff rows but holds its
    // true picture is drawn like any other, and play goes on.
    {"HugeRectangle", 1, [](auto& b, auto&, int64_t p) { PatchInt32(b, p - 8, 0x7fffffff); }, 4, true, ""},
    {"RectangleFarBeyondThePicture", 1,
     [](auto& b, auto&, int64_t p) {
         PatchInt32(b, p - 12, Int32At(b, p - 12) + 40);
         PatchInt32(b, p - 8, Int32At(b, p - 8) + 3000);
     },
     4, true, ""},
    {"WrongEndMarker", 1, [](auto& b, auto& o, int64_t) { PatchInt32(b, o.frameRecords[3] - 4, -7); }, 4, false,
     "帧数据错误"},
    {"KeyFrameEndMarker", 1, [](auto& b, auto& o, int64_t) { PatchInt32(b, o.frameRecords[11] - 4, -9); }, 11, false,
     "索引数据错误"},
    {"KeyFrameWithoutUpdate", 1,
     [](auto& b, auto& o, int64_t) {
         PatchInt32(b, o.frameRecords[10] + 12 + Int32At(b, o.frameRecords[10] + 8), -10);
     },
     11, false, "索引数据错误"},
    {"MoreFramesThanRecords", 1, [](auto& b, auto& o, int64_t) { PatchInt32(b, o.streamStart + 12, 40); }, 39, false,
     "帧数据不完整"},
    {"RunsBeyondCapacity", 1,
     [](auto& b, auto&, int64_t p) {
         // A run of 65535 words for a rectangle far smaller than that.
         for (int i = 0; i < 4; ++i) {
             PatchInt32(b, p + 8 * i, 0);
             PatchInt32(b, p + 8 * i + 4, 0x1234FFFF);
         }
     },
     4, true, "解压缩1出错"},
    {"BadZlibData", 2, [](auto& b, auto&, int64_t p) { fill(b, p + 4, 12, 0x5A); }, 4, true, "高度无损解压缩出错"},
    {"ZlibLengthBeyondCapacity", 3, [](auto& b, auto&, int64_t p) { PatchInt32(b, p, 0x7fffffff); }, 4, true,
     "高度无损解压缩出错"},
    {"GarbageJpeg", 0, [](auto& b, auto&, int64_t p) { fill(b, p, 40, 0x55); }, 4, true, "JPEG"},
    {"GarbageJpegKeyFrame", 0,
     [](auto& b, auto& o, int64_t) {
         fill(b, o.frameRecords[10] + 12 + Int32At(b, o.frameRecords[10] + 8) + 24, 30, 0);
     },
     11, true, "JPEG"},
};

INSTANTIATE_TEST_SUITE_P(Table, BrokenRecords, ::testing::ValuesIn(kBrokenRecords),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- catching up: a clock that fell behind --------------------------------

// One section played by the engine, as a front end plays it.
struct Played {
    std::unique_ptr<Loaded> loaded;
    PlaybackEngine engine{loaded->messages, nullptr};

    explicit Played(const std::string& path, std::optional<std::pair<int32_t, int32_t>> range = std::nullopt)
        : loaded(Load(path))
    {
        EXPECT_TRUE(loaded->ok);
        EXPECT_TRUE(engine.open(*loaded->file, loaded->section));
        engine.setRange(range);
        engine.showFirstPicture();
    }
};

// The state a tick leaves that the next one reads: the same picture, frame,
// cursor and glide target, and the stream at the same record.
void expectSameState(const Played& a, const Played& b, const std::string& what)
{
    SCOPED_TRACE(what);
    EXPECT_EQ(a.engine.currentFrame, b.engine.currentFrame);
    EXPECT_EQ(a.engine.composedFrame, b.engine.composedFrame);
    EXPECT_EQ(a.engine.cursorState.x, b.engine.cursorState.x);
    EXPECT_EQ(a.engine.cursorState.y, b.engine.cursorState.y);
    EXPECT_TRUE(sameIcon(a.engine.cursorState.icon, b.engine.cursorState.icon));
    EXPECT_EQ(a.engine.cursorToX, b.engine.cursorToX);
    EXPECT_EQ(a.engine.cursorToY, b.engine.cursorToY);
    EXPECT_EQ(a.loaded->file->pos(), b.loaded->file->pos());
}

class CatchUp : public ::testing::Test {
protected:
    // 40 frames; frames 3, 9, 15, … change nothing; an index point every 5
    // frames or (far) none but frame 0's.
    std::string write(int indexSpacing)
    {
        Section s;
        s.frames = 40;
        s.indexSpacing = indexSpacing;
        s.clicks = {{2, 10, 10, 1}, {7, 20, 12, 1}};
        const std::string path = dir.path("catchup" + std::to_string(indexSpacing) + ".rec");
        EXPECT_TRUE(WriteRecording(path, {s}).ok);
        section = s;
        return path;
    }
    TempDir dir;
    Section section;
};

// A step that caught up leaves the engine as ticking frame after frame does:
// every later tick composes the same pictures. The frames on the way are
// counted: composed (they change the picture) or skipped (they change nothing).
TEST_F(CatchUp, LandsOnTheFrameDueAsTickingEveryFrameDoes)
{
    for (const int spacing : {100, 5}) {
        const std::string path = write(spacing);
        for (const int32_t missed : {1, 2, 3, 7, 12, 30, 36, 60}) {
            const std::string what =
                "index every " + std::to_string(spacing) + ", " + std::to_string(missed) + " missed";
            Played stepwise(path), caught(path);
            stepwise.engine.tick();
            caught.engine.tick();
            // Frame 1 shown; the tick of frame 2 comes `missed` periods late.
            const PlaybackEngine::CatchUp step = caught.engine.catchUp(caught.engine.tick(), missed);
            const int32_t due = std::min(2 + missed, section.frames - 1);
            while (stepwise.engine.frameShown() < due)
                stepwise.engine.tick();
            EXPECT_EQ(caught.engine.frameShown(), due) << what;
            expectSameState(stepwise, caught, what);
            EXPECT_EQ(caught.engine.composedFrame, FramePicture(section, due)) << what;
            EXPECT_EQ(step.composed + step.skipped, due - 2) << what;
            // Frames that change nothing on the way: 3, 9, 15, …, but never
            // the section's last two (left to the ticks), nor after a seek.
            int32_t empty = 0;
            for (int32_t f = 3; f <= std::min(due, section.frames - 3); ++f)
                empty += f % 6 == 3 && f % spacing != 0;
            if (step.seeked)
                EXPECT_EQ(step.skipped, 0) << what;
            else
                EXPECT_EQ(step.skipped, empty) << what;
            // Far behind with index points on the way, the frame due is rebuilt from one.
            EXPECT_EQ(step.seeked, spacing == 5 && missed >= 30) << what;
            EXPECT_EQ(step.change.damage, step.seeked ? caught.engine.composedFrame.rect() : step.change.damage)
                << what;
            // Both go on alike to the end.
            while (!stepwise.engine.atEnd() && !caught.engine.atEnd()) {
                stepwise.engine.tick();
                caught.engine.tick();
                expectSameState(stepwise, caught, what + ", later");
            }
            EXPECT_EQ(stepwise.engine.atEnd(), caught.engine.atEnd()) << what;
        }
    }
}

// The joined change covers every rectangle the frames on the way changed, and
// the click is the last frame's.
TEST_F(CatchUp, TheChangeCoversEveryFrameOnTheWay)
{
    const std::string path = write(100);
    Played stepwise(path), caught(path);
    Rect changed = stepwise.engine.tick().damage;
    for (int32_t f = 2; f <= 7; ++f) {
        const FrameChange c = stepwise.engine.tick();
        changed = Union(changed, c.damage);
        if (f == 7) {
            ASSERT_TRUE(c.click.has_value());
        }
    }
    const PlaybackEngine::CatchUp step = caught.engine.catchUp(caught.engine.tick(), 6);
    EXPECT_EQ(caught.engine.frameShown(), 7);
    EXPECT_EQ(Union(step.change.damage, changed), step.change.damage);
    ASSERT_TRUE(step.change.click.has_value());
    EXPECT_EQ(step.change.click->x, 20);
}

// Not beyond the section's end, nor a range's: the last frame is shown, and
// the next tick ends the section.
TEST_F(CatchUp, StopsAtTheEndOfTheSectionOrRange)
{
    const std::string path = write(5);
    Played whole(path);
    whole.engine.catchUp(whole.engine.tick(), 1000);
    EXPECT_EQ(whole.engine.frameShown(), section.frames - 1);
    EXPECT_TRUE(whole.engine.atEnd());
    EXPECT_EQ(whole.engine.composedFrame, FramePicture(section, section.frames - 1));

    Played range(path, std::pair<int32_t, int32_t>{4, 20});
    range.engine.catchUp(range.engine.tick(), 8);
    EXPECT_EQ(range.engine.frameShown(), 13);
    EXPECT_EQ(range.engine.composedFrame, FramePicture(section, 13));
    range.engine.catchUp(range.engine.tick(), 1000);
    EXPECT_EQ(range.engine.frameShown(), 19);
    EXPECT_TRUE(range.engine.atEnd());
    EXPECT_EQ(range.engine.composedFrame, FramePicture(section, 19));
}

// For the page, an index point's whole picture counts as changed only where
// it changes the picture; without it asked for (the desktop), all of it.
TEST_F(CatchUp, AKeyFrameChangesOnlyWhatDiffers)
{
    const std::string path = write(5);
    for (const bool narrow : {false, true}) {
        Played played(path);
        played.engine.narrowKeyFrames = narrow;
        for (int32_t f = 1; f < section.frames; ++f) {
            const FrameChange change = played.engine.tick();
            ASSERT_EQ(played.engine.composedFrame, FramePicture(section, f)) << f;
            if (f % 5 != 0)
                continue;
            // The rectangle around every pixel that differs from frame f − 1.
            const Picture was = FramePicture(section, f - 1), now = FramePicture(section, f);
            Rect differs;
            for (int y = 0; y < now.height(); ++y)
                for (int x = 0; x < now.width(); ++x)
                    if (now.pixel(x, y) != was.pixel(x, y))
                        differs = Union(differs, Rect{x, y, 1, 1});
            EXPECT_EQ(change.damage, narrow ? differs : now.rect()) << "frame " << f << (narrow ? ", narrowed" : "");
            if (narrow) {
                EXPECT_LT(change.damage.w * change.damage.h, now.width() * now.height()) << f;
            }
        }
    }
}

} // namespace

// The glide's place at any time is worked out, not stepped through: the
// same places as the cursor timer's messages one by one give, for budgets
// with and without a click hold, at every time within and past the budget.
TEST(GlidePosition, IsWhereTheMessagesOneByOneLeaveTheCursor)
{
    const auto stepped = [](const GlidePlan& plan, int32_t interval, int64_t elapsed) {
        const int64_t period = std::max<int64_t>(1, interval / GlideStepsPerFrame(interval));
        const int64_t messages = std::max<int64_t>(0, elapsed) / period;
        GlidePlan running = plan;
        std::pair<float, float> at{plan.fromX, plan.fromY};
        int32_t s = 0;
        for (int64_t m = 0; m < messages; ++m) {
            const GlideMessage message = GlideMessageAt(running, ++s);
            if (message.kind == GlideMessage::EndHold)
                s = 0;
            else if (message.kind == GlideMessage::Step)
                at = running.at(message.step, running.steps);
        }
        return at;
    };
    for (const int32_t interval : {40, 100, 200, 1000})
        for (const bool hold : {false, true})
            for (int32_t steps = 0; steps <= GlideStepsPerFrame(interval); ++steps)
                for (int64_t elapsed = -40; elapsed <= 3 * int64_t{interval}; elapsed += 7) {
                    const GlidePlan plan{10, 20, 90, -30, steps, hold};
                    EXPECT_EQ(GlidePositionAt(plan, interval, elapsed), stepped(plan, interval, elapsed))
                        << interval << " ms, " << steps << " steps, hold " << hold << ", at " << elapsed;
                }
    const GlidePlan none{kNoCursor, kNoCursor, 90, -30, 5, false};
    EXPECT_EQ(GlidePositionAt(none, 200, 150), stepped(none, 200, 150));
}
