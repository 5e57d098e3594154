// SPDX-License-Identifier: GPL-3.0-or-later
// The picture payload codec: word run-length expansion and its encoder, the
// capacity bound, zlib wrapping, the 16-bit BMP reader, JPEG, and how the
// decoder leaves the stream and the target on every failure.
#include "authoring/PictureEncoder.h"
#include "container/Messages.h"
#include "container/Stream.h"
#include "engine/Seek.h"
#include "media/PictureCodec.h"
#include "support/Fixtures.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>

namespace {

using Words = std::vector<uint16_t>;

// Splits words low byte first whatever the host's byte order, so 0x4D42 becomes 42 4D, the letters
// BM that open a bitmap file. The casts keep the low eight bits, so no masking is needed.
std::vector<uint8_t> bytesOf(const Words& words)
{
    std::vector<uint8_t> bytes;
    for (uint16_t w : words) {
        bytes.push_back(static_cast<uint8_t>(w));
        bytes.push_back(static_cast<uint8_t>(w >> 8));
    }
    return bytes;
}

// Expands through the decoder's own routine with a default room of 1048576 words, far above the
// longest result in ExpansionExamples (65536 words). The check is an EXPECT because the ASSERT
// macros need a function returning void; after a failure the caller still compares whatever out
// holds.
Words expand(const Words& words, int64_t capacity = 1 << 20)
{
    const std::vector<uint8_t> bytes = bytesOf(words);
    Words out;
    EXPECT_TRUE(ExpandWordRuns(bytes.data(), bytes.size(), out, capacity));
    return out;
}

Words repeat(std::size_t n, uint16_t value)
{
    // The parentheses pick the count-and-value constructor; braces would ask for a list of two
    // elements.
    return Words(n, value);
}

Words concat(std::initializer_list<Words> parts)
{
    Words all;
    for (const Words& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Packs a bitmap file image as a mode 1 payload. The image is read as 16-bit words in host order
// and written back low byte first, so the bytes keep their order on a little-endian host. The size
// has to be even, since a last single byte would be lost in the division by two.
std::vector<uint8_t> modeOnePayload(const std::vector<uint8_t>& fileImage)
{
    EXPECT_EQ(fileImage.size() % 2, 0u);
    const Words words = CompressWordRuns(reinterpret_cast<const uint16_t*>(fileImage.data()), fileImage.size() / 2);
    return bytesOf(words);
}

// Builds a payload for modes 2 and 3: four bytes of declared length, then the zlib stream. The
// declared length is the caller's to choose and is not checked against runData, which is how the
// tests make payloads whose length does not match their stream.
std::vector<uint8_t> zlibPayload(const std::vector<uint8_t>& runData, int32_t declaredLength)
{
    // On input packed is the room compress2 may use, on return the size it did use. The buffer is
    // therefore made for the worst case first and cut to 4 + packed afterwards.
    uLongf packed = compressBound(runData.size());
    std::vector<uint8_t> payload(4 + packed);
    storeInt32(payload.data(), declaredLength);
    EXPECT_EQ(compress2(payload.data() + 4, &packed, runData.data(), runData.size(), 6), Z_OK);
    payload.resize(4 + packed);
    return payload;
}

// A picture with flat areas (long runs), zeros, a gradient and noise.
Picture testPicture(int width, int height, uint32_t seed = 7)
{
    // The top quarter is white, the second quarter black on the left and a gradient on the right,
    // the lower half noise. The divisions round down, so a picture one row high is noise alone,
    // and one three rows high has no white row. The same size and seed give the same picture again
    // within a build.
    Picture image(width, height);
    std::mt19937 rng(seed);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            uint32_t c;
            if (y < height / 4)
                c = Rgb(255, 255, 255);
            else if (y < height / 2)
                c = x < width / 2 ? Rgb(0, 0, 0) : Rgb(x * 255 / width, y * 255 / height, 128);
            else
                c = Rgb(rng() & 0xFF, rng() & 0xFF, rng() & 0xFF);
            image.setPixel(x, y, c);
        }
    }
    return image;
}

// What a 5-6-5 picture shows: each channel cut to its bits and widened again
// by bit replication.
Picture quantised565(const Picture& picture)
{
    Picture out = picture;
    for (int y = 0; y < out.height(); ++y) {
        for (int x = 0; x < out.width(); ++x) {
            const uint32_t c = out.pixel(x, y);
            // A channel value of 200 is cut to 25 in five bits and widened to 25 << 3 | 25 >> 2 =
            // 206; in green's six bits it is cut to 50 and becomes 50 << 2 | 50 >> 4 = 203.
            // Expected pictures must pass through here, because the 16-bit form cannot give 200
            // back.
            const int r5 = RedOf(c) >> 3, g6 = GreenOf(c) >> 2, b5 = BlueOf(c) >> 3;
            out.setPixel(x, y, Rgb(r5 << 3 | r5 >> 2, g6 << 2 | g6 >> 4, b5 << 3 | b5 >> 2));
        }
    }
    return out;
}

// A plain 24-bit BMP file image of a picture, rows bottom-up.
std::vector<uint8_t> bmp24Of(const Picture& picture)
{
    const int w = picture.width();
    const int h = picture.height();
    // Bitmap rows are padded to a multiple of four bytes: 5 pixels take 15 bytes and a stride of
    // 16. The vector starts zeroed, which also covers the padding and the header fields not set
    // below, among them compression 0 for plain pixels.
    const int stride = (w * 3 + 3) / 4 * 4;
    std::vector<uint8_t> bmp(54 + static_cast<std::size_t>(stride) * h, 0);
    bmp[0] = 'B';
    bmp[1] = 'M';
    storeInt32(bmp.data() + 2, static_cast<int32_t>(bmp.size()));
    storeInt32(bmp.data() + 10, 54);
    storeInt32(bmp.data() + 14, 40);
    storeInt32(bmp.data() + 18, w);
    storeInt32(bmp.data() + 22, h);
    bmp[26] = 1;
    bmp[28] = 24;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Row y = 0 is the top of the picture and goes last in the file. The pixel bytes start
            // at 54, behind the 14-byte file header and the 40-byte info header, and are stored
            // blue, green, red.
            uint8_t* p = bmp.data() + 54 + static_cast<std::size_t>(stride) * (h - 1 - y) + 3 * x;
            const uint32_t c = picture.pixel(x, y);
            p[0] = static_cast<uint8_t>(BlueOf(c));
            p[1] = static_cast<uint8_t>(GreenOf(c));
            p[2] = static_cast<uint8_t>(RedOf(c));
        }
    return bmp;
}

