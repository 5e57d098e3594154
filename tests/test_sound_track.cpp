// SPDX-License-Identifier: GPL-3.0-or-later
// The sound track read in place, against the track unpacked from its start
// as the desktop player unpacks it: the same bytes (so the same samples) at
// any place, in any order, in the three codings, and the same faults with
// the same messages, found at opening or at a read.
#include "authoring/SoundEncoder.h"
#include "media/SoundExtract.h"
#include "media/SoundTrack.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

constexpr int64_t kBlockAt = 7; // bytes before the block in the stream

// The recording around a block; reads of [unreadableFrom, unreadableTo) fail
// while `unreadable` is set, as a part of a file the browser cannot read.
class Recording final : public Stream {
public:
    explicit Recording(const std::vector<uint8_t>& block) : Stream(kBlockAt + static_cast<int64_t>(block.size()) + 40)
    {
        bytes.assign(kBlockAt, 0x77);
        bytes.insert(bytes.end(), block.begin(), block.end());
        bytes.insert(bytes.end(), 40, 0xEE);
    }
    int64_t blockEnd() const { return static_cast<int64_t>(bytes.size()) - 40; }

    std::vector<uint8_t> bytes;
    bool unreadable = false;
    int64_t unreadableFrom = 0;
    int64_t unreadableTo = 0;

protected:
    std::size_t readAt(int64_t offset, void* dst, std::size_t n) override
    {
        int64_t end = std::min<int64_t>(offset + static_cast<int64_t>(n), static_cast<int64_t>(bytes.size()));
        if (unreadable && offset < unreadableTo && end > unreadableFrom)
            end = std::max(offset, unreadableFrom);
        if (end <= offset)
            return 0;
        std::copy(bytes.begin() + offset, bytes.begin() + end, static_cast<uint8_t*>(dst));
        return static_cast<std::size_t>(end - offset);
    }
};

struct Unpacked {
    int32_t result = 0;
    std::vector<uint8_t> wav;
    RecordingMessageSink messages;
};

// The whole track as the desktop player unpacks it.
Unpacked Unpack(Recording& file, int32_t soundMode)
{
    file.setWindow(kBlockAt, file.blockEnd());
    file.seek(kBlockAt);
    Unpacked u;
    u.result = ExtractSoundTo(
        file, soundMode,
        [&u](const uint8_t* data, std::size_t n) {
            u.wav.insert(u.wav.end(), data, data + n);
            return true;
        },
        u.messages);
    return u;
}

// A WAV-like track: sample bytes with a skewed spread, so that the Huffman
// code has codes of many lengths and the checkpoints fall inside bytes of
// code; `late` appears first at byte lateFrom.
std::vector<uint8_t> MakeTrack(std::size_t size, uint32_t seed, std::size_t lateFrom = SIZE_MAX, uint8_t late = 0)
{
    std::mt19937 random(seed);
    std::normal_distribution<double> sample(128.0, 24.0);
    std::vector<uint8_t> track(size);
    const char header[] = "RIFF....WAVEfmt ";
    for (std::size_t i = 0; i < size; ++i) {
        track[i] = i < 16 ? static_cast<uint8_t>(header[i])
                          : static_cast<uint8_t>(std::clamp<long>(std::lround(sample(random)), 1, 254));
        if (i >= lateFrom && i % 1000 == 0)
            track[i] = late;
    }
    return track;
}

// Points the tree's way to leaf `byte` outside the tree.
void BreakLeaf(std::vector<uint8_t>& block, uint8_t byte)
{
    for (int node = kSoundFirstInnerNode; node < kSoundTreeNodes; ++node)
        for (const int field : {8, 12})
            if (loadInt32(block.data() + node * 16 + field) == byte)
                storeInt32(block.data() + node * 16 + field, 600);
}

struct Fault {
    int64_t offset;
    std::string english;
    std::string chinese;
    bool operator==(const Fault&) const = default;
};
std::vector<Fault> Faults(const RecordingMessageSink& sink)
{
    std::vector<Fault> faults;
    for (const auto& f : sink.faults)
        faults.push_back({f.offset, f.english, f.chinese});
    return faults;
}

