// SPDX-License-Identifier: GPL-3.0-or-later
// Writes the seed inputs of the fuzz targets, one small input per feature,
// with our own writer and encoders:
//   selfplay-fuzz-seeds DIR
// makes DIR/container, DIR/frames, DIR/verify (whole recordings),
// DIR/picture, DIR/sound, DIR/icon, DIR/inflate and DIR/structured (inputs in the
// form Entries.h reads).
#include "Entries.h"
#include "authoring/PictureEncoder.h"
#include "authoring/SoundEncoder.h"
#include "media/Icon.h"
#include "qtdraw/QtPicture.h"
#include "support/Fixtures.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QTemporaryDir>
#include <zlib.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Set by Save and WriteRecordingSeeds and never cleared. A seed that can't be made or written
// doesn't stop the later ones, and main turns the flag into exit status 1.
bool failed = false;

// Makes the directory first, parents included; mkpath also succeeds when it exists already, so
// each seed can call this without a check of its own.
void Save(const QString& dir, const QString& name, const Bytes& bytes)
{
    if (!QDir().mkpath(dir) || !fixture::WriteBytes((dir + QLatin1Char('/') + name).toStdString(), bytes)) {
        std::fprintf(stderr, "cannot write %s/%s\n", qPrintable(dir), qPrintable(name));
        failed = true;
    }
}

// A small section: few frames, an index point every two, the fixture's
// moving rectangle, blinking square and cursor track.
fixture::Section SmallSection(int32_t pictureMode)
{
    fixture::Section s;
    s.width = 24;
    s.height = 16;
    s.frames = 5;
    s.pictureMode = pictureMode;
    s.indexSpacing = 2;
    s.iconChangeFrame = 3;
    return s;
}

// One recording to write. The name serves both as the scratch file's name and as the seed's name
// under three targets, so two entries must not share one.
struct RecordingSeed {
    const char* name;
    std::vector<fixture::Section> sections;
    Bytes prefix;
    bool forceContainer = false;
};

std::vector<RecordingSeed> RecordingSeeds()
{
    std::vector<RecordingSeed> seeds;
    const char* modeNames[] = {"mode0-jpeg", "mode1-runs", "mode2-zlib", "mode3-zlib"};
    // The mode is also the index into modeNames, so the names must stay in mode order, one for
    // each mode.
    for (int32_t mode = 0; mode <= 3; ++mode)
        seeds.push_back({modeNames[mode], {SmallSection(mode)}, {}, false});
    fixture::Section noCursor = SmallSection(1);
    noCursor.cursor = false;
    seeds.push_back({"no-cursor", {noCursor}, {}, false});

    const char* soundNames[] = {"sound-huffman", "sound-stored", "sound-zlib"};
    // Here the number is the writer's soundMode, with Huffman at 0. The selector byte in
    // WriteSoundSeeds has 0 for stored, so the two name tables can't be swapped.
    for (int32_t coding = 0; coding <= 2; ++coding) {
        fixture::Section s = SmallSection(2);
        s.wav = fixture::MakeWav(8000, 1, 300);
        s.settings.soundMode = coding;
        seeds.push_back({soundNames[coding], {s}, {}, false});
    }

    fixture::Section clicks = SmallSection(1);
    clicks.clicks = {{1, 3, 4, 1}, {3, 10, 8, 2}, {4, 20, 12, 3}};
    seeds.push_back({"click-list", {clicks}, {}, false});

    seeds.push_back({"two-sections", {SmallSection(1), SmallSection(2)}, {}, false});
    // The same single section as mode1-runs, but with forceContainer set.
    seeds.push_back({"one-section-table", {SmallSection(1)}, {}, true});
    seeds.push_back({"program-prefix", {SmallSection(3)}, fixture::ProgramImage(64), false});
    return seeds;
}