// The target's content before a decode. Its colour cannot come out of a 5-6-5 picture, whose red
// values go 0, 8, 16 and so on, so a target still equal to this was not replaced by one.
Picture sentinel()
{
    Picture image(3, 2);
    image.fill(Rgb(1, 2, 3));
    return image;
}

// The outcome of one decode. The target starts as the sentinel, so a test can tell an untouched
// target from a decoded one, and endPos tells how far the stream was consumed.
struct DecodeResult {
    bool ok = false;
    Picture target = sentinel();
    RecordingMessageSink messages;
    int64_t endPos = 0;
};

// Decodes with a fresh decoder and stream, so nothing carries over between calls. A negative
// declaredLength stands for the payload's real size; a test of a negative length therefore has to
// call the decoder itself, as NegativeAndCutShortPayloads does.
DecodeResult decodeOne(const std::vector<uint8_t>& payload, int32_t mode, int32_t width, int32_t height,
                       int32_t declaredLength = -1)
{
    DecodeResult r;
    MemoryStream stream(payload);
    PictureDecoder decoder;
    const int32_t length = declaredLength >= 0 ? declaredLength : static_cast<int32_t>(payload.size());
    r.ok = decoder.decode(stream, length, mode, width, height, r.target, r.messages);
    r.endPos = stream.pos();
    return r;
}

// ---------------------------------------------------------------------------

