// SPDX-License-Identifier: GPL-3.0-or-later
#include "support/Fixtures.h"

#include "media/Icon.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace fixture {

namespace {

// Channel values that 5- and 6-bit pixels widen back to exactly.
int widen5(int v)
{
    // The top bits are repeated in the low ones, so the range ends stay exact: 0 gives 0, 31 gives
    // 248 | 7 = 255 and 16 gives 132.
    return (v << 3) | (v >> 2);
}
int widen6(int v)
{
    // Six bits leave two to fill: 63 gives 252 | 3 = 255.
    return (v << 2) | (v >> 4);
}

// Red grows from left to right and green from top to bottom, over a constant blue. Dividing by the
// size less one lets the last column reach 31 and the last row 63; the lower bound of 1 avoids a
// division by zero for a side of one pixel.
uint32_t background(const Section& s, int x, int y)
{
    const int r = widen5(x * 31 / std::max(1, s.width - 1));
    const int g = widen6(y * 63 / std::max(1, s.height - 1));
    return Rgb(r, g, widen5(16));
}

} // namespace

TempDir::TempDir()
{
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    std::string pattern = (base / "selfplay-test-XXXXXX").string();
    // mkdtemp replaces the X characters inside pattern itself, so the path is taken from it only
    // afterwards.
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("cannot make a temporary folder under " + base.string());
    path_ = pattern;
}