// Writes each recording once to a scratch file, reads it back and saves the same bytes for the
// three targets that take whole recordings. QTemporaryDir removes the scratch files when the
// function returns.
void WriteRecordingSeeds(const QString& root)
{
    QTemporaryDir scratch;
    for (const RecordingSeed& seed : RecordingSeeds()) {
        const std::string path = scratch.path().toStdString() + "/" + seed.name;
        const fixture::Written w = fixture::WriteRecording(path, seed.sections, seed.prefix, seed.forceContainer);
        if (!w.ok) {
            std::fprintf(stderr, "writer failed for %s: %s\n", seed.name, w.error.c_str());
            failed = true;
            continue;
        }
        const Bytes bytes = fixture::ReadBytes(path);
        for (const char* target : {"container", "frames", "verify"})
            Save(root + QLatin1Char('/') + QLatin1String(target), QString::fromLatin1(seed.name), bytes);
    }
}

// Puts the head in front of the payload: the mode in byte 0, then width and height as 16-bit
// values, low byte first. A width of 40 becomes 28 00 in hex. Head bytes past the fifth would stay
// 0.
Bytes PictureInput(int32_t mode, int16_t width, int16_t height, const Bytes& payload)
{
    Bytes in(fuzzentry::kPictureHead);
    in[0] = static_cast<uint8_t>(mode);
    in[1] = static_cast<uint8_t>(width);
    in[2] = static_cast<uint8_t>(static_cast<uint16_t>(width) >> 8);
    in[3] = static_cast<uint8_t>(height);
    in[4] = static_cast<uint8_t>(static_cast<uint16_t>(height) >> 8);
    in.insert(in.end(), payload.begin(), payload.end());
    return in;
}

void WritePictureSeeds(const QString& root)
{
    const QString dir = root + QStringLiteral("/picture");
    fixture::Section s = SmallSection(1);
    // The size must agree with the 12 and 9 passed to PictureInput below, because the head is
    // filled from those literals and not from the picture.
    s.width = 12;
    s.height = 9;
    const Picture picture = fixture::FramePicture(s, 1);
    for (int32_t mode = 0; mode <= 3; ++mode) {
        const Bytes payload = EncodePicture(picture, mode);
        Save(dir, QStringLiteral("mode%1").arg(mode), PictureInput(mode, 12, 9, payload));
    }
    // A uniform picture: long runs, the largest expansion per byte.
    const Picture flat(40, 30, Rgb(255, 255, 255));
    Save(dir, QStringLiteral("mode1-flat"), PictureInput(1, 40, 30, EncodePicture(flat, 1)));
    Save(dir, QStringLiteral("mode2-flat"), PictureInput(2, 40, 30, EncodePicture(flat, 2)));
    // An 8-bit BMP goes to the general BMP reader.
    QByteArray bmp8;
    QBuffer buffer(&bmp8);
    buffer.open(QIODevice::WriteOnly);
    // The conversion to Format_Indexed8 is what makes Qt write 8 bits per pixel with a colour
    // table.
    AsQImage(picture).convertToFormat(QImage::Format_Indexed8).save(&buffer, "BMP");
    const Bytes bmpBytes(bmp8.begin(), bmp8.end());
    const auto* words = reinterpret_cast<const uint16_t*>(bmpBytes.data());
    // Halving drops no byte: the headers take 54 bytes, each colour entry 4 and each of the nine
    // rows 12, so the file's length is even.
    const std::vector<uint16_t> runs = CompressWordRuns(words, bmpBytes.size() / 2);
    const auto* runBytes = reinterpret_cast<const uint8_t*>(runs.data());
    Save(dir, QStringLiteral("mode1-bmp8"), PictureInput(1, 12, 9, Bytes(runBytes, runBytes + runs.size() * 2)));
}