TEST(WordRuns, ExpansionExamples)
{
    struct Case {
        const char* name;
        Words input;
        Words expected;
    };
    // A run is written 0, 0, n, v with n not zero and stands for n copies of v; other words are
    // copied. The first word is copied without being looked at as a run, and a run needs four
    // words left. In 0x4D42, 0, 0, 0, 5, 7 the second word sees count 0 and is copied, then the
    // third word opens the run 0, 0, 5, 7, which gives five sevens.
    const std::vector<Case> cases = {
        {"run of three", {0x4D42, 0, 0, 3, 0x1234, 1}, {0x4D42, 0x1234, 0x1234, 0x1234, 1}},
        {"no run at the first word", {0, 0, 2, 7, 9}, {0, 0, 2, 7, 9}},
        {"empty", {}, {}},
        {"one word", {0}, {0}},
        {"four words copied", {1, 0, 0, 5}, {1, 0, 0, 5}},
        {"four words copied, zero start", {0, 0, 5, 7}, {0, 0, 5, 7}},
        {"run on the last four words", {1, 0, 0, 5, 7}, {1, 7, 7, 7, 7, 7}},
        {"three zeros open the run at the second",
         {0x4D42, 0, 0, 0, 5, 7, 1, 2, 3},
         concat({{0x4D42, 0}, repeat(5, 7), {1, 2, 3}})},
        {"four zeros open the run at the third",
         {0x4D42, 0, 0, 0, 0, 9, 4, 1, 2, 3},
         concat({{0x4D42, 0, 0}, repeat(9, 4), {1, 2, 3}})},
        {"zero count is no run", {5, 0, 0, 0, 0, 0, 3}, {5, 0, 0, 0, 0, 0, 3}},
        {"a zero count word may open the next run", {5, 0, 0, 0, 8, 9}, concat({{5, 0}, repeat(8, 9)})},
        {"no run in the last three words", {1, 2, 0, 0, 7}, {1, 2, 0, 0, 7}},
        {"count is unsigned", {1, 0, 0, 0xFFFF, 3}, concat({{1}, repeat(65535, 3)})},
        {"run of zeros", {9, 0, 0, 4, 0, 9}, {9, 0, 0, 0, 0, 9}},
        {"back-to-back runs", {9, 0, 0, 2, 5, 0, 0, 3, 6, 8}, {9, 5, 5, 6, 6, 6, 8}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(expand(c.input), c.expected) << c.name;
}

// Eleven bytes hold five whole words, and the single 0xAB behind them must neither fail the
// expansion nor turn up in the result.
TEST(WordRuns, TrailingOddByteIsIgnored)
{
    std::vector<uint8_t> bytes = bytesOf({1, 0, 0, 2, 9});
    bytes.push_back(0xAB);
    Words out;
    ASSERT_TRUE(ExpandWordRuns(bytes.data(), bytes.size(), out, 100));
    EXPECT_EQ(out, (Words{1, 9, 9}));
}

// The capacity counts expanded words, not input words: 1, 0, 0, 9, 4 is five words long but needs
// 1 + 9 = 10. Empty input fits a capacity of 0, while a single word fits neither 0 nor a negative
// one.
TEST(WordRuns, CapacityIsExact)
{
    struct Case {
        Words input;
        int64_t capacity;
        bool fits;
    };
    const std::vector<Case> cases = {
        {{1, 0, 0, 9, 4}, 10, true}, // 10 words
        {{1, 0, 0, 9, 4}, 9, false}, // the run overflows
        {{1, 2, 3}, 3, true},        // literal tail
        {{1, 2, 3}, 2, false},
        {{1, 2, 3, 4, 5, 6}, 5, false}, // literal inside the loop
        {{7}, 0, false},
        {{}, 0, true},
        {{7}, -5, false},
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t> bytes = bytesOf(c.input);
        Words out;
        EXPECT_EQ(ExpandWordRuns(bytes.data(), bytes.size(), out, c.capacity), c.fits)
            << c.input.size() << " words, capacity " << c.capacity;
    }
}

// The encoder must give back exactly what it was given, for every input; a
// small alphabet with zeros makes every ambiguous pattern appear.
TEST(WordRuns, EncoderRoundTripsEverySmallSequence)
{
    // Zero builds run markers, while 1 and 5 can serve as a count or as a value. Three symbols
    // keep the search small: length 9 has 3^9 = 19683 sequences.
    const uint16_t alphabet[] = {0, 1, 5};
    for (std::size_t length = 0; length <= 9; ++length) {
        std::size_t combinations = 1;
        for (std::size_t i = 0; i < length; ++i)
            combinations *= 3;
        for (std::size_t k = 0; k < combinations; ++k) {
            Words words(length);
            // The digits of k in base 3, lowest first, pick the words. For length 2 and k = 5 the
            // digits are 2 and 1, giving the words 5, 1; counting k through 3^length thus reaches
            // each sequence once.
            std::size_t code = k;
            for (std::size_t i = 0; i < length; ++i, code /= 3)
                words[i] = alphabet[code % 3];
            const Words packed = CompressWordRuns(words.data(), words.size());
            // The room is exactly the original length, so an encoding that expands to more words
            // fails even if its beginning is right.
            ASSERT_EQ(expand(packed, static_cast<int64_t>(words.size())), words);
        }
    }
}

TEST(WordRuns, EncoderRoundTripsRandomAndAdversarialSequences)
{
    // The lengths sit around 65535, the largest count one run can carry. The decoder copies the
    // first word outside a run, so 65536 equal words can be one literal and one full run, while
    // longer stretches need further runs or literals. Two of the inputs end in separate zeros,
    // where a run marker could be mistaken.
    std::vector<Words> inputs = {
        repeat(65535, 0),
        repeat(65536, 0),
        concat({{3}, repeat(65535 * 2 + 3, 7), {0, 0}}),
        concat({{0}, repeat(65536 + 1, 0), {1}}),
        concat({repeat(200000, 0x1234), {0, 0, 0}}),
    };
    // Literal zeros followed by a nonzero word, again and again: the pattern a
    // naive encoder lets the decoder misread as runs.
    Words traps;
    // With i = 10 the words are 0, 0, 4, 10. Copied unchanged into the packed data, they would
    // expand to four tens instead of themselves.
    for (int i = 0; i < 1000; ++i)
        traps.insert(traps.end(), {0, 0, static_cast<uint16_t>(i % 7 + 1), static_cast<uint16_t>(i)});
    inputs.push_back(traps);
    // The fixed seed makes a failing sequence come back on the next run of the test.
    std::mt19937 rng(12345);
    for (int n = 0; n < 300; ++n) {
        Words w;
        const std::size_t runs = rng() % 40;
        for (std::size_t r = 0; r < runs; ++r) {
            // One kind in four is zero, one draws from 0, 1 and 2, and the other two draw from the
            // full 16 bits. Zeros and small counts are thus far more frequent than in plain random
            // words, which is what run markers are made of.
            const uint32_t kind = rng() % 4;
            const uint16_t value = kind == 0 ? 0 : static_cast<uint16_t>(rng() % (kind == 1 ? 3 : 65536));
            // About one stretch in eight may reach 69999 words, past what one run can count; the
            // others are 1 to 6 words long, around the length at which a four-word run starts to
            // pay off. A long draw may also be 0 and add nothing.
            const std::size_t length = rng() % 8 == 0 ? rng() % 70000 : rng() % 6 + 1;
            w.insert(w.end(), length, value);
        }
        inputs.push_back(std::move(w));
    }
    for (const Words& words : inputs) {
        const Words packed = CompressWordRuns(words.data(), words.size());
        const std::vector<uint8_t> bytes = bytesOf(packed);
        Words out;
        const auto size = static_cast<int64_t>(words.size());
        ASSERT_TRUE(ExpandWordRuns(bytes.data(), bytes.size(), out, size));
        ASSERT_EQ(out, words);
        // Refusing size - 1 shows that the bound is exact and not merely large enough. Empty input
        // is left out because it needs no room that could be made smaller.
        if (size > 0) { // and it needs every word of that capacity
            ASSERT_FALSE(ExpandWordRuns(bytes.data(), bytes.size(), out, size - 1));
        }
    }
}

// A 16-bit row takes two bytes a pixel, rounded up to four: 3 pixels are 6 bytes and take 8. The
// capacity is the rows plus 5120 bytes, counted in words: (1600 * 600 + 5120) / 2 = 482560 for 800
// x 600.
TEST(Capacity, RowBytesAndCapacityWords)
{
    EXPECT_EQ(RowBytes16(800), 1600);
    EXPECT_EQ(CapacityWords(800, 600), 482560);
    EXPECT_EQ(RowBytes16(1), 4);
    EXPECT_EQ(RowBytes16(2), 4);
    EXPECT_EQ(RowBytes16(3), 8);
    EXPECT_EQ(CapacityWords(1, 1), (4 + 5120) / 2);
    // Sizes from a broken file: no overflow, nothing fits a negative capacity.
    EXPECT_GT(CapacityWords(0x7FFFFFFF, 0x7FFFFFFF), 0);
    // The 5120 spare bytes are 2560 words, so a negative width must not add anything to them.
    EXPECT_LE(CapacityWords(-100, 10), 2560);
}

TEST(Capacity, FullPictureAt800x600Fits)
{
    const Picture picture = testPicture(800, 600);
    const std::vector<uint8_t> bmp = MakeBmp16(picture);
    // 66 bytes stand before the pixels: 14 of file header, 40 of info header and 12 for three
    // colour masks. The pixels take 1600 * 600 = 960000.
    EXPECT_EQ(bmp.size(), 960066u);
    const DecodeResult r = decodeOne(modeOnePayload(bmp), 1, 800, 600);
    ASSERT_TRUE(r.ok) << fixture::Join(r.messages.messages, "; ");
    EXPECT_EQ(r.target, quantised565(picture));
}

// For 7 x 5 the rows take 16 * 5 = 80 bytes, so the capacity is (80 + 5120) / 2 = 2600 words,
// while the bitmap itself has just 146 bytes. It is padded up to exactly 2600 words, which must
// load, and then by one word more, which must not.
TEST(Capacity, ExactlyCapacityLoadsOneWordMoreFails)
{
    const int width = 7, height = 5;
    const Picture picture = testPicture(width, height);
    std::vector<uint8_t> bmp = MakeBmp16(picture);
    const auto capacity = static_cast<std::size_t>(CapacityWords(width, height));
    ASSERT_GT(capacity * 2, bmp.size());
    bmp.resize(capacity * 2, 0); // bytes behind the pixel rows are ignored by the reader

    const DecodeResult exact = decodeOne(modeOnePayload(bmp), 1, width, height);
    ASSERT_TRUE(exact.ok) << fixture::Join(exact.messages.messages, "; ");
    EXPECT_EQ(exact.target, quantised565(picture));

    bmp.resize(bmp.size() + 2, 0);
    for (int mode : {1, 2, 3}) {
        const std::vector<uint8_t> runs = modeOnePayload(bmp);
        // The zlib layer is intact and declares its true length, so modes 2 and 3 have to fail in
        // the run expansion, with the same message as mode 1.
        const std::vector<uint8_t> payload = mode == 1 ? runs : zlibPayload(runs, static_cast<int32_t>(runs.size()));
        const DecodeResult over = decodeOne(payload, mode, width, height);
        EXPECT_FALSE(over.ok);
        EXPECT_EQ(over.messages.messages, std::vector<std::string>{"解压缩1出错"}) << "mode " << mode;
        EXPECT_EQ(over.target, sentinel());
        // The stream stands behind the payload after a failure too; the next record would
        // otherwise be read from the middle of this one.
        EXPECT_EQ(over.endPos, static_cast<int64_t>(payload.size()));
    }
}

TEST(Codec, LosslessRoundTripIsExactAfter565)
{
    // The sizes cover rows with and without padding: 1 pixel takes 2 bytes padded to 4 and 37
    // pixels take 74 padded to 76, while 2 and 64 pixels fill their rows exactly.
    for (const Point size : {Point{1, 1}, Point{2, 3}, Point{37, 23}, Point{64, 16}}) {
        const Picture picture = testPicture(size.x, size.y, static_cast<uint32_t>(size.x));
        for (int mode : {1, 2, 3}) {
            const std::vector<uint8_t> payload = EncodePicture(picture, mode);
            const DecodeResult r = decodeOne(payload, mode, size.x, size.y);
            ASSERT_TRUE(r.ok) << "mode " << mode << ": " << fixture::Join(r.messages.messages, "; ");
            EXPECT_FALSE(r.target.isNull());
            EXPECT_EQ(r.target, quantised565(picture)) << "mode " << mode << " at " << size.x << "x" << size.y;
            EXPECT_EQ(r.endPos, static_cast<int64_t>(payload.size()));
        }
    }
}

// A picture of few colours goes through a palette of the fewest bits that
// number them and shows exactly what its 16-bit form shows; at more than 256
// colours it stays 16-bit. The colours are spread over all of 5-6-5 (bit
// replication of every channel's low bits), and odd widths pad their rows.
TEST(Codec, IndexedPicturesShowWhatTheSixteenBitFormShows)
{
    struct Case {
        int colours;
        int width;
        int height;
        int bits; // 0: no palette (16 bits)
    };
    // The colour counts stand at the limits of the palette sizes: 2 still fits one bit, 3 already
    // takes four, 17 takes eight and 257 takes none. Each picture has at least as many pixels as
    // colours, so that the whole palette is used.
    const Case cases[] = {{1, 5, 3, 1},   {2, 1, 9, 1},    {2, 33, 7, 1},    {3, 7, 4, 4},    {16, 9, 9, 4},
                          {17, 31, 5, 8}, {256, 64, 8, 8}, {256, 3, 100, 8}, {257, 64, 9, 0}, {1000, 40, 30, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.colours) + " colours at " + std::to_string(c.width) + "x" +
                     std::to_string(c.height));
        Picture picture(c.width, c.height);
        uint32_t seed = 12345;
        std::vector<uint32_t> palette;
        // Red's upper five bits are k * 37 % 32, which runs through 32 different values before it
        // repeats, and green's six bits count those rounds. Colours 1 and 33 share red 5 but have
        // green 0 and 1. The pair stays distinct up to 2048 colours, so the 1000 used here do not
        // merge when the low bits are cut.
        for (int k = 0; k < c.colours; ++k) {
            // Unsigned arithmetic wraps at 32 bits by definition, so the noise is the same on
            // every platform.
            seed = seed * 1103515245u + 12345u;
            // Distinct in 5-6-5: the index in the upper bits, noise below them.
            const uint32_t r = (k * 37 % 32) << 3 | (seed >> 8 & 7), g = (k / 32 % 64) << 2 | (seed >> 12 & 3),
                           b = (k * 11 % 32) << 3 | (seed >> 16 & 7);
            palette.push_back(Rgb(static_cast<int>(r), static_cast<int>(g), static_cast<int>(b)));
        }
        // Walks the palette in order and starts over at its end, so each colour appears once the
        // first c.colours pixels are set.
        for (int i = 0; i < c.width * c.height; ++i)
            picture.setPixel(i % c.width, i / c.width, palette[static_cast<std::size_t>(i % c.colours)]);
        const std::vector<uint8_t> bmp = MakeBmpIndexed(picture);
        if (c.bits == 0) {
            EXPECT_TRUE(bmp.empty());
        } else {
            // Fatal, because the next line reads byte 28, the low byte of the bits-per-pixel
            // field, which an empty image does not have.
            ASSERT_FALSE(bmp.empty());
            EXPECT_EQ(bmp[28], c.bits);
        }
        for (int mode : {1, 2}) {
            const std::vector<uint8_t> payload = EncodePictureIndexed(picture, mode, 12);
            const DecodeResult r = decodeOne(payload, mode, c.width, c.height);
            ASSERT_TRUE(r.ok) << "mode " << mode << ": " << fixture::Join(r.messages.messages, "; ");
            // The expectation is the same with and without a palette, so palette entries must show
            // the widened 5-6-5 colours and not the original ones with their noise bits.
            EXPECT_EQ(r.target, quantised565(picture)) << "mode " << mode;
            EXPECT_EQ(r.endPos, static_cast<int64_t>(payload.size()));
        }
    }
}

// Guards the bit replication at its upper end: 31 << 3 is 248, and adding 31 >> 2 = 7 gives 255. A
// plain shift would turn white into light grey.
TEST(Codec, WhiteStaysWhite)
{
    Picture white(5, 4);
    white.fill(Rgb(255, 255, 255));
    // The two calls make two temporaries, and both live until the full expression ends, so the
    // pointer stays valid during the load. The size of one fits the data of the other because both
    // come from the same picture.
    const Picture loaded = LoadBmpImage(MakeBmp16(white).data(), MakeBmp16(white).size());
    ASSERT_FALSE(loaded.isNull());
    EXPECT_EQ(loaded.pixel(0, 0), Rgb(255, 255, 255));
    EXPECT_EQ(loaded.pixel(4, 3), Rgb(255, 255, 255));
}

// The width and height handed to the decoder do not decide the result's size. A 6 x 4 bitmap
// decoded for a 100 x 100 area yields 6 x 4, so callers must take the size from the target.
TEST(Codec, BitmapTakesItsOwnSize)
{
    const Picture picture = testPicture(6, 4);
    const DecodeResult r = decodeOne(EncodePicture(picture, 2), 2, 100, 100);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.target.width(), 6);
    EXPECT_EQ(r.target.height(), 4);
}