TEST(SoundTrack, AnyPlaceReadsAsTheTrackUnpackedFromItsStart)
{
    struct Case {
        int32_t soundMode;
        std::size_t size;
    };
    const Case cases[] = {{1, 0}, {1, 1},    {1, 2500000},    {2, 0},       {2, 9999},    {2, 2500000}, {3, 0},
                          {3, 1}, {3, 9999}, {3, 3 * 524288}, {3, 2500000}, {0, 1100000}, {7, 60000}};
    std::mt19937 random(20261218);
    for (const Case& c : cases) {
        SCOPED_TRACE("sound mode " + std::to_string(c.soundMode) + ", " + std::to_string(c.size) + " bytes");
        Recording file(EncodeSoundBlock(MakeTrack(c.size, static_cast<uint32_t>(c.size)), c.soundMode == 2   ? 2
                                                                                          : c.soundMode == 1 ? 1
                                                                                                             : 3));
        const Unpacked whole = Unpack(file, c.soundMode);
        ASSERT_EQ(whole.result, 1);
        ASSERT_EQ(whole.wav.size(), c.size);

        SoundTrack track(file, kBlockAt, file.blockEnd(), c.soundMode);
        RecordingMessageSink messages;
        ASSERT_EQ(track.open(messages), SoundTrack::Opening::Done);
        ASSERT_EQ(track.size(), static_cast<int64_t>(c.size));
        if (c.soundMode != 1 && c.soundMode != 2)
            EXPECT_EQ(track.checkpointCount(),
                      (c.size + SoundTrack::kCheckpointBytes - 1) / SoundTrack::kCheckpointBytes);

        // Random places, the places around each checkpoint, the last byte,
        // then the track played on in pieces from a place.
        std::vector<std::pair<int64_t, std::size_t>> reads;
        std::uniform_int_distribution<int64_t> anywhere(0, static_cast<int64_t>(c.size));
        std::uniform_int_distribution<std::size_t> length(1, 300000);
        for (int i = 0; i < 40; ++i)
            reads.emplace_back(anywhere(random), length(random));
        for (int64_t k = SoundTrack::kCheckpointBytes; k < static_cast<int64_t>(c.size);
             k += SoundTrack::kCheckpointBytes)
            for (const int64_t at : {k - 1, k, k + 1})
                reads.emplace_back(at, 3);
        if (c.size > 0)
            reads.emplace_back(static_cast<int64_t>(c.size) - 1, 10);
        for (int64_t at = anywhere(random); at < static_cast<int64_t>(c.size); at += 70000)
            reads.emplace_back(at, 70000);
        std::vector<uint8_t> got;
        for (const auto& [at, n] : reads) {
            got.assign(n, 0);
            const std::size_t read = track.read(at, got.data(), n, messages);
            const auto want = static_cast<std::size_t>(
                std::clamp<int64_t>(static_cast<int64_t>(c.size) - at, 0, static_cast<int64_t>(n)));
            ASSERT_EQ(read, want) << "at " << at;
            ASSERT_TRUE(
                std::equal(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(read), whole.wav.begin() + at))
                << "at " << at << ", " << n << " bytes";
        }
        EXPECT_TRUE(messages.messages.empty());
    }
}

// A reader with a part of the file at hand (a window it moves on) opens the
// track in steps that read nothing beyond that part, and the track reads as
// one opened at once; a block broken late fails in its step.
TEST(SoundTrack, OpeningInStepsReadsOnlyThePartAtHand)
{
    const std::vector<uint8_t> wav = MakeTrack(1500000, 3, 1200000, 255);
    for (const int32_t soundMode : {1, 2, 3}) {
        for (const bool broken : {false, true}) {
            SCOPED_TRACE("sound mode " + std::to_string(soundMode) + (broken ? ", broken late" : ""));
            std::vector<uint8_t> block = EncodeSoundBlock(wav, soundMode);
            if (broken && soundMode == 3)
                BreakLeaf(block, 255);
            if (broken && soundMode == 2)
                block[block.size() * 9 / 10] ^= 0x5A;
            if (broken && soundMode == 1)
                continue;
            Recording file(block);
            const Unpacked whole = Unpack(file, soundMode);
            SoundTrack track(file, kBlockAt, file.blockEnd(), soundMode);
            RecordingMessageSink messages;
            constexpr int64_t kAtHand = 600000;
            file.unreadable = true;
            file.unreadableTo = INT64_MAX;
            SoundTrack::Opening step = SoundTrack::Opening::More;
            int steps = 0;
            for (int64_t from = kBlockAt; step == SoundTrack::Opening::More; from = track.readFrom(), ++steps) {
                file.unreadableFrom = from + kAtHand;
                step = track.open(messages, nullptr, file.unreadableFrom);
                ASSERT_TRUE(step != SoundTrack::Opening::More || track.readFrom() > from);
            }
            file.unreadable = false;
            EXPECT_EQ(messages.messages, whole.messages.messages);
            EXPECT_EQ(Faults(messages), Faults(whole.messages));
            if (broken) {
                EXPECT_EQ(step, SoundTrack::Opening::Failed);
                continue;
            }
            ASSERT_EQ(step, SoundTrack::Opening::Done);
            EXPECT_GT(steps, soundMode == 1 ? 0 : 1);
            std::vector<uint8_t> out(wav.size());
            ASSERT_EQ(track.read(0, out.data(), out.size(), messages), wav.size());
            EXPECT_TRUE(out == whole.wav);
        }
    }
}