void WriteSoundSeeds(const QString& root)
{
    const QString dir = root + QStringLiteral("/sound");
    const Bytes wav = fixture::MakeWav(8000, 1, 200);
    // Byte 0 as fuzzentry::SoundModeOf reads it: 0 stored, 1 zlib chunks, 2 Huffman.
    const struct {
        uint8_t selector;
        const char* name;
    } codings[] = {{0, "stored"}, {1, "zlib"}, {2, "huffman"}};
    for (const auto& c : codings) {
        Bytes in{c.selector};
        // The coding comes from the same SoundModeOf that gives the selector byte its meaning, so
        // the block always matches the byte in front of it.
        const Bytes block = EncodeSoundBlock(wav, fuzzentry::SoundModeOf(c.selector));
        in.insert(in.end(), block.begin(), block.end());
        Save(dir, QString::fromLatin1(c.name), in);
    }
}

// An ICO file image around one image (DIB or PNG bytes).
Bytes WrapIcon(const Bytes& image, int width, int height, int bits)
{
    // A 6-byte directory plus one 16-byte entry. The image follows directly, which is why the
    // offset stored at byte 18 is 22 as well.
    Bytes ico(22, 0);
    ico[2] = 1; // icon
    ico[4] = 1; // one image
    ico[6] = static_cast<uint8_t>(width);
    ico[7] = static_cast<uint8_t>(height);
    ico[12] = static_cast<uint8_t>(bits);
    storeInt32(ico.data() + 14, static_cast<int32_t>(image.size()));
    storeInt32(ico.data() + 18, 22);
    ico.insert(ico.end(), image.begin(), image.end());
    return ico;
}

// A palette icon of 8 × 8 pixels at 1, 4 or 8 bits, with a checkered mask.
Bytes PaletteIcon(int bits)
{
    constexpr int kSide = 8;
    const int colors = 1 << bits;
    // Rows are padded to whole 4-byte units: 8 pixels take 4 bytes at 1 or 4 bits and 8 bytes at 8
    // bits.
    const int colorRow = (kSide * bits + 31) / 32 * 4;
    const int maskRow = 4;
    // Header, palette, colour rows, then mask rows. At 8 bits that is 40 + 1024 + (8 + 4) * 8 =
    // 1160 bytes.
    Bytes dib(40 + 4 * colors + (colorRow + maskRow) * kSide, 0);
    storeInt32(dib.data(), 40);
    storeInt32(dib.data() + 4, kSide);
    // An icon's bitmap header counts colour and mask rows together, so 8 pixels of height are
    // stored as 16.
    storeInt32(dib.data() + 8, 2 * kSide);
    dib[12] = 1;
    dib[14] = static_cast<uint8_t>(bits);
    for (int i = 0; i < colors; ++i) {
        dib[40 + 4 * i] = static_cast<uint8_t>(i * 37);
        dib[40 + 4 * i + 1] = static_cast<uint8_t>(255 - i * 11);
        dib[40 + 4 * i + 2] = static_cast<uint8_t>(i * 5);
    }
    const int pixels = 40 + 4 * colors;
    for (int y = 0; y < kSide; ++y) {
        for (int b = 0; b < colorRow; ++b)
            dib[pixels + y * colorRow + b] = static_cast<uint8_t>(0x5A ^ (y * 17 + b));
        // The mask starts after the last colour row. Its first byte covers all 8 pixels, and 0x55
        // and 0xAA alternate by row; the three padding bytes stay 0.
        dib[pixels + colorRow * kSide + y * maskRow] = static_cast<uint8_t>(y % 2 ? 0xAA : 0x55);
    }
    return WrapIcon(dib, kSide, kSide, bits);
}