// Reads a 16-bit BMP in its other legal shapes: rows top-down, 5-5-5 masks,
// plain (no masks) 16-bit pixels; and a 24-bit BMP through the general reader.
TEST(Codec, BmpVariants)
{
    const Picture picture = testPicture(5, 3);
    const std::vector<uint8_t> bottomUp = MakeBmp16(picture);
    const Picture expected = quantised565(picture);

    // A negative height at offset 22 marks rows stored top-down. The rows are copied in reverse
    // order to match, row 0 from the old row 2, each 12 bytes long with its padding.
    std::vector<uint8_t> topDown = bottomUp;
    storeInt32(topDown.data() + 22, -3);
    const int64_t stride = RowBytes16(5);
    for (int y = 0; y < 3; ++y)
        std::memcpy(topDown.data() + 66 + stride * y, bottomUp.data() + 66 + stride * (2 - y), stride);
    EXPECT_EQ(LoadBmpImage(topDown.data(), topDown.size()), expected);

    // 5-5-5 masks: the same pixels re-coded with one green bit fewer.
    std::vector<uint8_t> rgb555 = bottomUp;
    // The masks for red, green and blue follow the info header at 54, 58 and 62. Green loses its
    // lowest bit, and red moves down from bit 11 to bit 10.
    storeInt32(rgb555.data() + 54, 0x7C00);
    storeInt32(rgb555.data() + 58, 0x03E0);
    storeInt32(rgb555.data() + 62, 0x001F);
    Picture expected555(5, 3);
    for (int y = 0; y < 3; ++y) {
        for (int x = 0; x < 5; ++x) {
            uint8_t* p = rgb555.data() + 66 + stride * (2 - y) + 2 * x;
            const uint32_t c = picture.pixel(x, y);
            // Starts from the original picture, not from its 5-6-5 form. Only green ends up
            // different between the two: 200 gives 25 and shows as 206 here, against 203 with six
            // bits.
            const int r = RedOf(c) >> 3, g = GreenOf(c) >> 3, b = BlueOf(c) >> 3;
            const auto px = static_cast<uint16_t>(r << 10 | g << 5 | b);
            p[0] = static_cast<uint8_t>(px);
            p[1] = static_cast<uint8_t>(px >> 8);
            expected555.setPixel(x, y, Rgb(r << 3 | r >> 2, g << 3 | g >> 2, b << 3 | b >> 2));
        }
    }
    EXPECT_EQ(LoadBmpImage(rgb555.data(), rgb555.size()), expected555);
    // Offset 30 is the compression field. The twelve mask bytes stay in the file between header
    // and pixels, so the reader has to find the pixels through the offset in the file header.
    std::vector<uint8_t> plain555 = rgb555;
    storeInt32(plain555.data() + 30, 0); // no bit fields: 5-5-5 by default
    EXPECT_EQ(LoadBmpImage(plain555.data(), plain555.size()), expected555);

    const std::vector<uint8_t> bmp24 = bmp24Of(picture);
    const Picture loaded24 = LoadBmpImage(bmp24.data(), bmp24.size());
    EXPECT_FALSE(loaded24.isNull());
    // Compared with the picture itself, since 24 bits lose nothing.
    EXPECT_EQ(loaded24, picture);
}