TempDir::~TempDir()
{
    // With an error code remove_all reports a failed deletion there instead of throwing out of the
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

::Picture FramePicture(const Section& s, int32_t frame)
{
    ::Picture picture(s.width, s.height);
    for (int y = 0; y < s.height; ++y) {
        uint32_t* line = picture.row(y);
        for (int x = 0; x < s.width; ++x)
            line[x] = background(s, x, y);
    }
    const int rw = std::max(2, s.width / 5);
    const int rh = std::max(2, s.height / 5);
    const int step = frame - frame / 3; // stands still on frames 3, 6, 9, …
    // The remainder brings the rectangle back to the left edge before it would leave the picture.
    // At width 64 it is 12 wide, so rx stays below 52.
    const int rx = (2 * step) % std::max(1, s.width - rw);
    const int ry = step % std::max(1, s.height - rh);
    for (int y = ry; y < std::min(s.height, ry + rh); ++y)
        for (int x = rx; x < std::min(s.width, rx + rw); ++x)
            picture.setPixel(x, y, Rgb(255, 255, 255));
    // A red 4 x 4 square near the bottom right corner shows on frames 2, 3, 6, 7 and so on. It can
    // change while the white rectangle rests: frames 5 and 6 share step 4, but only 6 has the
    // square.
    if ((frame / 2) % 2 == 1) {
        for (int y = std::max(0, s.height - 8); y < std::max(0, s.height - 4); ++y)
            for (int x = std::max(0, s.width - 8); x < std::max(0, s.width - 4); ++x)
                picture.setPixel(x, y, Rgb(255, 0, 0));
    }
    return picture;
}

std::optional<Point> CursorAt(const Section& s, int32_t frame)
{
    // Frames 4, 11, 18 and so on have no cursor position.
    if (frame % 7 == 4)
        return std::nullopt;
    // The offsets let the position go negative: frame 0 gives (-2, -5), beyond the top left
    // corner.
    return Point{(3 * frame) % std::max(1, s.width) - 2, (2 * frame) % std::max(1, s.height) - 5};
}

const std::vector<uint8_t>& ArrowIcon()
{
    // Built on the first call and kept until the program ends, so the references handed out here
    // and through IconAt stay valid.
    static const std::vector<uint8_t> icon = MakeArrowCursorIcon();
    return icon;
}

const std::vector<uint8_t>& BeamIcon()
{
    static const std::vector<uint8_t> icon = MakeBeamCursorIcon();
    return icon;
}

const std::vector<uint8_t>& IconAt(const Section& s, int32_t frame)
{
    // A negative iconChangeFrame means the arrow stays for the whole section.
    if (s.iconChangeFrame < 0 || frame < s.iconChangeFrame)
        return ArrowIcon();
    return s.laterIcon.empty() ? BeamIcon() : s.laterIcon;
}

SectionSpec SpecOf(const Section& s)
{
    SectionSpec sectionSpec;
    sectionSpec.name = s.name;
    sectionSpec.settings = s.settings;
    // The section's own pictureMode overrides the one inside its settings. The click flag below is
    // only ever raised, so a flag set by the caller survives an empty click list.
    sectionSpec.settings.pictureMode = s.pictureMode;
    if (!s.clicks.empty())
        sectionSpec.settings.hasClickList = 1;
    sectionSpec.header.width = s.width;
    sectionSpec.header.height = s.height;
    sectionSpec.header.frameInterval = s.frameInterval;
    sectionSpec.header.hasCursor = s.cursor ? 1 : 0;
    sectionSpec.extras = s.extras;
    sectionSpec.wav = s.wav;
    sectionSpec.clicks = s.clicks;
    return sectionSpec;
}

void WriteSection(RecordingWriter& writer, const Section& s)
{
    writer.beginSection(SpecOf(s));
    PictureRecorder recorder(writer, s.pictureMode, s.indexSpacing);
    for (int32_t f = 0; f < s.frames; ++f) {
        // The icon goes along only where it starts to apply; other frames pass an empty vector.
        // With iconChangeFrame 0 the later icon is already the first one.
        const bool newIcon = f == 0 || f == s.iconChangeFrame;
        recorder.addFrame(FramePicture(s, f), CursorAt(s, f), newIcon ? IconAt(s, f) : std::vector<uint8_t>{});
    }
    writer.endSection();
}

Written WriteRecording(const std::string& path, const std::vector<Section>& sections,
                       const std::vector<uint8_t>& prefix, bool forceContainer)
{
    Written w;
    RecordingWriter writer(path, prefix);
    for (const Section& s : sections)
        WriteSection(writer, s);
    // The error and the offsets are read after finish, so they include its outcome.
    w.ok = writer.finish(forceContainer);
    w.error = writer.error();
    w.offsets = writer.offsets();
    std::error_code ignored;
    const auto size = std::filesystem::file_size(path, ignored);
    // A size of -1 tells a file that cannot be measured from an empty one.
    w.size = ignored ? -1 : static_cast<int64_t>(size);
    return w;
}

// The result is never null. A file that does not open, a container that does not read or an index
// out of range returns early, before ok is assigned from ReadSection.
std::unique_ptr<Loaded> Load(const std::string& path, int sectionIndex)
{
    auto loaded = std::make_unique<Loaded>();
    loaded->file = FileStream::open(path);
    if (!loaded->file)
        return loaded;
    if (!ReadContainer(*loaded->file, loaded->layout, loaded->messages) || sectionIndex < 0 ||
        static_cast<std::size_t>(sectionIndex) >= loaded->layout.sections.size())
        return loaded;
    const SectionEntry& e = loaded->layout.sections[static_cast<std::size_t>(sectionIndex)];
    loaded->ok = ReadSection(*loaded->file, e.start, e.end, loaded->section, loaded->messages);
    return loaded;
}

// Builds a 44-byte header followed by interleaved 16-bit samples. Zero samples per channel leave
// just the header.
std::vector<uint8_t> MakeWav(int32_t sampleRate, int16_t channels, int32_t samplesPerChannel)
{
    const int32_t dataBytes = samplesPerChannel * channels * 2;
    std::vector<uint8_t> wav(44 + static_cast<std::size_t>(dataBytes));
    auto put32 = [&](std::size_t at, int32_t v) { storeInt32(wav.data() + at, v); };
    auto put16 = [&](std::size_t at, int v) {
        wav[at] = static_cast<uint8_t>(v);
        wav[at + 1] = static_cast<uint8_t>(v >> 8);
    };
    std::memcpy(wav.data(), "RIFF", 4);
    // The RIFF size leaves out the 8 bytes of the tag and of the size itself: 44 + dataBytes - 8.
    put32(4, 36 + dataBytes);
    std::memcpy(wav.data() + 8, "WAVEfmt ", 8);
    put32(16, 16);
    put16(20, 1); // PCM
    put16(22, channels);
    put32(24, sampleRate);
    put32(28, sampleRate * channels * 2);
    put16(32, channels * 2);
    put16(34, 16);
    std::memcpy(wav.data() + 36, "data", 4);
    put32(40, dataBytes);
    std::size_t at = 44;
    for (int32_t i = 0; i < samplesPerChannel; ++i) {
        // The pitch rises with i, so different stretches of the sound differ. The amplitude of
        // 12000 fits 16 bits, and every channel gets the same value.
        const double tone = std::sin(i * (0.05 + i * 0.0001)) * 12000.0;
        for (int c = 0; c < channels; ++c, at += 2)
            put16(at, static_cast<int16_t>(tone));
    }
    return wav;
}

std::vector<uint8_t> ProgramImage(std::size_t size)
{
    std::vector<uint8_t> bytes(size);
    // Repeatable filler: i * 131 alone would repeat every 256 bytes, and i >> 9 shifts the pattern
    // by one after each 512.
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>((i * 131 + (i >> 9)) & 0xFF);
    if (size >= 2) {
        bytes[0] = 'M';
        bytes[1] = 'Z';
    }
    return bytes;
}

// A file that cannot be opened gives the same empty vector as an empty file.
std::vector<uint8_t> ReadBytes(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    if (!f)
        return {};
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

bool WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f)
        return false;
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffered bytes, so a write that fails only then still shows in the
    // returned state.
    f.close();
    return static_cast<bool>(f);
}

