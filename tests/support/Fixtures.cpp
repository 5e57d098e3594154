#include "support/Fixtures.h"

#include "media/Icon.h"

#include <QFile>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace fixture {

namespace {

// Channel values that 5- and 6-bit pixels widen back to exactly.
int widen5(int v) { return (v << 3) | (v >> 2); }
int widen6(int v) { return (v << 2) | (v >> 4); }

QRgb background(const Section& s, int x, int y)
{
    const int r = widen5(x * 31 / std::max(1, s.width - 1));
    const int g = widen6(y * 63 / std::max(1, s.height - 1));
    return qRgb(r, g, widen5(16));
}

} // namespace

TempDir::TempDir() : path_(dir_.path().toStdString()) {}

QImage Picture(const Section& s, int32_t frame)
{
    QImage picture(s.width, s.height, QImage::Format_RGB32);
    for (int y = 0; y < s.height; ++y) {
        auto* line = reinterpret_cast<QRgb*>(picture.scanLine(y));
        for (int x = 0; x < s.width; ++x)
            line[x] = background(s, x, y);
    }
    const int rw = std::max(2, s.width / 5);
    const int rh = std::max(2, s.height / 5);
    const int step = frame - frame / 3; // stands still on frames 3, 6, 9, …
    const int rx = (2 * step) % std::max(1, s.width - rw);
    const int ry = step % std::max(1, s.height - rh);
    for (int y = ry; y < std::min(s.height, ry + rh); ++y)
        for (int x = rx; x < std::min(s.width, rx + rw); ++x)
            picture.setPixel(x, y, qRgb(255, 255, 255));
    if ((frame / 2) % 2 == 1) {
        for (int y = std::max(0, s.height - 8); y < std::max(0, s.height - 4); ++y)
            for (int x = std::max(0, s.width - 8); x < std::max(0, s.width - 4); ++x)
                picture.setPixel(x, y, qRgb(255, 0, 0));
    }
    return picture;
}

std::optional<QPoint> CursorAt(const Section& s, int32_t frame)
{
    if (frame % 7 == 4)
        return std::nullopt;
    return QPoint((3 * frame) % std::max(1, s.width) - 2, (2 * frame) % std::max(1, s.height) - 5);
}

const std::vector<uint8_t>& ArrowIcon()
{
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
    return s.iconChangeFrame >= 0 && frame >= s.iconChangeFrame ? BeamIcon() : ArrowIcon();
}

SectionSpec SpecOf(const Section& s)
{
    SectionSpec sectionSpec;
    sectionSpec.name = s.name;
    sectionSpec.settings = s.settings;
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
        const bool newIcon = f == 0 || f == s.iconChangeFrame;
        recorder.addFrame(Picture(s, f), CursorAt(s, f), newIcon ? IconAt(s, f) : std::vector<uint8_t>{});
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
    w.ok = writer.finish(forceContainer);
    w.error = writer.error();
    w.offsets = writer.offsets();
    w.size = QFile(QString::fromStdString(path)).size();
    return w;
}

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
        const double tone = std::sin(i * (0.05 + i * 0.0001)) * 12000.0;
        for (int c = 0; c < channels; ++c, at += 2)
            put16(at, static_cast<int16_t>(tone));
    }
    return wav;
}

std::vector<uint8_t> ProgramImage(std::size_t size)
{
    std::vector<uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>((i * 131 + (i >> 9)) & 0xFF);
    if (size >= 2) {
        bytes[0] = 'M';
        bytes[1] = 'Z';
    }
    return bytes;
}

std::vector<uint8_t> ReadBytes(const std::string& path)
{
    QFile f(QString::fromStdString(path));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const QByteArray all = f.readAll();
    return std::vector<uint8_t>(all.begin(), all.end());
}

bool WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    QFile f(QString::fromStdString(path));
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<qint64>(bytes.size())) ==
           static_cast<qint64>(bytes.size());
}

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
void forEachChannelDifference(const QImage& a, const QImage& b, Visit visit)
{
    const QImage x = a.convertToFormat(QImage::Format_RGB32);
    const QImage y = b.convertToFormat(QImage::Format_RGB32);
    for (int row = 0; row < x.height(); ++row) {
        const auto* p = reinterpret_cast<const QRgb*>(x.constScanLine(row));
        const auto* q = reinterpret_cast<const QRgb*>(y.constScanLine(row));
        for (int col = 0; col < x.width(); ++col) {
            visit(std::abs(qRed(p[col]) - qRed(q[col])));
            visit(std::abs(qGreen(p[col]) - qGreen(q[col])));
            visit(std::abs(qBlue(p[col]) - qBlue(q[col])));
        }
    }
}

} // namespace

int MaxChannelDifference(const QImage& a, const QImage& b)
{
    if (a.size() != b.size())
        return 256;
    int worst = 0;
    forEachChannelDifference(a, b, [&](int d) { worst = std::max(worst, d); });
    return worst;
}

double MeanChannelDifference(const QImage& a, const QImage& b)
{
    if (a.size() != b.size() || a.isNull())
        return 256;
    double sum = 0;
    forEachChannelDifference(a, b, [&](int d) { sum += d; });
    return sum / (3.0 * a.width() * a.height());
}

} // namespace fixture