TEST(Codec, BrokenBmpIsRejected)
{
    // The good file has 66 + 3 * 12 = 102 bytes. Cutting off 8 leaves 28 of the 36 pixel bytes, so
    // the pixel data ends inside a row.
    const std::vector<uint8_t> good = MakeBmp16(testPicture(5, 3));
    // Works on a fresh copy per call, so each case carries its own damage and no other.
    const auto patched = [&](std::size_t at, int32_t value) {
        std::vector<uint8_t> b = good;
        storeInt32(b.data() + at, value);
        return b;
    };
    const std::vector<std::pair<const char*, std::vector<uint8_t>>> cases = {
        {"one row short", std::vector<uint8_t>(good.begin(), good.end() - 8)},
        {"pixel offset outside", patched(10, 0x7FFFFFF0)},
        {"huge width", patched(18, 0x7FFFFFFF)},
        {"huge height", patched(22, 0x7FFFFFFF)},
        {"lowest height", patched(22, INT32_MIN)},
        {"huge width and height",
         [&] {
             // A row of 0x7FFFFFFF pixels takes 2^32 bytes, and 0x7FFFFFFF rows of them come to
             // just under 2^63. A size computed in 32 bits would wrap and could pass for a small
             // one. The negative height takes the top-down path as well.
             std::vector<uint8_t> b = patched(18, 0x7FFFFFFF);
             storeInt32(b.data() + 22, -0x7FFFFFFF);
             return b;
         }()},
        {"zero width", patched(18, 0)},
        {"scattered mask", patched(54, 0xF00F)},
        {"no BMP", std::vector<uint8_t>(70, 'x')},
        {"header only", std::vector<uint8_t>(good.begin(), good.begin() + 20)},
    };
    for (const auto& [name, bytes] : cases)
        EXPECT_TRUE(LoadBmpImage(bytes.data(), bytes.size()).isNull()) << name;
}

// JPEG is lossy, so the picture is a smooth gradient without hard edges and the test bounds the
// worst channel difference instead of asking for equality. The factors keep each channel within 0
// to 255: x * 4 ends at 252 and y * 5 at 235.
TEST(Codec, JpegRoundTripIsClose)
{
    Picture picture(64, 48);
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x)
            picture.setPixel(x, y, Rgb(x * 4, y * 5, 255 - x * 2));
    const std::vector<uint8_t> jpeg = EncodeJpeg(picture, 95);
    const DecodeResult r = decodeOne(jpeg, 0, 64, 48);
    ASSERT_TRUE(r.ok) << fixture::Join(r.messages.messages, "; ");
    ASSERT_EQ(r.target.width(), picture.width());
    ASSERT_EQ(r.target.height(), picture.height());
    int worst = 0;
    for (int y = 0; y < 48; ++y) {
        for (int x = 0; x < 64; ++x) {
            const uint32_t a = picture.pixel(x, y), b = r.target.pixel(x, y);
            worst = std::max({worst, std::abs(RedOf(a) - RedOf(b)), std::abs(GreenOf(a) - GreenOf(b)),
                              std::abs(BlueOf(a) - BlueOf(b))});
            // A JPEG carries no transparency, so the decoder has to set alpha to opaque itself.
            ASSERT_EQ(AlphaOf(b), 255);
        }
    }
    EXPECT_LE(worst, 12);
}