// A block that breaks where the unpacking breaks is refused at opening with
// the unpacking's messages; the opening window closes before they show.
TEST(SoundTrack, OpeningFindsTheFaultsOfTheUnpacking)
{
    const std::vector<uint8_t> track = MakeTrack(1800000, 5, 1500000, 255);
    std::vector<uint8_t> brokenLeaf = EncodeSoundBlock(track, 3);
    BreakLeaf(brokenLeaf, 255); // the code of byte 255 first comes after three checkpoints
    std::vector<uint8_t> cutCode = EncodeSoundBlock(track, 3);
    cutCode.resize(cutCode.size() - 30000);
    std::vector<uint8_t> badChunk = EncodeSoundBlock(track, 2);
    badChunk[badChunk.size() / 2] ^= 0x5A;
    std::vector<uint8_t> cutChunks = EncodeSoundBlock(track, 2);
    cutChunks.resize(cutChunks.size() - 100);
    std::vector<uint8_t> longStored = EncodeSoundBlock(track, 1);
    storeInt32(longStored.data(), static_cast<int32_t>(track.size() + 1));
    struct Case {
        const char* name;
        std::vector<uint8_t> block;
        int32_t soundMode;
        const char* chinese;
    };
    const Case cases[] = {
        {"a leaf outside the tree, late in the code", brokenLeaf, 3, "声音编码树错误"},
        {"the code cut short", cutCode, 3, "声音数据不完整"},
        {"a damaged zlib chunk", badChunk, 2, "解压缩2失败"},
        {"the chunks cut short", cutChunks, 2, "声音数据不完整"},
        {"a stored length beyond the block", longStored, 1, "声音数据长度错误"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recording file(c.block);
        const Unpacked whole = Unpack(file, c.soundMode);
        ASSERT_EQ(whole.result, -1);
        ASSERT_EQ(whole.messages.messages, std::vector<std::string>{c.chinese});
        SoundTrack opened(file, kBlockAt, file.blockEnd(), c.soundMode);
        RecordingMessageSink messages;
        struct Window final : SoundProgress {
            void begin(int) override { open = true; }
            void setPosition(int) override {}
            void end() override { open = false; }
            bool open = false;
        } window;
        EXPECT_EQ(opened.open(messages, &window), SoundTrack::Opening::Failed);
        EXPECT_FALSE(window.open);
        EXPECT_EQ(messages.messages, whole.messages.messages);
        EXPECT_EQ(Faults(messages), Faults(whole.messages));
        std::vector<uint8_t> out(100);
        EXPECT_EQ(opened.read(0, out.data(), out.size(), messages), 0u);
    }
}

// A part of the recording that cannot be read (or was damaged) after the
// track was opened: the read that needs it stops with the message the
// unpacking gives for it, once, and the track gives nothing more.
TEST(SoundTrack, ADamagedRegionGivesTheUnpackingsMessage)
{
    const std::vector<uint8_t> wav = MakeTrack(2000000, 9);
    for (const int32_t soundMode : {1, 2, 3}) {
        SCOPED_TRACE("sound mode " + std::to_string(soundMode));
        Recording file(EncodeSoundBlock(wav, soundMode));
        SoundTrack track(file, kBlockAt, file.blockEnd(), soundMode);
        RecordingMessageSink messages;
        ASSERT_EQ(track.open(messages), SoundTrack::Opening::Done);
        // The middle of the block, about at the track's 1 MB.
        file.unreadableFrom = file.blockEnd() / 2;
        file.unreadableTo = file.unreadableFrom + 20000;
        file.unreadable = true;
        const Unpacked whole = Unpack(file, soundMode);
        ASSERT_EQ(whole.result, -1);
        ASSERT_EQ(whole.messages.faults.size(), 1u);

        std::vector<uint8_t> out(400000);
        EXPECT_EQ(track.read(0, out.data(), 100, messages), 100u);
        std::size_t got = 0;
        for (int64_t at = 700000; at < 1600000; at += static_cast<int64_t>(out.size()))
            got += track.read(at, out.data(), out.size(), messages);
        EXPECT_LT(got, 900000u);
        EXPECT_EQ(messages.messages, whole.messages.messages);
        ASSERT_EQ(messages.faults.size(), 1u);
        EXPECT_EQ(messages.faults[0].english, whole.messages.faults[0].english);
        // (A chunk's fault is told at its start.)
        EXPECT_GE(messages.faults[0].offset, file.unreadableFrom - kMaxCompressedChunk - 4);
        EXPECT_LT(messages.faults[0].offset, file.unreadableTo);
        EXPECT_EQ(track.read(0, out.data(), 100, messages), 0u);
    }

    // Bytes of a zlib chunk changed in place: the chunk no longer inflates.
    Recording file(EncodeSoundBlock(wav, 2));
    SoundTrack track(file, kBlockAt, file.blockEnd(), 2);
    RecordingMessageSink messages;
    ASSERT_EQ(track.open(messages), SoundTrack::Opening::Done);
    file.bytes[static_cast<std::size_t>(file.blockEnd() / 2)] ^= 0x5A;
    const Unpacked whole = Unpack(file, 2);
    ASSERT_EQ(whole.messages.messages, std::vector<std::string>{"解压缩2失败"});
    std::vector<uint8_t> out(2000000);
    EXPECT_LT(track.read(0, out.data(), out.size(), messages), out.size());
    EXPECT_EQ(messages.messages, whole.messages.messages);
}

} // namespace