void WriteIconSeeds(const QString& root)
{
    const QString dir = root + QStringLiteral("/icon");
    Save(dir, QStringLiteral("arrow"), MakeArrowCursorIcon());
    Save(dir, QStringLiteral("beam"), MakeBeamCursorIcon());
    QImage soft(6, 6, QImage::Format_ARGB32);
    soft.fill(QColor(200, 30, 30, 120));
    Save(dir, QStringLiteral("alpha32"), MakeIcon(ToPicture(soft)));
    for (int bits : {1, 4, 8})
        Save(dir, QStringLiteral("palette%1").arg(bits), PaletteIcon(bits));
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    soft.save(&buffer, "PNG");
    // The entry holds a whole PNG file where the palette icons hold a DIB.
    Save(dir, QStringLiteral("png"), WrapIcon(Bytes(png.begin(), png.end()), 6, 6, 32));
}

// zlib streams at each level over text-like, flat and noisy bytes, with
// room for exactly their output, for one byte less and for plenty.
void WriteInflateSeeds(const QString& root)
{
    const QString dir = root + QStringLiteral("/inflate");
    Bytes text;
    for (int i = 0; text.size() < 3000; ++i)
        for (char c : std::to_string(i * 7919) + " scroll caret window\n")
            text.push_back(static_cast<uint8_t>(c));
    Bytes noise(1500);
    // A fixed start value gives the same noise on every run. The top byte is taken because the low
    // bits of such a generator repeat after short periods.
    uint32_t x = 12345;
    for (uint8_t& b : noise)
        b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 24);
    const std::pair<const char*, Bytes> inputs[] = {{"text", text}, {"flat", Bytes(4000, 0x41)}, {"noise", noise}};
    for (const auto& [name, plain] : inputs) {
        for (int level : {0, 1, 6, 9}) {
            // Goes in as the buffer's capacity and comes back from compress2 as the length used,
            // hence the resize afterwards.
            uLongf packedLength = compressBound(plain.size());
            Bytes packed(packedLength);
            compress2(packed.data(), &packedLength, plain.data(), plain.size(), level);
            packed.resize(packedLength);
            for (std::size_t room : {plain.size(), plain.size() - 1, std::size_t{65535}}) {
                // The room leads the input as two bytes, low byte first, so 65535 is the largest
                // it can state. For the noise, 1500 gives DC 05 and 1499 gives DB 05 in hex.
                Bytes in{static_cast<uint8_t>(room & 0xFF), static_cast<uint8_t>(room >> 8)};
                in.insert(in.end(), packed.begin(), packed.end());
                Save(dir, QStringLiteral("%1-level%2-room%3").arg(QLatin1String(name)).arg(level).arg(room), in);
            }
        }
    }
}

// Fields for the structured target: bytes below 208 keep every claim true
// (Structured.h), so each seed is a whole recording of its own shape (modes,
// sound, cursor, clicks, sections) and the fuzzer adds the lies. No seed
// holds a bomb: those are the fuzzer's to find.
void WriteStructuredSeeds(const QString& root)
{
    const QString dir = root + QStringLiteral("/structured");
    uint32_t x = 2026;
    for (int seed = 0; seed < 12; ++seed) {
        // Seed 0 is saved as 64 zero bytes. Read by BuildRecording, they give no program prefix,
        // one section without a table, picture mode 0, no sound and a single 1 x 1 frame.
        Bytes fields(seed == 0 ? 0 : 1024);
        for (uint8_t& b : fields)
            b = static_cast<uint8_t>(((x = x * 1103515245u + 12345u) >> 16) % 208);
        Save(dir, QStringLiteral("shape%1").arg(seed), fields.empty() ? Bytes(64, 0) : fields);
    }
}

} // namespace

// Returns 2 for a wrong call, 1 if any seed failed and 0 otherwise.
int main(int argc, char** argv)
{
    // Built before argc is tested, since Qt may take arguments it recognizes out of argc and argv.
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const QString root = QString::fromLocal8Bit(argv[1]);
    WriteRecordingSeeds(root);
    WritePictureSeeds(root);
    WriteSoundSeeds(root);
    WriteIconSeeds(root);
    WriteInflateSeeds(root);
    WriteStructuredSeeds(root);
    return failed ? 1 : 0;
}