TEST(Codec, JpegDeclaringMorePixelsThanItsBytesHoldIsRefused)
{
    Picture picture(16, 16);
    picture.fill(Rgb(200, 10, 10));
    std::vector<uint8_t> jpeg = EncodeJpeg(picture);
    // Frame header: FF C0, length, precision, height, width (big-endian).
    std::size_t sof = 0;
    // The bound i + 9 keeps the bytes changed below, up to sof + 8, inside the file. Zero can mean
    // not found, because a JPEG starts with its FF D8 marker and the frame header comes later.
    for (std::size_t i = 0; i + 9 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
            sof = i;
            break;
        }
    }
    ASSERT_NE(sof, 0u);
    // Height sits five bytes behind the marker and width seven. Both become 0x7FF0 = 32752, which
    // the format allows but which would mean more than a billion pixels from the few bytes of a 16
    // x 16 picture.
    for (std::size_t at : {sof + 5, sof + 7}) {
        jpeg[at] = 0x7F;
        jpeg[at + 1] = 0xF0;
    }
    std::string reason;
    EXPECT_TRUE(DecodeJpeg(jpeg.data(), jpeg.size(), &reason).isNull());
    EXPECT_FALSE(reason.empty());
}

TEST(Codec, NegativeAndCutShortPayloads)
{
    const std::vector<uint8_t> payload = EncodePicture(testPicture(8, 8), 1);

    // Length beyond the stream: reported, nothing decoded, stream at the end.
    const DecodeResult cut = decodeOne(payload, 1, 8, 8, static_cast<int32_t>(payload.size() + 100000));
    EXPECT_FALSE(cut.ok);
    ASSERT_EQ(cut.messages.faults.size(), 1u);
    EXPECT_EQ(cut.target, sentinel());
    EXPECT_EQ(cut.endPos, static_cast<int64_t>(payload.size()));

    // The largest length an int32_t can hold ends like the smaller overrun above: a failure, with
    // the stream at its end.
    const DecodeResult huge = decodeOne(payload, 2, 8, 8, 0x7FFFFFFF);
    EXPECT_FALSE(huge.ok);
    EXPECT_EQ(huge.endPos, static_cast<int64_t>(payload.size()));

    // Called directly, because decodeOne reads a negative length as the payload's size. There is
    // nothing to skip by, so here the stream must stay where it was, unlike after other failures.
    DecodeResult negative;
    MemoryStream stream(payload);
    PictureDecoder decoder;
    EXPECT_FALSE(decoder.decode(stream, -5, 1, 8, 8, negative.target, negative.messages));
    EXPECT_EQ(negative.messages.faults.size(), 1u);
    EXPECT_EQ(stream.pos(), 0);
    EXPECT_EQ(negative.target, sentinel());
}

// Each broken payload stands first in a stream with a good one behind it: the
// broken one is reported with its message, leaves the target alone and the
// stream right behind it, and the next one still decodes.
TEST(Codec, BrokenPayloadLeavesStreamBehindIt)
{
    const int width = 9, height = 6;
    const Picture picture = testPicture(width, height);
    const std::vector<uint8_t> runs = EncodePicture(picture, 1);
    const auto u = static_cast<int32_t>(runs.size());
    std::vector<uint8_t> badZlib = EncodePicture(picture, 2);
    badZlib[4] ^= 0xFF; // the zlib header no longer checks
    std::vector<uint8_t> badAdler = EncodePicture(picture, 2);
    // The last byte belongs to the Adler-32 checksum. The deflated data before it is intact, so
    // the damage shows only if the stream is checked to its very end.
    badAdler.back() ^= 0x01;
    // A hundred words of 0x1111 contain no zeros and expand without complaint, so the failure
    // falls to the bitmap reader, which finds no BM at the start.
    std::vector<uint8_t> bmpNoBmp = modeOnePayload(std::vector<uint8_t>(200, 0x11));
    // Run data longer than any 9 x 6 picture can take is never inflated into
    // memory, but the faults keep the order of inflating first.
    const std::vector<uint8_t> tooMuchRunData(30000, 0x11);
    // The room for 9 x 6 is (20 * 6 + 5120) / 2 = 2620 words, or 5240 bytes, far below the 30000
    // declared here. The flipped byte in the middle then breaks the stream itself, so two faults
    // compete and the zlib one has to be reported.
    std::vector<uint8_t> tooMuchBroken = zlibPayload(tooMuchRunData, 30000);
    tooMuchBroken[tooMuchBroken.size() / 2] ^= 0xFF;

    struct Case {
        const char* name;
        int32_t mode;
        std::vector<uint8_t> broken;
        std::string message;
    };
    // The message tells which step failed first: inflating, expanding runs, or reading the bitmap.
    // A stream may be one byte longer than declared, so the long case declares u - 2. A stream
    // that does not match its declared length gets the zlib message even when the length is also
    // beyond the capacity.
    const std::vector<Case> cases = {
        {"bad zlib header", 2, badZlib, "高度无损解压缩出错"},
        {"bad zlib checksum, mode 3", 3, badAdler, "高度无损解压缩出错"},
        {"garbage instead of zlib", 2, {0x10, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7}, "高度无损解压缩出错"},
        {"negative u", 2, zlibPayload(runs, -1), "高度无损解压缩出错"},
        {"u beyond what zlib can give", 3, zlibPayload(runs, 0x7FFFFFFF), "高度无损解压缩出错"},
        {"stream shorter than u", 2, zlibPayload(runs, u + 2), "高度无损解压缩出错"},
        {"stream longer than u + 1", 2, zlibPayload(runs, u - 2), "高度无损解压缩出错"},
        {"no room for u", 2, {1, 2}, "高度无损解压缩出错"},
        {"run beyond capacity", 1, bytesOf({0x4D42, 0, 0, 0xFFFF, 1, 2}), "解压缩1出错"},
        {"run beyond capacity, zlib", 3, zlibPayload(bytesOf({0x4D42, 0, 0, 0xFFFF, 1, 2}), 12), "解压缩1出错"},
        {"u beyond capacity, stream inflates", 2, zlibPayload(tooMuchRunData, 30000), "解压缩1出错"},
        {"u beyond capacity, stream broken", 3, tooMuchBroken, "高度无损解压缩出错"},
        {"u beyond capacity, stream shorter than u", 2, zlibPayload(tooMuchRunData, 30002), "高度无损解压缩出错"},
        {"u beyond capacity, stream longer than u + 1", 2, zlibPayload(tooMuchRunData, 29990), "高度无损解压缩出错"},
        {"expanded data is no BMP", 1, bmpNoBmp, "位图数据出错"},
        {"garbage JPEG", 0, std::vector<uint8_t>(300, 0x5A), "JPEG图像解码出错"},
        {"empty JPEG", 0, {}, "JPEG图像解码出错"},
        {"unknown mode", 4, runs, "未知的图像压缩方式"},
    };
    for (const Case& c : cases) {
        // The payload behind the broken one uses the same mode, so the same decoding path has to
        // recover. Mode 4 cannot be encoded, so a mode 1 payload fills the place; it is not
        // decoded, and the loop moves on after checking the position.
        const std::vector<uint8_t> good = EncodePicture(picture, c.mode >= 0 && c.mode <= 3 ? c.mode : 1);
        std::vector<uint8_t> stream = c.broken;
        stream.insert(stream.end(), good.begin(), good.end());
        MemoryStream source(stream);
        PictureDecoder decoder;
        RecordingMessageSink messages;
        Picture target = sentinel();
        EXPECT_FALSE(
            decoder.decode(source, static_cast<int32_t>(c.broken.size()), c.mode, width, height, target, messages))
            << c.name;
        EXPECT_EQ(messages.messages, std::vector<std::string>{c.message}) << c.name;
        EXPECT_EQ(target, sentinel()) << c.name;
        EXPECT_EQ(source.pos(), static_cast<int64_t>(c.broken.size())) << c.name;
        if (c.mode < 0 || c.mode > 3)
            continue;
        EXPECT_TRUE(decoder.decode(source, static_cast<int32_t>(good.size()), c.mode, width, height, target, messages))
            << c.name;
        // Only the size is compared, because mode 0 does not give back exact pixels.
        EXPECT_EQ(target.width(), picture.width()) << c.name;
        EXPECT_EQ(target.height(), picture.height()) << c.name;
        EXPECT_EQ(source.pos(), static_cast<int64_t>(stream.size())) << c.name;
    }
}

