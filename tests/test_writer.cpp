// SPDX-License-Identifier: GPL-3.0-or-later
// The writer's ways for a recorder: a sound block handed over in pieces, the
// frame records of a soundless recording copied behind it, and clicks that
// become known while the frames are written. Each must give the very bytes
// the writer gives when it has everything at once.
#include "authoring/SoundEncoder.h"
#include "authoring/Writer.h"
#include "support/Fixtures.h"

#include <gtest/gtest.h>

namespace {

using fixture::ReadBytes;
using fixture::TempDir;

fixture::Section WithSoundAndClicks()
{
    fixture::Section s;
    s.frames = 13;
    s.indexSpacing = 4;
    s.wav = fixture::MakeWav(8000, 1, 1601); // an odd length: a code that ends in a partial byte or not
    s.settings.soundMode = 3;
    s.clicks = {{1, 5, 6, 1}, {7, 30, 20, 2}, {12, 60, 40, 3}};
    return s;
}

// The section written as a recorder does: frames first into a soundless file,
// then the sound block in the given pieces and the frames copied behind it.
std::string WriteAsRecorder(const TempDir& dir, const fixture::Section& s, const std::vector<std::size_t>& pieces)
{
    const std::string live = dir.path("live.rec");
    SectionSpec plan = fixture::SpecOf(s);
    plan.wav.clear();
    const std::vector<ClickMark> clicks = plan.clicks;
    plan.clicks.clear();
    RecordingWriter liveWriter(live, {});
    liveWriter.beginSection(plan);
    PictureRecorder recorder(liveWriter, s.pictureMode, s.indexSpacing);
    for (int32_t f = 0; f < s.frames; ++f) {
        const bool newIcon = f == 0 || f == s.iconChangeFrame;
        recorder.addFrame(fixture::FramePicture(s, f), fixture::CursorAt(s, f),
                          newIcon ? fixture::IconAt(s, f) : std::vector<uint8_t>{});
    }
    for (const ClickMark& c : clicks)
        liveWriter.addClick(c);
    EXPECT_TRUE(liveWriter.finish()) << liveWriter.error();

    ByteCounts counts{};
    CountBytes(counts, s.wav.data(), s.wav.size());
    HuffmanSoundCoder coder(counts);
    const std::string path = dir.path("assembled.rec");
    RecordingWriter writer(path, fixture::ProgramImage(100));
    plan.clicks = clicks;
    writer.beginSection(plan, coder.blockSize());
    std::vector<uint8_t> coded = coder.head();
    writer.putSoundBlock(coded.data(), coded.size());
    std::size_t at = 0;
    for (const std::size_t piece : pieces) {
        coded.clear();
        const std::size_t n = std::min(piece, s.wav.size() - at);
        coder.code(s.wav.data() + at, n, coded);
        writer.putSoundBlock(coded.data(), coded.size()); // some pieces code to nothing at all
        at += n;
    }
    coded.clear();
    coder.code(s.wav.data() + at, s.wav.size() - at, coded);
    coder.finish(coded);
    writer.putSoundBlock(coded.data(), coded.size());
    writer.putSoundBlock(nullptr, 0);
    const std::unique_ptr<FileStream> source = FileStream::open(live);
    writer.copyFrames(*source, liveWriter.offsets().front());
    EXPECT_TRUE(writer.finish()) << writer.error();
    return path;
}

struct PiecesCase {
    const char* name;
    std::vector<std::size_t> pieces; // what is left after them comes last
};

TEST(RecorderWriting, SoundInPiecesAndCopiedFramesGiveTheBytesOfTheWholeWrite)
{
    const PiecesCase cases[] = {
        {"the whole track at the end", {}},
        {"single bytes first", {1, 1, 1, 1, 1, 1, 1}},
        {"uneven pieces", {3, 1000, 17, 0, 2048}},
        {"the whole track, then an empty piece", {100000}},
    };
    for (const PiecesCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fixture::Section s = WithSoundAndClicks();
        const std::string whole = dir.path("whole.rec");
        ASSERT_TRUE(fixture::WriteRecording(whole, {s}, fixture::ProgramImage(100)).ok);
        const std::string assembled = WriteAsRecorder(dir, s, c.pieces);
        EXPECT_EQ(ReadBytes(assembled), ReadBytes(whole));
    }
}

TEST(RecorderWriting, HuffmanBlockInPiecesEqualsTheWholeBlock)
{
    const std::vector<std::vector<uint8_t>> tracks = {
        {}, {7}, {0, 0, 0, 0}, fixture::MakeWav(8000, 1, 999), fixture::MakeWav(22050, 2, 3000)};
    for (const std::vector<uint8_t>& track : tracks) {
        SCOPED_TRACE(track.size());
        ByteCounts counts{};
        CountBytes(counts, track.data(), track.size());
        HuffmanSoundCoder coder(counts);
        std::vector<uint8_t> block = coder.head();
        for (std::size_t at = 0; at < track.size(); at += 5)
            coder.code(track.data() + at, std::min<std::size_t>(5, track.size() - at), block);
        coder.finish(block);
        EXPECT_EQ(static_cast<int64_t>(block.size()), coder.blockSize());
        EXPECT_EQ(block, EncodeSoundBlock(track, 3));
    }
}

struct MisuseCase {
    const char* name;
    int64_t announced;
    std::size_t given;
    bool frame; // a frame follows
};

TEST(RecorderWriting, ASoundBlockOtherThanAnnouncedFailsTheWrite)
{
    const MisuseCase cases[] = {
        {"longer than announced", 10, 11, false},
        {"a frame before the whole block", 10, 9, true},
    };
    for (const MisuseCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        RecordingWriter writer(dir.path("x.rec"), {});
        writer.beginSection(fixture::SpecOf(fixture::Section{}), c.announced);
        const std::vector<uint8_t> bytes(c.given, 1);
        writer.putSoundBlock(bytes.data(), bytes.size());
        if (c.frame)
            writer.addFrame(WriterFrame{});
        EXPECT_FALSE(writer.finish());
        EXPECT_FALSE(writer.error().empty());
    }
}

} // namespace
