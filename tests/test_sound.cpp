// SPDX-License-Identifier: GPL-3.0-or-later
// Sound extraction in its three codings, the coding the writer uses, the
// failure paths, and the private folder the track is written to.
#include "authoring/SoundEncoder.h"
#include "media/SoundExtract.h"
#include "platform/SoundFile.h"
#include "platform/TempFolder.h"
#include "support/Fixtures.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <random>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Bytes that stand before and after a sound block in a section, so that a
// reader overrunning the block would notice.
const std::vector<uint8_t> kBefore = {1, 2, 3, 4, 5, 6, 7};
const std::vector<uint8_t> kAfter(40, 0xEE); // where the stream header would lie

// What one run leaves behind: the return code, the output joined in order, the size of each writer
// call, and the messages. The sizes are kept apart because the joined bytes can't show how the
// output was split.
struct Extraction {
    int32_t result = 0;
    std::vector<uint8_t> wav;
    std::vector<std::size_t> writes; // sizes handed to the writer
    RecordingMessageSink messages;
};

// The block inside a stream whose window ends where the block ends, as the
// section loader hands it over.
Extraction Extract(const std::vector<uint8_t>& block, int32_t soundMode, SoundProgress* progress = nullptr,
                   const TrackBound& bound = {})
{
    // With the 7 bytes of kBefore in front, the block starts at offset 7, so code that counted
    // positions from the start of the stream instead of from the block would read the wrong bytes.
    std::vector<uint8_t> bytes = kBefore;
    bytes.insert(bytes.end(), block.begin(), block.end());
    bytes.insert(bytes.end(), kAfter.begin(), kAfter.end());
    MemoryStream stream(std::move(bytes));
    const auto blockStart = static_cast<int64_t>(kBefore.size());
    // A 304-byte block gets the window 7 to 311. The 40 bytes of kAfter are in the stream but
    // outside that window, so extraction must stop at the window and not at the end of the data.
    stream.setWindow(blockStart, blockStart + static_cast<int64_t>(block.size()));
    stream.seek(blockStart);
    Extraction e;
    // This writer accepts each piece, so a result of -1 from Extract comes from the block or the
    // bound and not from the output side.
    e.result = ExtractSoundTo(
        stream, soundMode,
        [&e](const uint8_t* data, std::size_t n) {
            e.wav.insert(e.wav.end(), data, data + n);
            e.writes.push_back(n);
            return true;
        },
        e.messages, progress, bound);
    return e;
}

// A WAV-like track: a RIFF header and sample bytes with a skewed spread, so
// that the Huffman code has codes of many lengths.
std::vector<uint8_t> MakeTrack(std::size_t size, uint32_t seed)
{
    // A fixed seed makes the track repeatable: the same size and seed give the same bytes again,
    // so a test can build a track twice and compare.
    std::mt19937 random(seed);
    // The limits 0 and 255 lie more than six standard deviations from the mean of 128, so in
    // practice the rounded samples fit a byte.
    std::normal_distribution<double> sample(128.0, 20.0);
    std::vector<uint8_t> track(size);
    // Exactly 16 characters, matching the `i < 16` test below. A shorter track simply takes the
    // first part of them: size 1 gives just 'R'.
    const char header[] = "RIFF....WAVEfmt ";
    for (std::size_t i = 0; i < size; ++i)
        track[i] = i < 16 ? static_cast<uint8_t>(header[i]) : static_cast<uint8_t>(std::lround(sample(random)));
    return track;
}

// Goes through storeInt32, the counterpart of the loadInt32 calls below, so hand-made blocks and
// the checks on encoded ones share one byte order.
void AppendInt32(std::vector<uint8_t>& out, int32_t v)
{
    uint8_t b[4];
    storeInt32(b, v);
    out.insert(out.end(), b, b + 4);
}

// A Huffman block with the given inner nodes (number, 1-child, 0-child),
// decodedLength and code bytes; every other node is zero.
struct Inner {
    // Numbers below 256 are leaves and stand for the byte itself; from 256 up they are inner
    // nodes. Here `node` is an inner node, while `one` and `zero` may be either kind, or a bad
    // number on purpose.
    int node;
    int32_t one;
    int32_t zero;
};
std::vector<uint8_t> HuffmanBlock(const std::vector<Inner>& inner, int32_t decodedLength,
                                  const std::vector<uint8_t>& code)
{
    // The block is a table of 16-byte nodes, then the decoded length, then the code bits. A node
    // holds its 1-child at offset 8 and its 0-child at offset 12, so the 1-child of node 510 is at
    // 510 * 16 + 8 = 8168. The node number is not checked here and must stay below
    // kSoundTreeNodes.
    std::vector<uint8_t> block(kSoundTreeNodes * 16, 0);
    for (const Inner& n : inner) {
        storeInt32(block.data() + n.node * 16 + 8, n.one);
        storeInt32(block.data() + n.node * 16 + 12, n.zero);
    }
    AppendInt32(block, decodedLength);
    block.insert(block.end(), code.begin(), code.end());
    return block;
}