TEST(Codec, ZlibStreamOneByteLongerThanUDecodes)
{
    // uncompress is given u + 1 bytes of room, so one byte more than u fits
    // and is not part of the run data.
    const Picture picture = testPicture(4, 4);
    std::vector<uint8_t> runs = EncodePicture(picture, 1);
    // Taken before the extra byte is added, so the payload declares u while its stream inflates to
    // u + 1 bytes. One byte more is the limit: BrokenPayloadLeavesStreamBehindIt has a stream two
    // bytes longer refused.
    const auto u = static_cast<int32_t>(runs.size());
    runs.push_back(0x77);
    const DecodeResult r = decodeOne(zlibPayload(runs, u), 2, 4, 4);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.target, quantised565(picture));
}

// One decoder and one target for a run of pictures, as the frame tick uses
// them; a copy of an earlier picture held elsewhere is never written through.
TEST(Codec, DecoderAndTargetReusedAcrossPictures)
{
    PictureDecoder decoder;
    RecordingMessageSink messages;
    Picture target;
    Picture earlier;
    // The order makes the target shrink, grow, keep its size once and grow back, so that left-over
    // buffers of a larger or equal picture are in play.
    const Point sizes[] = {{40, 30}, {3, 2}, {17, 9}, {17, 9}, {40, 30}};
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
        const Point size = sizes[i];
        const Picture picture = testPicture(size.x, size.y, static_cast<uint32_t>(i));
        const std::vector<uint8_t> payload = EncodePicture(picture, 2);
        MemoryStream source(payload);
        const Picture before = earlier;
        ASSERT_TRUE(decoder.decode(source, static_cast<int32_t>(payload.size()), 2, size.x, size.y, target, messages));
        EXPECT_EQ(target, quantised565(picture));
        EXPECT_EQ(earlier, before);
        earlier = target; // a copy: the next decode must leave it alone
    }
    // The sink is shared by the whole loop, so this covers the messages of all five decodes.
    EXPECT_TRUE(messages.messages.empty());
}

// The call's outcome is judged by what it leaves behind: the target, the message and the stream
// position. The payload declares 9 bytes and goes on with the letter n, 0x6E, whose low four bits
// are 14 where zlib requires 8 for deflate.
TEST(Codec, DecodeFramePictureKeepsTargetOnFailure)
{
    const std::vector<uint8_t> bad = {9, 0, 0, 0, 'n', 'o', 't', 'z'};
    MemoryStream source(bad);
    RecordingMessageSink messages;
    Picture target = sentinel();
    DecodeFramePicture(target, source, static_cast<int32_t>(bad.size()), 2, 4, 4, messages);
    EXPECT_EQ(target, sentinel());
    EXPECT_EQ(messages.messages, std::vector<std::string>{"高度无损解压缩出错"});
    EXPECT_EQ(source.pos(), static_cast<int64_t>(bad.size()));
}

// A baseline JPEG with a second frame header behind its scan: every row
// decodes, then libjpeg fails while reading on to the end of the file.
std::vector<uint8_t> jpegFailingAfterItsRows(const Picture& picture)
{
    std::vector<uint8_t> jpeg = EncodeJpeg(picture);
    for (std::size_t i = 2; i + 4 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
            // The length field is big-endian and counts itself but not the two marker bytes. With
            // three colour components it says 17, so 19 bytes are copied.
            const std::size_t length = 2 + (std::size_t{jpeg[i + 2]} << 8 | jpeg[i + 3]);
            const std::vector<uint8_t> frameHeader(jpeg.begin() + static_cast<std::ptrdiff_t>(i),
                                                   jpeg.begin() + static_cast<std::ptrdiff_t>(i + length));
            // Goes in front of the last two bytes, the end-of-image marker, so it is met after the
            // scan. The header was copied out first, because inserting a vector's own range into
            // itself is not allowed.
            jpeg.insert(jpeg.end() - 2, frameHeader.begin(), frameHeader.end());
            return jpeg;
        }
    }
    // Empty when there is no baseline frame header; the caller checks for that before it decodes.
    return {};
}