// The offset is not checked: the caller must have four bytes there.
int32_t Int32At(const std::vector<uint8_t>& bytes, int64_t offset)
{
    return loadInt32(bytes.data() + offset);
}

void PatchInt32(std::vector<uint8_t>& bytes, int64_t offset, int32_t value)
{
    storeInt32(bytes.data() + offset, value);
}

namespace {

// Calls visit with the difference of every channel of every pixel.
template <typename Visit>
void forEachChannelDifference(const ::Picture& x, const ::Picture& y, Visit visit)
{
    // The bounds come from x alone, so both callers compare the sizes first.
    for (int row = 0; row < x.height(); ++row) {
        const uint32_t* p = x.row(row);
        const uint32_t* q = y.row(row);
        for (int col = 0; col < x.width(); ++col) {
            visit(std::abs(RedOf(p[col]) - RedOf(q[col])));
            visit(std::abs(GreenOf(p[col]) - GreenOf(q[col])));
            visit(std::abs(BlueOf(p[col]) - BlueOf(q[col])));
        }
    }
}

} // namespace

// Pictures of different sizes give 256, one more than any real difference of 8-bit channels, so no
// tolerance up to 255 accepts them.
int MaxChannelDifference(const ::Picture& a, const ::Picture& b)
{
    if (a.width() != b.width() || a.height() != b.height())
        return 256;
    int worst = 0;
    forEachChannelDifference(a, b, [&](int d) { worst = std::max(worst, d); });
    return worst;
}

double MeanChannelDifference(const ::Picture& a, const ::Picture& b)
{
    // A null picture is refused too, which keeps the division below from having a zero pixel
    // count.
    if (a.width() != b.width() || a.height() != b.height() || a.isNull())
        return 256;
    double sum = 0;
    forEachChannelDifference(a, b, [&](int d) { sum += d; });
    // Starting with 3.0 makes the whole product a double, so a large picture cannot overflow int.
    return sum / (3.0 * a.width() * a.height());
}

} // namespace fixture