std::vector<uint8_t> ZlibChunk(const std::vector<uint8_t>& data)
{
    // compressBound gives the worst-case size, so compress2 can't run out of room even when the
    // data doesn't shrink.
    std::vector<uint8_t> packed(compressBound(static_cast<uLong>(data.size())));
    // Goes in as the capacity of the buffer and comes out as the size really used; only that many
    // bytes are copied behind the length field.
    uLongf length = static_cast<uLongf>(packed.size());
    // EXPECT and not ASSERT, because the ASSERT macros return without a value and so can't be used
    // in a function that returns one.
    EXPECT_EQ(compress2(packed.data(), &length, data.data(), static_cast<uLong>(data.size()), 6), Z_OK);
    std::vector<uint8_t> chunk;
    AppendInt32(chunk, static_cast<int32_t>(length));
    chunk.insert(chunk.end(), packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(length));
    return chunk;
}

std::string Text(const std::vector<uint8_t>& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

// Records what the progress window would be told.
class ProgressLog : public SoundProgress {
public:
    // Each call becomes one string in a single list, so a test can compare the order of the calls
    // as well as their arguments.
    void begin(int steps) override { events.push_back("begin " + std::to_string(steps)); }
    void setPosition(int position) override { events.push_back(std::to_string(position)); }
    void end() override { events.push_back("end"); }
    std::vector<std::string> events;
};

// ---- round trips ----------------------------------------------------------

struct RoundTrip {
    int32_t soundMode;
    std::size_t size;
};

class SoundRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(SoundRoundTrip, ExtractionGivesBackTheEncodedTrack)
{
    const RoundTrip c = GetParam();
    // The size doubles as the seed, so each size has its own track and a failing case can be
    // repeated exactly.
    const std::vector<uint8_t> track = MakeTrack(c.size, static_cast<uint32_t>(c.size));
    const std::vector<uint8_t> block = EncodeSoundBlock(track, c.soundMode);
    const Extraction e = Extract(block, c.soundMode);
    EXPECT_EQ(e.result, 1) << fixture::Join(e.messages.messages);
    EXPECT_TRUE(e.messages.messages.empty());
    EXPECT_TRUE(e.wav == track);
}

// The sizes sit on and around the piece limits: empty, one short of 10000, exactly three pieces,
// and one byte more. 250001 is one more than two zlib chunks of 125000 can hold, so it needs a
// third. Mode 7 is none of the three numbered codings; the encoder and the extractor must still
// agree on what to do with it.
INSTANTIATE_TEST_SUITE_P(
    AllCodings, SoundRoundTrip,
    ::testing::Values(RoundTrip{1, 0}, RoundTrip{1, 9999}, RoundTrip{1, 30000}, RoundTrip{1, 30001}, RoundTrip{2, 0},
                      RoundTrip{2, 9999}, RoundTrip{2, 100000}, RoundTrip{2, 250001}, RoundTrip{3, 0}, RoundTrip{3, 1},
                      RoundTrip{3, 9999}, RoundTrip{3, 30000}, RoundTrip{3, 30001}, RoundTrip{7, 12345}),
    [](const auto& info) {
        // Test names must be unique and free of punctuation, so mode and size are joined with an
        // underscore: mode1_9999.
        return "mode" + std::to_string(info.param.soundMode) + "_" + std::to_string(info.param.size);
    });

// Stored and Huffman output leave in 10000-byte pieces and one shorter rest.
TEST(SoundCoding, OutputIsWrittenInPiecesOfTenThousand)
{
    for (int32_t mode : {1, 3}) {
        for (std::size_t size : {0, 9999, 10000, 30000, 30001}) {
            SCOPED_TRACE("mode " + std::to_string(mode) + ", " + std::to_string(size) + " bytes");
            const Extraction e = Extract(EncodeSoundBlock(MakeTrack(size, 7), mode), mode);
            ASSERT_EQ(e.result, 1);
            // The parentheses matter: this is a count and a value, where braces would make a list
            // of two numbers. For 30001 it gives three entries of 10000, and the rest of 1 is
            // added below. Size 0 expects no call to the writer at all, and 10000 expects one call
            // with no empty one after it.
            std::vector<std::size_t> expected(size / kSoundChunk, kSoundChunk);
            if (size % kSoundChunk != 0)
                expected.push_back(size % kSoundChunk);
            EXPECT_EQ(e.writes, expected);
        }
    }
}

TEST(SoundCoding, HuffmanHandlesTracksWithFewDistinctBytes)
{
    // One repeated value, a single byte, and two equal bytes: each track has just one distinct
    // byte, the smallest alphabet a Huffman code can be built from.
    for (const std::vector<uint8_t>& track :
         {std::vector<uint8_t>(25000, 0x80), std::vector<uint8_t>{0x00}, std::vector<uint8_t>{0xFF, 0xFF}}) {
        const std::vector<uint8_t> block = EncodeSoundBlock(track, 3);
        // a full tree: every inner node's children are numbers of the tree
        for (int node = 256; node < kSoundTreeNodes; ++node)
            for (int field : {8, 12}) {
                // Fields 8 and 12 are the 1-child and the 0-child. Since a child's number must be
                // lower than its parent's, each step of a walk goes down, no loop is possible, and
                // the walk ends at a leaf below 256.
                const int32_t child = loadInt32(block.data() + node * 16 + field);
                EXPECT_GE(child, 0);
                EXPECT_LT(child, node);
            }
        const Extraction e = Extract(block, 3);
        EXPECT_EQ(e.result, 1);
        EXPECT_TRUE(e.wav == track);
    }
}

TEST(SoundCoding, IncompressibleTrackStaysWithinTheChunkLimits)
{
    // Random bytes come out of zlib slightly larger than they went in. A piece of 125000 would
    // therefore break the limit of 100000 on the compressed side, so the encoder can't cut by the
    // inflated limit alone.
    std::mt19937 random(3);
    std::vector<uint8_t> track(320000);
    for (uint8_t& b : track)
        b = static_cast<uint8_t>(random());
    const std::vector<uint8_t> block = EncodeSoundBlock(track, 2);
    const int32_t chunkCount = loadInt32(block.data());
    // Skips the chunk count. After it, each chunk is a 4-byte length followed by that many bytes,
    // which is how `at` moves on at the end of the loop.
    std::size_t at = 4;
    for (int32_t i = 0; i < chunkCount; ++i) {
        const int32_t length = loadInt32(block.data() + at);
        EXPECT_LE(length, kMaxCompressedChunk);
        // The buffer is exactly as large as the inflated limit, so Z_OK below also proves that
        // limit: uncompress fails when the output doesn't fit.
        std::vector<uint8_t> out(kMaxInflatedChunk);
        uLongf produced = static_cast<uLongf>(out.size());
        EXPECT_EQ(uncompress(out.data(), &produced, block.data() + at + 4, static_cast<uLong>(length)), Z_OK);
        at += 4 + static_cast<std::size_t>(length);
    }
    // The count and the lengths must account for the whole block, with nothing left over behind
    // the last chunk.
    EXPECT_EQ(at, block.size());
    EXPECT_TRUE(Extract(block, 2).wav == track);
}

// Sections after the first keep section 0's start as their dataStart, so
// the sound block lies where streamHeaderPos says only when read in that
// frame; every coding must come back from every section.
TEST(SoundCoding, EverySectionOfARecordingGivesBackItsTrack)
{
    fixture::TempDir dir;
    const std::string path = dir.path("three.exe");
    std::vector<fixture::Section> sections(3);
    for (int i = 0; i < 3; ++i) {
        // Sections 0, 1 and 2 take modes 1, 2 and 3, and their tracks are made with lengths 9000,
        // 13000 and 17000, so handing back another section's track would be noticed.
        sections[i].frames = 3;
        sections[i].settings.soundMode = i + 1;
        sections[i].wav = fixture::MakeWav(8000, static_cast<int16_t>(1 + i % 2), 9000 + 4000 * i);
    }
    const fixture::Written written = fixture::WriteRecording(path, sections, fixture::ProgramImage(3000));
    ASSERT_TRUE(written.ok) << written.error;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE("section " + std::to_string(i));
        auto loaded = fixture::Load(path, i);
        ASSERT_TRUE(loaded && loaded->ok);
        const SectionData& section = loaded->section;
        ASSERT_TRUE(section.hasSound());
        if (i > 0) {
            // Makes sure the recording really contains the case under test: without a dataStart
            // that differs from the section's own start, the later sections would prove nothing.
            EXPECT_NE(section.trailer.dataStart, section.start);
        }
        // Encoding the same track again must give a block of the same size, so this checks both
        // ends of the block before a byte of it is decoded.
        EXPECT_EQ(section.soundBlockEnd() - section.soundBlockStart,
                  static_cast<int64_t>(EncodeSoundBlock(sections[i].wav, i + 1).size()));
        // Sets the same kind of window as Extract does, but on the real file, where other data of
        // the recording surrounds the block.
        loaded->file->setWindow(section.soundBlockStart, section.soundBlockEnd());
        ASSERT_TRUE(loaded->file->seek(section.soundBlockStart));
        std::vector<uint8_t> wav;
        RecordingMessageSink messages;
        EXPECT_EQ(ExtractSoundTo(
                      *loaded->file, section.settings.soundMode,
                      [&wav](const uint8_t* data, std::size_t n) {
                          wav.insert(wav.end(), data, data + n);
                          return true;
                      },
                      messages),
                  1);
        EXPECT_TRUE(wav == sections[i].wav);
    }
}