// JPEG rectangles go onto the composed picture through one decoder, as a
// frame's updates do: any size after any other, clipped at the edges, and a
// broken one (even one that fails after all its rows were decoded) leaves
// the picture as it was and the decoder ready for the next.
TEST(Codec, JpegRectanglesOntoOneCanvas)
{
    enum Payload { Good, Garbage, FailsLate };
    struct Case {
        const char* name;
        Rect rect;
        Payload payload;
    };
    const std::vector<Case> cases = {
        {"whole canvas", {0, 0, 48, 32}, Good},
        {"small, inside", {5, 3, 7, 5}, Good},
        {"larger again", {10, 4, 30, 20}, Good},
        {"garbage", {2, 2, 10, 10}, Garbage},
        {"past the right and bottom edges", {40, 26, 16, 16}, Good},
        {"fails after its rows", {0, 0, 20, 12}, FailsLate},
        {"before the left and top edges", {-4, -3, 9, 8}, Good},
        {"small again", {1, 1, 3, 2}, Good},
    };
    // The canvas starts with noise rather than one colour, so a pixel written outside a rectangle
    // is very likely to show. The expected picture is kept beside it and changes with the good
    // payloads alone.
    Picture canvas = testPicture(48, 32, 99);
    Picture expected = canvas;
    PictureDecoder decoder;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const Picture picture = testPicture(c.rect.width(), c.rect.height(), static_cast<uint32_t>(i));
        const std::vector<uint8_t> payload = c.payload == Garbage     ? std::vector<uint8_t>(300, 0x5A)
                                             : c.payload == FailsLate ? jpegFailingAfterItsRows(picture)
                                                                      : EncodeJpeg(picture);
        ASSERT_FALSE(payload.empty()) << c.name;
        MemoryStream source(payload);
        // A new sink for each rectangle keeps the messages apart, while the decoder and the canvas
        // are carried from one rectangle to the next.
        RecordingMessageSink messages;
        const auto placed = decoder.decodeOnto(source, static_cast<int32_t>(payload.size()), 0, c.rect.width(),
                                               c.rect.height(), canvas, c.rect.left(), c.rect.top(), messages);
        // The decoder may leave its result in its own piece instead of on the canvas; the caller
        // then has to draw it. Without this step such an update would report success and change
        // nothing.
        if (placed == PictureDecoder::Placed::InPiece)
            DrawPicture(canvas, decoder.piece(), c.rect.left(), c.rect.top());
        if (c.payload != Good) {
            EXPECT_EQ(placed, PictureDecoder::Placed::Failed) << c.name;
            EXPECT_EQ(messages.messages, std::vector<std::string>{"JPEG图像解码出错"}) << c.name;
        } else {
            EXPECT_NE(placed, PictureDecoder::Placed::Failed) << c.name;
            EXPECT_TRUE(messages.messages.empty()) << c.name;
            // Drawn from a separate decode of the same bytes, not from the source picture. JPEG
            // changes the pixels, so only a decoded copy can be compared exactly.
            DrawPicture(expected, DecodeJpeg(payload.data(), payload.size()), c.rect.left(), c.rect.top());
        }
        // Checked after failures as well. The payload that breaks after its rows would show here
        // if rows had been put on the canvas before the whole stream was known to be good.
        EXPECT_EQ(canvas, expected) << c.name;
    }
}

} // namespace

// An update is decoded at the size of what it covers of its picture (with
// the one pixel recorders leave beyond the right and bottom edges), never at
// the size it claims; one that covers nothing is not decoded at all.
TEST(UpdateRectangles, AreClippedToThePictureBeforeTheyAreSized)
{
    // Right and bottom are exclusive, so 10 to 30 is 20 wide. Sizes are cut at 65 x 49, the 64 x
    // 48 picture and its extra pixel, but visibility goes by the picture alone: an update starting
    // at column 64 lies within the extra pixel and is still not visible. For INT32_MIN to
    // INT32_MAX the plain difference does not fit 32 bits, so clipping has to come before
    // subtracting.
    struct Case {
        const char* name;
        int32_t left, top, right, bottom;
        bool visible;
        int32_t width, height;
    } cases[] = {
        {"inside", 10, 5, 30, 25, true, 20, 20},
        {"the whole picture", 0, 0, 64, 48, true, 64, 48},
        {"one pixel beyond", 0, 0, 65, 49, true, 65, 49},
        {"one pixel wide, 0x7fffffff high", 0, 0, 1, 0x7fffffff, true, 1, 49},
        {"from -0x7fffffff", -0x7fffffff, 0, 1, 1, true, 1, 1},
        {"from the far top left", INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX, true, 65, 49},
        {"right of the picture", 64, 0, 100, 10, false, 0, 0},
        {"below the picture", 0, 48, 10, 60, false, 0, 0},
        {"left of the picture", -20, 0, 0, 10, false, 0, 0},
        {"above the picture", 0, -20, 10, 0, false, 0, 0},
        {"without a width", 10, 5, 10, 25, false, 0, 0},
        {"upside down", 10, 25, 30, 5, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const UpdateArea a = ClipUpdate(c.left, c.top, c.right, c.bottom, 64, 48);
        EXPECT_EQ(a.visible, c.visible);
        // The flag tells a rectangle with no positive width and height from one that merely misses
        // the picture: those beside the picture are sized but not visible. The two exceptions are
        // found by name, so renaming a case in the table changes what is expected here.
        EXPECT_EQ(a.sized, std::string(c.name) != "without a width" && std::string(c.name) != "upside down");
        // The zeros in the table's invisible rows are fillers; the size is not checked for them.
        if (c.visible) {
            EXPECT_EQ(a.width, c.width);
            EXPECT_EQ(a.height, c.height);
        }
    }
}

// The largest picture a section may have keeps the pixel recorders leave
// beyond its right and bottom edges: 4096 × 4096 decodes at 4097 × 4097,
// while a rectangle of more pixels than any clipped update can cover is
// refused before anything is sized.
TEST(UpdateRectangles, TheLargestPictureDecodesWithItsOverhang)
{
    // One flat opaque colour keeps the payload small, although the bitmap behind it takes 8196
    // bytes a row and more than 33 million in all.
    const Picture picture(4097, 4097, 0xFF336699u);
    const DecodeResult r = decodeOne(EncodePicture(picture, 2), 2, 4097, 4097);
    ASSERT_TRUE(r.ok) << (r.messages.messages.empty() ? "" : r.messages.messages.front());
    EXPECT_EQ(r.target.width(), 4097);
    EXPECT_EQ(r.target.height(), 4097);

    // The payload is a good 8 x 8 picture, so the fault lies in the claimed size. 1 x 2^25 is
    // 33554432 pixels, about twice the 4097 * 4097 = 16785409 that just decoded, though the width
    // alone looks harmless; the check has to look at the product.
    const DecodeResult tooMany = decodeOne(EncodePicture(Picture(8, 8), 2), 2, 1, int32_t{1} << 25);
    EXPECT_FALSE(tooMany.ok);
    // This message differs from those of the zlib, run and bitmap steps, which shows that the size
    // was refused and not the data.
    EXPECT_EQ(tooMany.messages.messages, std::vector<std::string>{"图像尺寸错误"});
}