// ---- the Huffman decoder on hand-made trees --------------------------------

// Root 510: a 1 bit gives 'A', a 0 bit gives 'B'.
const std::vector<Inner> kTwoLeaves = {{510, 0x41, 0x42}};
// Root 510: 0 gives 'B', 1 goes on to 509, where 1 gives 'A' and 0 gives 'C'.
const std::vector<Inner> kDeeper = {{510, 509, 0x42}, {509, 0x41, 0x43}};

// Bits are taken from the highest down. 0xA0 is 10100000, which on kTwoLeaves reads A B A B B B B
// B. On kDeeper, 0b10110100 splits into 10, 11, 0, 10 and gives C A B C, with the last bit unused.
// For 0x01 0x80, seven 0 bits give seven B; the last bit of the first byte and the first of the
// second form the code 11 for A, and the next 0 gives another B.
TEST(HuffmanDecoding, HandMadeTrees)
{
    struct Case {
        const char* name;
        std::vector<Inner> tree;
        // Counts output bytes and not code bits. It is what ends decoding, since padding bits and
        // following bytes look just like more code.
        int32_t decodedLength;
        std::vector<uint8_t> code;
        std::string expected;
    } cases[] = {
        {"one byte gives eight leaves", kTwoLeaves, 8, {0xA0}, "ABABBBBB"},
        {"stops in the middle of a byte", kTwoLeaves, 3, {0xA0, 0xFF}, "ABA"},
        {"stops after the first byte although more follow", kTwoLeaves, 8, {0xA0, 0xFF, 0xFF}, "ABABBBBB"},
        {"a code runs across the byte boundary", kDeeper, 9, {0x01, 0x80}, "BBBBBBBAB"},
        {"two-bit codes", kDeeper, 4, {0b10110100}, "CABC"},
        {"nothing to decode", kTwoLeaves, 0, {}, ""},
        // unused inner nodes may hold anything: only reached nodes count
        {"junk in unreached nodes", {{510, 0x41, 0x42}, {300, 9999, -5}}, 8, {0xA0}, "ABABBBBB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Extraction e = Extract(HuffmanBlock(c.tree, c.decodedLength, c.code), 3);
        EXPECT_EQ(e.result, 1);
        EXPECT_EQ(Text(e.wav), c.expected);
        EXPECT_TRUE(e.messages.messages.empty());
    }
}

// ---- progress --------------------------------------------------------------

TEST(SoundProgressSteps, EachCodingCountsItsUnits)
{
    // 30005 bytes make three full pieces and a rest of 5. The rest is not a step, so both codings
    // begin with 3, and a track of 9000 bytes has no step at all yet still begins and ends. Stored
    // pieces are numbered from 0, Huffman pieces from 1.
    const std::vector<uint8_t> track = MakeTrack(30005, 11);
    struct Case {
        int32_t soundMode;
        std::vector<uint8_t> block;
        std::vector<std::string> expected;
    } cases[] = {
        {1, EncodeSoundBlock(track, 1), {"begin 3", "0", "1", "2", "end"}},
        {3, EncodeSoundBlock(track, 3), {"begin 3", "1", "2", "3", "end"}},
        {1, EncodeSoundBlock(MakeTrack(9000, 1), 1), {"begin 0", "end"}},
    };
    for (Case& c : cases) {
        ProgressLog log;
        EXPECT_EQ(Extract(c.block, c.soundMode, &log).result, 1);
        EXPECT_EQ(log.events, c.expected);
    }
    // zlib: one step per chunk
    std::vector<uint8_t> chunks;
    // Built by hand and not with the encoder, so that two small chunks, and with them the number
    // of steps, are fixed by the test.
    AppendInt32(chunks, 2);
    for (const std::vector<uint8_t>& piece : {MakeTrack(500, 1), MakeTrack(700, 2)}) {
        const std::vector<uint8_t> chunk = ZlibChunk(piece);
        chunks.insert(chunks.end(), chunk.begin(), chunk.end());
    }
    ProgressLog log;
    EXPECT_EQ(Extract(chunks, 2, &log).result, 1);
    EXPECT_EQ(log.events, (std::vector<std::string>{"begin 2", "0", "1", "end"}));
}

// ---- failures --------------------------------------------------------------

TEST(SoundFailures, FailingZlibChunkKeepsTheChunksBeforeIt)
{
    const fixture::TempDir dir;
    const std::string path = dir.path("kesp.wav");
    const std::vector<uint8_t> first = MakeTrack(5000, 1);
    std::vector<uint8_t> block;
    AppendInt32(block, 3);
    const std::vector<uint8_t> good = ZlibChunk(first);
    block.insert(block.end(), good.begin(), good.end());
    // The length is true for the six bytes that follow, so the chunk passes any check on its size
    // and fails only when it is inflated.
    AppendInt32(block, 6);
    block.insert(block.end(), {'n', 'o', 't', 'z', 'i', 'p'});
    const std::vector<uint8_t> third = ZlibChunk(MakeTrack(100, 2));
    block.insert(block.end(), third.begin(), third.end());

    MemoryStream stream(block);
    RecordingMessageSink messages;
    ProgressLog log;
    EXPECT_EQ(ExtractSound(stream, path, 2, messages, &log), -1);
    // The 2 in this text is not the number of the chunk: the table of broken blocks below expects
    // the same text when the only chunk of a block fails.
    EXPECT_EQ(messages.messages, std::vector<std::string>{std::string("解压缩2失败")});
    // Position 0 belongs to the good chunk. The failing one reports none, and the end still comes.
    EXPECT_EQ(log.events, (std::vector<std::string>{"begin 3", "0", "end"}));
    // The file stays on disk after the failure and holds the first chunk alone. The third chunk is
    // valid, but it must not be written after a gap.
    EXPECT_TRUE(fixture::ReadBytes(path) == first);
}

TEST(SoundFailures, UncreatableSoundFileSaysFailed2)
{
    const fixture::TempDir dir;
    // The folder "missing" is never made, so creating the file in it fails although the sound
    // block itself is good.
    const std::string path = dir.path("missing/kesp.wav");
    MemoryStream stream(EncodeSoundBlock(MakeTrack(100, 1), 1));
    RecordingMessageSink messages;
    ProgressLog log;
    EXPECT_EQ(ExtractSound(stream, path, 1, messages, &log), -1);
    EXPECT_EQ(messages.messages, std::vector<std::string>{std::string("failed2")});
    EXPECT_TRUE(log.events.empty()); // no window
}

TEST(SoundCoding, ExtractSoundWritesTheTrackToTheFile)
{
    const fixture::TempDir dir;
    const std::string path = dir.path("kesp.wav");
    const std::vector<uint8_t> track = MakeTrack(23456, 5);
    // All three modes write to the same path, so from the second pass on the file already exists.
    // Its contents must be replaced; appending would make it twice as long and fail the
    // comparison.
    for (int32_t mode : {1, 2, 3}) {
        MemoryStream stream(EncodeSoundBlock(track, mode));
        RecordingMessageSink messages;
        EXPECT_EQ(ExtractSound(stream, path, mode, messages), 1);
        EXPECT_TRUE(fixture::ReadBytes(path) == track) << "mode " << mode;
    }
}

std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::vector<uint8_t> Int32(int32_t v)
{
    std::vector<uint8_t> out;
    AppendInt32(out, v);
    return out;
}

// Takes its own copy, so the caller's block stays whole. `n` must not exceed the size, or the
// unsigned subtraction wraps round to a huge length.
std::vector<uint8_t> WithoutLast(std::vector<uint8_t> bytes, std::size_t n)
{
    bytes.resize(bytes.size() - n);
    return bytes;
}

// Broken blocks: each is refused with −1 and a message, never a success.
TEST(SoundFailures, BrokenBlocksAreRefused)
{
    const std::vector<uint8_t> small = MakeTrack(300, 9);
    const std::vector<uint8_t> smallChunk = ZlibChunk(small);
    // Most cases break a single rule. A total of 301 stands before 300 bytes; a length of 17
    // exceeds the 16 bits in two code bytes. The stored block cut by 12000 keeps 13000 of its
    // 25000 track bytes, so it ends inside the second piece. The chunk of 100001 has all its bytes
    // present, so only the limit can refuse it.
    struct Case {
        const char* name;
        int32_t soundMode;
        // Some Huffman blocks look right until they are decoded. With kDeeper, 0xFF holds four
        // codes of 11, so a length of 8 passes the limit of eight per byte, yet the bits run out
        // after four bytes. 0xE0 starts with 111 and gives three good bytes before its first 0 bit
        // leads to node 600.
        std::vector<uint8_t> block;
        // Null where the refusal is reported as a fault; otherwise the exact text expected.
        const char* message;
    } cases[] = {
        {"stored: empty block", 1, {}, nullptr},
        {"stored: negative total", 1, Int32(-1), nullptr},
        {"stored: total beyond the block", 1, Concat({Int32(301), small}), nullptr},
        {"zlib: negative chunk count", 2, Int32(-3), nullptr},
        {"zlib: more chunks than the block can hold", 2, Concat({Int32(1000), smallChunk}), nullptr},
        {"zlib: second chunk missing", 2, Concat({Int32(2), smallChunk}), nullptr},
        {"zlib: chunk longer than 100000", 2, Concat({Int32(1), Int32(100001), std::vector<uint8_t>(100001)}), nullptr},
        {"zlib: negative chunk length", 2, Concat({Int32(1), Int32(-8), std::vector<uint8_t>(8)}), nullptr},
        {"zlib: chunk cut short", 2, WithoutLast(Concat({Int32(1), smallChunk}), 3), nullptr},
        {"stored: cut in a full piece", 1, WithoutLast(EncodeSoundBlock(MakeTrack(25000, 2), 1), 12000), nullptr},
        {"zlib: chunk inflating beyond 125000", 2, Concat({Int32(1), ZlibChunk(std::vector<uint8_t>(125001))}),
         "解压缩2失败"},
        {"huffman: tree cut short", 3, std::vector<uint8_t>(4000), nullptr},
        {"huffman: negative length", 3, HuffmanBlock(kTwoLeaves, -1, {0xA0}), nullptr},
        {"huffman: length beyond eight per code byte", 3, HuffmanBlock(kTwoLeaves, 17, {0xA0, 0xFF}), nullptr},
        {"huffman: code bits run out", 3, HuffmanBlock(kDeeper, 8, {0xFF}), nullptr},
        {"huffman: node above 510", 3, HuffmanBlock({{510, 511, 0x42}}, 4, {0x80}), nullptr},
        {"huffman: negative node", 3, HuffmanBlock({{510, 0x41, -1}}, 4, {0x80}), nullptr},
        {"huffman: bad node after some good output", 3, HuffmanBlock({{510, 0x41, 600}}, 4, {0xE0}), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProgressLog log;
        const Extraction e = Extract(c.block, c.soundMode, &log);
        EXPECT_EQ(e.result, -1);
        // Guards the front() below, which needs an element. A failure here leaves the whole test,
        // so the cases after it don't run.
        ASSERT_EQ(e.messages.messages.size(), 1);
        if (c.message)
            EXPECT_EQ(e.messages.messages.front(), std::string(c.message));
        else
            EXPECT_EQ(e.messages.faults.size(), 1u); // a fault with its offset and English text
        // A block may be refused before the progress window opens, so an empty log is accepted
        // too.
        if (!log.events.empty()) {
            EXPECT_EQ(log.events.back(), "end"); // a window that was opened is closed again
        }
    }
}

// ---- the private folder ----------------------------------------------------

// Points the temp folder at a fresh base for one test.
class TempFolderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Copied into a string before setenv runs, because the pointer from getenv may no longer
        // be valid once the environment changes.
        saved_ = std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "";
        setenv("XDG_RUNTIME_DIR", base_.dir().c_str(), 1);
    }
    // The environment belongs to the whole process, so without this the tests that run later would
    // still look for their temp folder under this test's base.
    void TearDown() override
    {
        if (saved_.empty())
            unsetenv("XDG_RUNTIME_DIR");
        else
            setenv("XDG_RUNTIME_DIR", saved_.c_str(), 1);
    }
    // Being a member, it lives until after TearDown, so the variable has stopped pointing at this
    // folder by the time the object is destroyed.
    fixture::TempDir base_;
    std::string saved_;
};

TEST_F(TempFolderTest, FolderIsPrivateAndFileKeepsItsName)
{
    const std::string folder = PrivateTempFolder();
    ASSERT_FALSE(folder.empty());
    // rfind with start 0 can match only at the very beginning, so this is a prefix check: the
    // folder must lie below the base set in SetUp.
    EXPECT_EQ(folder.rfind(base_.dir(), 0), 0u);
    struct stat st {};
    // lstat looks at the path itself, so a symbolic link to a folder would fail the S_ISDIR check
    // below.
    ASSERT_EQ(lstat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(SoundFilePath(), folder + "/kesp.wav");
    EXPECT_EQ(PrivateTempFolder(), folder); // the same for every section of a run

    // Done with the track: file and folder go, the user's folder stays.
    ASSERT_TRUE(fixture::WriteBytes(SoundFilePath(), {1, 2, 3}));
    RemoveSoundFile();
    EXPECT_NE(lstat(folder.c_str(), &st), 0);
    // Cutting at the last slash gives the parent folder, which is the user's and is shared by that
    // user's runs. Only the folder of this run may go.
    EXPECT_EQ(lstat(folder.substr(0, folder.rfind('/')).c_str(), &st), 0);
}

TEST_F(TempFolderTest, SymbolicLinkAtTheFileIsNotFollowed)
{
    const std::string path = SoundFilePath();
    const std::string target = base_.path("victim");
    const std::vector<uint8_t> keep = {'k', 'e', 'e', 'p', ' ', 'm', 'e'};
    ASSERT_TRUE(fixture::WriteBytes(target, keep));
    // The link can be made only because SoundFilePath has already created the folder. It now
    // stands exactly where the track would be written.
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    MemoryStream stream(EncodeSoundBlock(MakeTrack(100, 1), 1));
    RecordingMessageSink messages;
    EXPECT_EQ(ExtractSound(stream, path, 1, messages), -1);
    EXPECT_EQ(messages.messages, std::vector<std::string>{std::string("failed2")});
    // Opening through the link for writing would have emptied or overwritten the target, so
    // unchanged bytes show that the refusal came before any of that.
    EXPECT_EQ(fixture::ReadBytes(target), keep);
}

TEST_F(TempFolderTest, FolderOpenToOthersIsRefused)
{
    // Must match the name PrivateTempFolder gives the user's folder under the base, so that it
    // meets this one instead of making its own.
    const std::string user = base_.path("selfplay-" + std::to_string(getuid()));
    ASSERT_EQ(mkdir(user.c_str(), 0700), 0);
    // A separate step because mkdir's mode is reduced by the umask: asking it for 0777 under a
    // umask of 022 would give 0755.
    ASSERT_EQ(chmod(user.c_str(), 0777), 0);
    EXPECT_TRUE(PrivateTempFolder().empty());
    // Without a folder the path must not lead to a file elsewhere either, so opening it has to
    // fail.
    EXPECT_EQ(OpenForWritingNoFollow(SoundFilePath()), -1);
}

TEST_F(TempFolderTest, TwoPlayersGetTheirOwnFolders)
{
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    // The test has not asked for the path before this point. A child starts with a copy of the
    // parent's memory, so a folder chosen earlier would be known to both.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const std::string path = SoundFilePath();
        const ssize_t written = write(pipeEnds[1], path.data(), path.size());
        // _exit skips destructors and exit handlers, so the child neither cleans up the fixture it
        // shares with the parent nor carries on with the remaining tests. The status tells the
        // parent whether the whole path was sent.
        _exit(written == static_cast<ssize_t>(path.size()) ? 0 : 1);
    }
    // The parent must close its copy of the write end, or the read loop below would never see the
    // end of the data and would hang.
    close(pipeEnds[1]);
    std::string childPath;
    char buffer[512];
    // A read may return only part of the path, so the pieces are joined until 0 marks the end or a
    // negative result an error.
    for (ssize_t n; (n = read(pipeEnds[0], buffer, sizeof buffer)) > 0;)
        childPath.append(buffer, static_cast<std::size_t>(n));
    close(pipeEnds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Needed for the next check to mean anything: an empty answer from the child would also differ
    // from the parent's path.
    EXPECT_FALSE(childPath.empty());
    EXPECT_NE(childPath, SoundFilePath());
}

// A track is bounded by its section's pictures: within a few seconds past
// them it is kept whole, beyond that it is cut where they end, with a
// warning; and the room for the most it can be is asked for first.
TEST(SoundBound, TrackIsKeptNearItsPicturesAndCutWhereTheyEndBeyond)
{
    const std::vector<uint8_t> wav = fixture::MakeWav(8000, 1, 8000 * 4); // 4 s, 16 000 bytes a second
    struct Case {
        int64_t picturesMs;
        std::size_t expectedBytes;
    } cases[] = {
        {-1, wav.size()},   // no bound
        {4000, wav.size()}, // as long as its pictures
        {1000, wav.size()}, // 3 s past them: kept
        {0, wav.size()},    // 4 s past none: kept
    };
    for (int32_t mode : {1, 2, 3}) {
        for (const Case& c : cases) {
            SCOPED_TRACE("mode " + std::to_string(mode) + ", pictures " + std::to_string(c.picturesMs) + " ms");
            // No room callback is set in these cases, so extraction must work without one.
            TrackBound bound;
            bound.picturesMs = c.picturesMs;
            const Extraction e = Extract(EncodeSoundBlock(wav, mode), mode, nullptr, bound);
            EXPECT_EQ(e.result, 1);
            EXPECT_EQ(e.wav.size(), c.expectedBytes);
            EXPECT_TRUE(std::equal(e.wav.begin(), e.wav.end(), wav.begin()));
            EXPECT_TRUE(e.messages.faults.empty()) << fixture::Join(e.messages.messages);
        }
    }
    // 16 s of sound behind 2 s of pictures: cut at 2 s.
    const std::vector<uint8_t> longer = fixture::MakeWav(8000, 1, 8000 * 16);
    // The sound runs 14 s past the pictures, beyond what is kept. The cut keeps the 44-byte header
    // and 2 s of samples, 44 + 32000 = 32044 bytes, and still counts as success, with one fault as
    // the warning.
    TrackBound bound;
    bound.picturesMs = 2000;
    const Extraction cut = Extract(EncodeSoundBlock(longer, 2), 2, nullptr, bound);
    EXPECT_EQ(cut.result, 1);
    EXPECT_EQ(cut.wav.size(), 44u + 2 * 16000);
    ASSERT_EQ(cut.messages.faults.size(), 1u);
    EXPECT_NE(cut.messages.faults[0].english.find("cut where they end"), std::string::npos);

    // No room for the most the track can be: refused before a byte is written.
    int64_t asked = 0;
    // Captures `asked` by reference to bring the figure out, and refuses. The bound still has its
    // 2000 ms of pictures.
    bound.room = [&asked](int64_t bytes) {
        asked = bytes;
        return false;
    };
    const Extraction refused = Extract(EncodeSoundBlock(longer, 2), 2, nullptr, bound);
    EXPECT_EQ(refused.result, -1);
    EXPECT_TRUE(refused.wav.empty());
    // 2 s of pictures and 5 s past them make 7 s, or 112044 bytes. The request is for this upper
    // limit and not for the 32044 bytes the same track was cut to above.
    EXPECT_EQ(asked, 44 + 7 * 16000); // the pictures and the seconds past them that may be kept
}

} // namespace

// The room check the players give the extraction asks the file system of
// the track's own file.
TEST(SoundBound, RoomIsTheFileSystemsOwn)
{
    fixture::TempDir dir;
    FILE* track = std::fopen(dir.path("track.wav").c_str(), "wb");
    ASSERT_NE(track, nullptr);
    // Asks through the descriptor of the open file, so the answer concerns the file system that
    // holds it, whatever its path.
    EXPECT_TRUE(DescriptorHasRoom(fileno(track), 1));
    EXPECT_FALSE(DescriptorHasRoom(fileno(track), int64_t{1} << 62)); // four exbibytes
    std::fclose(track);
}
