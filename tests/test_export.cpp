// SPDX-License-Identifier: GPL-3.0-or-later
// The export to MP4 and PNG sequences, checked by decoding what it wrote.
#include "support/Fixtures.h"

#include "engine/FrameMarks.h"
#include "engine/Overlay.h"
#include "export/Export.h"
#include "export/SectionPlayback.h"
#include "media/Icon.h"
#include "qtdraw/OverlayPaint.h"
#include "qtdraw/QtPicture.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <array>
#include <cmath>
#include <csignal>
#include <functional>
#include <map>
#include <spawn.h>
#include <sys/wait.h>

namespace {

using fixture::Section;

// Pictures as the video shows them against the drawing (4:2:0 colour and the
// encoder's loss allowed for).
constexpr double kMinPsnr = 35.0;

// What an MP4 file holds, decoded with FFmpeg's own libraries.
struct Decoded {
    bool ok = false;
    AVCodecID videoCodec = AV_CODEC_ID_NONE;
    AVCodecID audioCodec = AV_CODEC_ID_NONE;
    int width = 0;
    int height = 0;
    double fps = 0;
    std::vector<QImage> frames; // RGB32, in presentation order
    int faults = 0;             // packets refused and pictures decoded with errors
    int64_t audioSamples = 0;
    int sampleRate = 0;
    std::vector<float> firstChannel; // the decoded sound's first channel
};

QImage ToImage(const AVFrame* frame)
{
    // The converter writes whole vectors: a wider picture with a spare row, cut after.
    QImage image((frame->width + 15) / 16 * 16, frame->height + 1, QImage::Format_RGB32);
    SwsContext* sws =
        sws_getContext(frame->width, frame->height, static_cast<AVPixelFormat>(frame->format), frame->width,
                       frame->height, AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    sws_setColorspaceDetails(sws, bt709, frame->color_range == AVCOL_RANGE_JPEG ? 1 : 0, bt709, 1, 0, 1 << 16, 1 << 16);
    uint8_t* dst[1] = {image.bits()};
    const int stride[1] = {static_cast<int>(image.bytesPerLine())};
    sws_scale(sws, frame->data, frame->linesize, 0, frame->height, dst, stride);
    sws_freeContext(sws);
    return image.copy(0, 0, frame->width, frame->height);
}

Decoded Decode(const std::string& path)
{
    Decoded d;

    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0)
        return d;
    avformat_find_stream_info(format, nullptr);
    std::map<int, AVCodecContext*> decoders;
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        const AVCodecParameters* par = format->streams[i]->codecpar;
        if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
            d.videoCodec = par->codec_id;
            d.width = par->width;
            d.height = par->height;
            d.fps = av_q2d(format->streams[i]->avg_frame_rate);
        } else if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
            d.audioCodec = par->codec_id;
            d.sampleRate = par->sample_rate;
        } else {
            continue;
        }
        const AVCodec* codec = avcodec_find_decoder(par->codec_id);
        AVCodecContext* ctx = avcodec_alloc_context3(codec);
        avcodec_parameters_to_context(ctx, par);
        ctx->pkt_timebase = format->streams[i]->time_base;
        avcodec_open2(ctx, codec, nullptr);
        decoders[static_cast<int>(i)] = ctx;
    }
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    const auto drain = [&](AVCodecContext* ctx) {
        while (avcodec_receive_frame(ctx, frame) >= 0) {
            if (ctx->codec_type == AVMEDIA_TYPE_VIDEO) {
                d.frames.push_back(ToImage(frame));
                // A picture the decoder had to patch up.
                if (frame->decode_error_flags != 0 || (frame->flags & AV_FRAME_FLAG_CORRUPT) != 0)
                    ++d.faults;
            } else {
                d.audioSamples += frame->nb_samples;
                // FFmpeg's AAC decoder gives planar floats.
                if (frame->format == AV_SAMPLE_FMT_FLTP) {
                    const auto* samples = reinterpret_cast<const float*>(frame->data[0]);
                    d.firstChannel.insert(d.firstChannel.end(), samples, samples + frame->nb_samples);
                }
            }
            av_frame_unref(frame);
        }
    };
    while (av_read_frame(format, packet) >= 0) {
        const auto it = decoders.find(packet->stream_index);
        if (it != decoders.end()) {
            if (avcodec_send_packet(it->second, packet) >= 0)
                drain(it->second);
            else
                ++d.faults;
        }
        av_packet_unref(packet);
    }
    for (auto& [index, ctx] : decoders) {
        avcodec_send_packet(ctx, nullptr);
        drain(ctx);
        avcodec_free_context(&ctx);
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avformat_close_input(&format);
    d.ok = true;
    return d;
}

double Psnr(const QImage& a, const QImage& b)
{
    if (a.size() != b.size())
        return 0;
    double sum = 0;
    for (int y = 0; y < a.height(); ++y) {
        const auto* la = reinterpret_cast<const QRgb*>(a.constScanLine(y));
        const auto* lb = reinterpret_cast<const QRgb*>(b.constScanLine(y));
        for (int x = 0; x < a.width(); ++x) {
            const int dr = qRed(la[x]) - qRed(lb[x]);
            const int dg = qGreen(la[x]) - qGreen(lb[x]);
            const int db = qBlue(la[x]) - qBlue(lb[x]);
            sum += dr * dr + dg * dg + db * db;
        }
    }
    const double mse = sum / (3.0 * a.width() * a.height());
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// A section as the tests export it: big enough for the encoder to show
// the picture faithfully, with a caption, the time label and clicks.
Section Shown(int32_t frames, int32_t interval)
{
    Section s;
    s.width = 640;
    s.height = 480;
    s.frames = frames;
    s.frameInterval = interval;
    s.settings.showTime = 1;
    s.settings.showClickMarks = 1;
    s.clicks = {{2, 60, 50, 1}, {5, 100, 70, 3}};
    s.extras.captionText = "Demo";
    s.extras.captionX = 8;
    s.extras.captionY = 60;
    s.extras.captionFontSize = 12;
    s.extras.captionFontColor = 0x0000FF;
    return s;
}

QString TimeText(int64_t ms)
{
    return QStringLiteral("%1:%2").arg(ms / 60000).arg(ms % 60000 / 1000);
}

// What the player shows of frame k with the cursor at (cx, cy), drawn with
// the player's own drawing functions over the recorded picture; playback
// started at frame `first` (a section's start, or a range's first frame).
QImage Expected(const Section& s, int32_t k, std::optional<QPoint> cursor, bool overlays = true, int32_t first = 0)
{
    Picture picture = fixture::FramePicture(s, k);
    if (overlays) {
        DrawCaption(picture, CaptionStyleOf(s.extras));
        // The first picture of a section or range is shown before any time
        // label or click mark.
        if (k > first && s.settings.showTime == 1)
            DrawTimeLabel(picture, (TimeText(int64_t(k + 1) * s.frameInterval) + QStringLiteral("/") +
                                    TimeText(int64_t(s.frames) * s.frameInterval))
                                       .toStdString());
        for (const ClickMark& c : s.clicks)
            if (c.frame == k && k > first && s.settings.showClickMarks == 1)
                DrawClickRings(picture, c.x, c.y, std::to_string(c.kind));
    }
    if (cursor && s.cursor) {
        const auto& bytes = fixture::IconAt(s, k);
        const auto icon = LoadIcon(bytes.data(), bytes.size());
        if (icon)
            DrawIcon(picture, cursor->x(), cursor->y(), *icon);
    }
    return AsQImage(picture).copy();
}

// The recorded frame of 100 ms an output picture n of 25 frames/s shows:
// the one at its middle.
int32_t FrameAt(int64_t n)
{
    return static_cast<int32_t>((n * 40 + 20) / 100);
}

QPoint Off()
{
    return QPoint(kNoCursor, kNoCursor);
}

std::optional<QPoint> RecordedCursor(const Section& s, int32_t k)
{
    const auto at = fixture::CursorAt(s, k);
    return at ? QPoint(at->x, at->y) : Off();
}

ExportStatus Export(const std::string& in, const std::string& out, ExportOptions options = {},
                    RecordingMessageSink* sink = nullptr)
{
    options.input = QString::fromStdString(in);
    options.output = QString::fromStdString(out);
    RecordingMessageSink local;
    QString error;
    const ExportStatus status = ExportRecording(options, sink ? *sink : local, error);
    EXPECT_TRUE(error.isEmpty()) << error.toStdString();
    return status;
}

// ---------------------------------------------------------------------------

TEST(ExportVideo, OneSectionWithSoundShowsPictureOverlaysCursorAndSound)
{
    fixture::TempDir dir;
    Section s = Shown(12, 100);
    s.wav = fixture::MakeWav(8000, 1, 9600); // 1.2 s, as long as the pictures
    s.settings.soundMode = 2;
    ASSERT_TRUE(fixture::WriteRecording(dir.path("one.rec"), {s}).ok);
    RecordingMessageSink messages;
    ASSERT_EQ(Export(dir.path("one.rec"), dir.path("one.mp4"), {}, &messages), ExportStatus::Ok);
    EXPECT_TRUE(messages.messages.empty()) << fixture::Join(messages.messages);

    const Decoded d = Decode(dir.path("one.mp4"));
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.videoCodec, AV_CODEC_ID_H264);
    EXPECT_EQ(d.audioCodec, AV_CODEC_ID_AAC);
    EXPECT_EQ(d.fps, 25.0);
    EXPECT_EQ(d.width, 640);
    EXPECT_EQ(d.height, 480);
    EXPECT_NEAR(d.frames.size() / 25.0, 1.2, 1.0 / 25);
    ASSERT_GT(d.sampleRate, 0);
    EXPECT_NEAR(double(d.audioSamples) / d.sampleRate, 1.2, 0.05);

    // Output picture n lasts from n × 40 ms and shows its middle, n × 40 + 20 ms.
    // At 100 ms a frame there is no glide: the cursor stands on its record.
    for (const int n : {0, 5, 7, 12, 24, 29}) {
        ASSERT_LT(std::size_t(n), d.frames.size());
        const int32_t k = FrameAt(n);
        const QImage expected = Expected(s, k, RecordedCursor(s, k));
        EXPECT_GE(Psnr(d.frames[std::size_t(n)], expected), kMinPsnr) << "output picture " << n << ", frame " << k;
    }
}

// A picture that repeats the one before (no new frame, the cursor standing
// still) is written without the encoder as a picture of skipped blocks, and
// the encoder's later pictures are renumbered after it: every picture must
// decode without fault, each repeat exactly as the picture before it, and
// the new pictures after repeats as drawn.
TEST(ExportVideo, RepeatedPicturesDecodeAsExactRepeats)
{
    fixture::TempDir dir;
    Section s = Shown(24, 100);
    ASSERT_TRUE(fixture::WriteRecording(dir.path("repeat.rec"), {s}).ok);
    ASSERT_EQ(Export(dir.path("repeat.rec"), dir.path("repeat.mp4")), ExportStatus::Ok);
    const Decoded d = Decode(dir.path("repeat.mp4"));
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.faults, 0);
    ASSERT_EQ(d.frames.size(), 60u);
    // Frame 0 lets the cursor glide (outputs 0 to 2); every later frame
    // shows 2 or 3 pictures, the first new and the rest repeats.
    for (std::size_t n = 3; n < d.frames.size(); ++n) {
        if (FrameAt(n) == FrameAt(n - 1)) {
            EXPECT_EQ(d.frames[n], d.frames[n - 1]) << "output picture " << n;
        }
    }
    for (const int n : {1, 2, 30, 32, 55, 57}) {
        const int32_t k = FrameAt(n);
        EXPECT_GE(Psnr(d.frames[std::size_t(n)], Expected(s, k, RecordedCursor(s, k))), kMinPsnr)
            << "output picture " << n;
    }
}

TEST(ExportVideo, SeveralSectionsFollowEachOtherInStepWithTheirSound)
{
    fixture::TempDir dir;
    Section first = Shown(10, 100);
    first.wav = fixture::MakeWav(16000, 2, 16000); // 1 s, as long as the pictures
    first.settings.soundMode = 1;
    Section second = Shown(6, 200); // no sound: silence keeps the sections in step
    second.cursor = false;
    second.extras.captionText = "Two";
    ASSERT_TRUE(fixture::WriteRecording(dir.path("two.rec"), {first, second}).ok);
    ASSERT_EQ(Export(dir.path("two.rec"), dir.path("two.mp4")), ExportStatus::Ok);

    const Decoded d = Decode(dir.path("two.mp4"));
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.videoCodec, AV_CODEC_ID_H264);
    EXPECT_EQ(d.audioCodec, AV_CODEC_ID_AAC);
    const double length = 1.0 + 1.2;
    EXPECT_NEAR(d.frames.size() / 25.0, length, 1.0 / 25);
    EXPECT_NEAR(double(d.audioSamples) / d.sampleRate, length, 0.05);

    struct Case {
        int n; // output picture
        const Section* s;
        int32_t k; // recorded frame of that section
    };
    const Case cases[] = {{0, &first, 0},   {10, &first, 4},  {24, &first, 9},
                          {25, &second, 0}, {35, &second, 2}, {54, &second, 5}};
    for (const Case& c : cases) {
        ASSERT_LT(std::size_t(c.n), d.frames.size());
        const QImage expected = Expected(*c.s, c.k, RecordedCursor(*c.s, c.k));
        EXPECT_GE(Psnr(d.frames[std::size_t(c.n)], expected), kMinPsnr) << "output picture " << c.n;
    }
}

// The largest magnitude of the sound between two times.
float Peak(const Decoded& d, double from, double to)
{
    float peak = 0;
    for (auto i = static_cast<std::size_t>(from * d.sampleRate);
         i < std::min(d.firstChannel.size(), static_cast<std::size_t>(to * d.sampleRate)); ++i)
        peak = std::max(peak, std::abs(d.firstChannel[i]));
    return peak;
}

// A stereo section makes the video's sound stereo; a mono section beside it
// is heard on both sides at its own level, as the same tone in stereo is.
TEST(ExportVideo, MonoBesideStereoKeepsItsLevel)
{
    fixture::TempDir dir;
    Section mono;
    mono.frames = 10;
    mono.wav = fixture::MakeWav(16000, 1, 16000);
    mono.settings.soundMode = 1;
    Section stereo = mono;
    stereo.wav = fixture::MakeWav(16000, 2, 16000); // the same tone on both channels
    ExportOptions replace;
    replace.overwrite = true;
    for (const bool monoFirst : {true, false}) {
        SCOPED_TRACE(monoFirst ? "mono first" : "stereo first");
        ASSERT_TRUE(fixture::WriteRecording(dir.path("mixed.rec"),
                                            monoFirst ? std::vector{mono, stereo} : std::vector{stereo, mono})
                        .ok);
        ASSERT_EQ(Export(dir.path("mixed.rec"), dir.path("mixed.mp4"), replace), ExportStatus::Ok);
        const Decoded d = Decode(dir.path("mixed.mp4"));
        ASSERT_TRUE(d.ok);
        const float first = Peak(d, 0.1, 0.9), second = Peak(d, 1.1, 1.9);
        EXPECT_GT(first, 0.3f);
        EXPECT_NEAR(first / second, 1.0, 0.05) << first << " against " << second;
    }
}

TEST(ExportVideo, WithoutCursorOddSizeAndRange)
{
    fixture::TempDir dir;
    Section s = Shown(12, 100);
    s.width = 641; // padded to 642 x 482 for H.264
    s.height = 481;
    s.cursor = false;
    ASSERT_TRUE(fixture::WriteRecording(dir.path("plain.rec"), {s}).ok);
    ExportOptions options;
    options.from = 3;
    options.to = 8;
    ASSERT_EQ(Export(dir.path("plain.rec"), dir.path("plain.mp4"), options), ExportStatus::Ok);

    const Decoded d = Decode(dir.path("plain.mp4"));
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.videoCodec, AV_CODEC_ID_H264);
    EXPECT_EQ(d.audioCodec, AV_CODEC_ID_NONE); // nothing to hear
    EXPECT_EQ(d.width, 642);
    EXPECT_EQ(d.height, 482);
    EXPECT_NEAR(d.frames.size() / 25.0, 0.6, 1.0 / 25);
    for (const int n : {0, 5, 14}) {
        ASSERT_LT(std::size_t(n), d.frames.size());
        const int32_t k = 3 + FrameAt(n);
        const QImage shown = d.frames[std::size_t(n)].copy(0, 0, s.width, s.height);
        EXPECT_GE(Psnr(shown, Expected(s, k, std::nullopt)), kMinPsnr) << "output picture " << n;
    }
}

TEST(ExportVideo, ABrokenRecordEndsTheSectionAfterItsFrameAsPlaybackDoes)
{
    fixture::TempDir dir;
    const Section s = Shown(12, 100);
    const auto written = fixture::WriteRecording(dir.path("broken.rec"), {s});
    ASSERT_TRUE(written.ok);
    // Frame 7's first payload length runs far beyond the file.
    auto bytes = fixture::ReadBytes(dir.path("broken.rec"));
    const int64_t record = written.offsets[0].frameRecords[7];
    ASSERT_GT(fixture::Int32At(bytes, record + 12), 0); // an update entry follows the cursor block
    fixture::PatchInt32(bytes, record + 12 + 4 + 16, 0x7FFFFFFF);
    ASSERT_TRUE(fixture::WriteBytes(dir.path("broken.rec"), bytes));

    RecordingMessageSink messages;
    ASSERT_EQ(Export(dir.path("broken.rec"), dir.path("broken.mp4"), {}, &messages), ExportStatus::Ok);
    EXPECT_FALSE(messages.faults.empty());
    const Decoded d = Decode(dir.path("broken.mp4"));
    ASSERT_TRUE(d.ok);
    EXPECT_NEAR(d.frames.size() / 25.0, 0.8, 1.0 / 25); // frames 0 to 7
    EXPECT_GE(Psnr(d.frames[10], Expected(s, 4, RecordedCursor(s, 4))), kMinPsnr);
}

// Every container the name asks for, and libx264's quality settings: each
// file decodes without fault to the pictures drawn, with its sound.
VideoQuality Preset(const QString& preset, std::optional<int> crf, std::optional<int> qp)
{
    VideoQuality q;
    q.preset = preset;
    q.crf = crf;
    q.qp = qp;
    return q;
}

TEST(ExportVideo, ContainersAndQualitySettings)
{
    fixture::TempDir dir;
    Section s = Shown(12, 100);
    s.wav = fixture::MakeWav(8000, 1, 9600);
    s.settings.soundMode = 1;
    ASSERT_TRUE(fixture::WriteRecording(dir.path("in.rec"), {s}).ok);
    struct Case {
        const char* name;
        VideoQuality quality;
        QByteArray magic; // the file's first bytes (MP4 and QuickTime: from byte 4)
        double minPsnr;
    };
    const Case cases[] = {
        {"plain.mp4", {}, QByteArray("ftypisom"), kMinPsnr},
        {"plain.mkv", {}, QByteArray("\x1a\x45\xdf\xa3"), kMinPsnr},
        {"plain.mov", {}, QByteArray("ftypqt  "), kMinPsnr},
        {"medium.mp4", Preset(QStringLiteral("medium"), 20, std::nullopt), QByteArray("ftypisom"), kMinPsnr},
        {"coarse.mp4", Preset(QStringLiteral("ultrafast"), std::nullopt, 45), QByteArray("ftypisom"), 20.0},
    };
    std::map<std::string, int64_t> sizes;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExportOptions options;
        options.quality = c.quality;
        ASSERT_EQ(Export(dir.path("in.rec"), dir.path(c.name), options), ExportStatus::Ok);
        const std::vector<uint8_t> bytes = fixture::ReadBytes(dir.path(c.name));
        const std::size_t at = c.magic.startsWith("ftyp") ? 4 : 0;
        ASSERT_GT(bytes.size(), at + c.magic.size());
        EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(bytes.data()) + at, c.magic.size()), c.magic);
        sizes[c.name] = static_cast<int64_t>(bytes.size());
        const Decoded d = Decode(dir.path(c.name));
        ASSERT_TRUE(d.ok);
        EXPECT_EQ(d.videoCodec, AV_CODEC_ID_H264);
        EXPECT_EQ(d.audioCodec, AV_CODEC_ID_AAC);
        EXPECT_EQ(d.faults, 0);
        ASSERT_EQ(d.frames.size(), 30u);
        EXPECT_NEAR(double(d.audioSamples) / d.sampleRate, 1.2, 0.05);
        for (const int n : {0, 12, 29}) {
            const int32_t k = FrameAt(n);
            EXPECT_GE(Psnr(d.frames[std::size_t(n)], Expected(s, k, RecordedCursor(s, k))), c.minPsnr) << n;
        }
    }
    // A coarser quantiser makes a smaller file.
    EXPECT_LT(sizes["coarse.mp4"], sizes["plain.mp4"]);
}

// What a video stream holds, as ffprobe reads it, and its pictures decoded
// into the planes the encoder was given.
struct Probed {
    AVCodecID codec = AV_CODEC_ID_NONE;
    int profile = -1;
    AVPixelFormat format = AV_PIX_FMT_NONE;
    std::vector<std::array<std::vector<uint8_t>, 3>> planes; // Y, U, V of each picture, in order
    std::vector<QImage> frames;
    QString title;
    std::vector<std::pair<double, QString>> chapters; // start in s, title
};

Probed Probe(const std::string& path)
{
    Probed p;
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0)
        return p;
    avformat_find_stream_info(format, nullptr);
    if (const AVDictionaryEntry* t = av_dict_get(format->metadata, "title", nullptr, 0))
        p.title = QString::fromUtf8(t->value);
    for (unsigned i = 0; i < format->nb_chapters; ++i) {
        const AVChapter* c = format->chapters[i];
        const AVDictionaryEntry* t = av_dict_get(c->metadata, "title", nullptr, 0);
        p.chapters.emplace_back(c->start * av_q2d(c->time_base), t ? QString::fromUtf8(t->value) : QString());
    }
    const int index = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (index < 0) {
        avformat_close_input(&format);
        return p;
    }
    const AVCodecParameters* par = format->streams[index]->codecpar;
    p.codec = par->codec_id;
    p.profile = par->profile;
    p.format = static_cast<AVPixelFormat>(par->format);
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(ctx, par);
    avcodec_open2(ctx, codec, nullptr);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    const auto drain = [&] {
        while (avcodec_receive_frame(ctx, frame) >= 0) {
            std::array<std::vector<uint8_t>, 3> planes;
            const int shift = frame->format == AV_PIX_FMT_YUV444P ? 0 : 1;
            for (int c = 0; c < 3; ++c) {
                const int w = c ? frame->width >> shift : frame->width;
                const int h = c ? frame->height >> shift : frame->height;
                for (int y = 0; y < h; ++y)
                    planes[std::size_t(c)].insert(planes[std::size_t(c)].end(),
                                                  frame->data[c] + std::ptrdiff_t(y) * frame->linesize[c],
                                                  frame->data[c] + std::ptrdiff_t(y) * frame->linesize[c] + w);
            }
            p.planes.push_back(std::move(planes));
            p.frames.push_back(ToImage(frame));
            av_frame_unref(frame);
        }
    };
    while (av_read_frame(format, packet) >= 0) {
        if (packet->stream_index == index && avcodec_send_packet(ctx, packet) >= 0)
            drain();
        av_packet_unref(packet);
    }
    avcodec_send_packet(ctx, nullptr);
    drain();
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&ctx);
    avformat_close_input(&format);
    return p;
}

// A picture in the encoder's planes (4:4:4, the HD matrix, video range), as
// the export converts it.
std::array<std::vector<uint8_t>, 3> Planes444(const QImage& rgb)
{
    const QImage image = rgb.convertToFormat(QImage::Format_RGB32);
    SwsContext* sws = sws_getContext(image.width(), image.height(), AV_PIX_FMT_BGRA, image.width(), image.height(),
                                     AV_PIX_FMT_YUV444P, SWS_AREA | SWS_ACCURATE_RND, nullptr, nullptr, nullptr);
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    sws_setColorspaceDetails(sws, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
    const int w = image.width(), h = image.height();
    const int stride = (w + 63) / 64 * 64;
    std::vector<uint8_t> buffer(std::size_t(stride) * std::size_t(h + 1) * 3);
    uint8_t* dst[3] = {buffer.data(), buffer.data() + std::size_t(stride) * std::size_t(h + 1),
                       buffer.data() + 2 * std::size_t(stride) * std::size_t(h + 1)};
    const int strides[3] = {stride, stride, stride};
    const uint8_t* src[1] = {image.constBits()};
    const int srcStride[1] = {static_cast<int>(image.bytesPerLine())};
    sws_scale(sws, src, srcStride, 0, h, dst, strides);
    sws_freeContext(sws);
    std::array<std::vector<uint8_t>, 3> planes;
    for (int c = 0; c < 3; ++c)
        for (int y = 0; y < h; ++y)
            planes[std::size_t(c)].insert(planes[std::size_t(c)].end(), dst[c] + std::ptrdiff_t(y) * stride,
                                          dst[c] + std::ptrdiff_t(y) * stride + w);
    return planes;
}

// Every quality and colour setting gives the stream it names, and pictures
// as the PNG export draws them: lossless ones equal in every plane, the
// others above a floor. At 10 pictures/s of frames of 100 ms each picture
// shows one recorded frame.
TEST(ExportVideo, QualityColourAndCodecGiveTheStreamAskedFor)
{
    fixture::TempDir dir;
    const Section s = Shown(6, 100);
    ASSERT_TRUE(fixture::WriteRecording(dir.path("in.rec"), {s}).ok);
    ExportOptions still;
    still.cursor = false;
    ASSERT_EQ(Export(dir.path("in.rec"), dir.path("png/%d.png"), still), ExportStatus::Ok);
    std::vector<QImage> pngs;
    for (int k = 0; k < s.frames; ++k)
        pngs.emplace_back(QString::fromStdString(dir.path("png/" + std::to_string(k) + ".png")));

    struct Case {
        const char* name;
        std::function<void(VideoQuality&)> set;
        AVCodecID codec;
        int profile; // -1: any
        AVPixelFormat format;
        double minPsnr; // 0: every plane equal
    };
    const Case cases[] = {
        {"good.mp4", [](VideoQuality&) {}, AV_CODEC_ID_H264, FF_PROFILE_H264_HIGH, AV_PIX_FMT_YUV420P, kMinPsnr},
        {"fast.mkv", [](VideoQuality& q) { q.profile = VideoQualityProfile::Fast; }, AV_CODEC_ID_H264, -1,
         AV_PIX_FMT_YUV420P, kMinPsnr},
        {"small.mov", [](VideoQuality& q) { q.profile = VideoQualityProfile::Small; }, AV_CODEC_ID_H264,
         FF_PROFILE_H264_HIGH, AV_PIX_FMT_YUV420P, kMinPsnr},
        {"444.mp4", [](VideoQuality& q) { q.chroma444 = true; }, AV_CODEC_ID_H264, FF_PROFILE_H264_HIGH_444_PREDICTIVE,
         AV_PIX_FMT_YUV444P, 40.0},
        {"lossless.mkv", [](VideoQuality& q) { q.lossless = true; }, AV_CODEC_ID_H264,
         FF_PROFILE_H264_HIGH_444_PREDICTIVE, AV_PIX_FMT_YUV444P, 0},
        {"lossless-fast.mp4",
         [](VideoQuality& q) {
             q.lossless = true;
             q.profile = VideoQualityProfile::Fast;
         },
         AV_CODEC_ID_H264, FF_PROFILE_H264_HIGH_444_PREDICTIVE, AV_PIX_FMT_YUV444P, 0},
        {"av1.mkv", [](VideoQuality& q) { q.codec = VideoCodecKind::Av1; }, AV_CODEC_ID_AV1, -1, AV_PIX_FMT_YUV420P,
         kMinPsnr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.codec == AV_CODEC_ID_AV1 && !HasAv1Encoder())
            continue;
        ExportOptions options = still;
        options.fps = {10, 1};
        c.set(options.quality);
        ASSERT_EQ(Export(dir.path("in.rec"), dir.path(c.name), options), ExportStatus::Ok);
        const Probed p = Probe(dir.path(c.name));
        EXPECT_EQ(p.codec, c.codec);
        if (c.profile >= 0) {
            EXPECT_EQ(p.profile, c.profile);
        }
        EXPECT_EQ(p.format, c.format);
        ASSERT_EQ(p.frames.size(), pngs.size());
        for (std::size_t n = 0; n < pngs.size(); ++n) {
            if (c.minPsnr == 0)
                EXPECT_TRUE(p.planes[n] == Planes444(pngs[n])) << "picture " << n;
            else
                EXPECT_GE(Psnr(p.frames[n], pngs[n]), c.minPsnr) << "picture " << n;
        }
    }
}

// The title is the first caption, else the file's name; several sections
// become chapters under their names (a section without one by its number),
// in MP4, Matroska and QuickTime alike.
TEST(ExportVideo, TitleAndChaptersFromCaptionAndSections)
{
    fixture::TempDir dir;
    Section first = Shown(10, 100);
    first.name = "Intro";
    first.extras.captionText = "";
    Section second = Shown(6, 200);
    second.name = "Steps";
    Section third = Shown(5, 100);
    third.name = "";
    ASSERT_TRUE(fixture::WriteRecording(dir.path("lesson.rec"), {first, second, third}).ok);
    for (const char* name : {"lesson.mp4", "lesson.mkv", "lesson.mov"}) {
        SCOPED_TRACE(name);
        ExportOptions options;
        options.quality.profile = VideoQualityProfile::Fast;
        ASSERT_EQ(Export(dir.path("lesson.rec"), dir.path(name), options), ExportStatus::Ok);
        const Probed p = Probe(dir.path(name));
        EXPECT_EQ(p.title, QStringLiteral("Demo")); // the second section's caption
        ASSERT_EQ(p.chapters.size(), 3u);
        EXPECT_EQ(p.chapters[0].second, QStringLiteral("Intro"));
        EXPECT_EQ(p.chapters[1].second, QStringLiteral("Steps"));
        EXPECT_EQ(p.chapters[2].second, QStringLiteral("Section 2"));
        EXPECT_NEAR(p.chapters[0].first, 0.0, 0.001);
        EXPECT_NEAR(p.chapters[1].first, 1.0, 0.001);
        EXPECT_NEAR(p.chapters[2].first, 2.2, 0.001);
    }
    Section plain = Shown(5, 100);
    plain.extras.captionText = "";
    ASSERT_TRUE(fixture::WriteRecording(dir.path("plain lesson.rec"), {plain}).ok);
    ASSERT_EQ(Export(dir.path("plain lesson.rec"), dir.path("plain.mkv")), ExportStatus::Ok);
    const Probed p = Probe(dir.path("plain.mkv"));
    EXPECT_EQ(p.title, QStringLiteral("plain lesson"));
    EXPECT_TRUE(p.chapters.empty());
}

// 29.97 frames per second: output picture n shows its middle, (n + 1/2) × 1001 / 30000 s.
TEST(ExportVideo, FractionalFrameRate)
{
    fixture::TempDir dir;
    const Section s = Shown(12, 100);
    ASSERT_TRUE(fixture::WriteRecording(dir.path("in.rec"), {s}).ok);
    ExportOptions options;
    options.fps = {30000, 1001};
    ASSERT_EQ(Export(dir.path("in.rec"), dir.path("ntsc.mp4"), options), ExportStatus::Ok);
    const Decoded d = Decode(dir.path("ntsc.mp4"));
    ASSERT_TRUE(d.ok);
    EXPECT_NEAR(d.fps, 30000.0 / 1001, 1e-6);
    EXPECT_EQ(d.frames.size(), 36u); // 1.2 s: 35.96 pictures
    for (const int n : {0, 3, 4, 29, 30, 35}) {
        const int32_t k = static_cast<int32_t>((2 * int64_t{n} + 1) * 1001 / 6000); // in frames of 100 ms
        EXPECT_GE(Psnr(d.frames[std::size_t(n)], Expected(s, k, RecordedCursor(s, k))), kMinPsnr) << n;
    }
}

// A WAV image of 16-bit mono samples.
std::vector<uint8_t> WavOf(int32_t rate, const std::vector<int16_t>& samples)
{
    std::vector<uint8_t> wav = fixture::MakeWav(rate, 1, static_cast<int32_t>(samples.size()));
    for (std::size_t i = 0; i < samples.size(); ++i) {
        wav[44 + 2 * i] = static_cast<uint8_t>(samples[i]);
        wav[45 + 2 * i] = static_cast<uint8_t>(static_cast<uint16_t>(samples[i]) >> 8);
    }
    return wav;
}

// A picture change and a burst of sound recorded at the same moment arrive
// together in the video: the first picture showing the change starts within
// half a picture of the burst, at any frame rate. The recorded frames (110 ms)
// fall between the pictures' times; the red square of the fixture appears at
// frame 2, 220 ms in, where the burst starts.
TEST(ExportVideo, APictureChangeAndItsSoundAgreeWithinHalfAPicture)
{
    fixture::TempDir dir;
    Section s = Shown(8, 110);
    s.cursor = false;
    constexpr int kRate = 48000;
    std::vector<int16_t> samples(static_cast<std::size_t>(kRate) * 880 / 1000, 0);
    for (std::size_t i = kRate * 220 / 1000; i < samples.size(); ++i)
        samples[i] = (i / 24) % 2 ? 24000 : -24000; // a 1 kHz square wave
    s.wav = WavOf(kRate, samples);
    s.settings.soundMode = 1;
    ASSERT_TRUE(fixture::WriteRecording(dir.path("burst.rec"), {s}).ok);
    for (const int fps : {10, 25, 30}) {
        SCOPED_TRACE(fps);
        ExportOptions options;
        options.fps = {fps, 1};
        options.overlays = false;
        options.overwrite = true;
        ASSERT_EQ(Export(dir.path("burst.rec"), dir.path("burst.mp4"), options), ExportStatus::Ok);
        const Decoded d = Decode(dir.path("burst.mp4"));
        ASSERT_TRUE(d.ok);
        const auto red = [&](const QImage& picture) {
            const QRgb c = picture.pixel(s.width - 6, s.height - 6);
            return qRed(c) > 160 && qGreen(c) < 96;
        };
        std::size_t n = 0;
        while (n < d.frames.size() && !red(d.frames[n]))
            ++n;
        ASSERT_LT(n, d.frames.size());
        std::size_t i = 0;
        while (i < d.firstChannel.size() && std::abs(d.firstChannel[i]) < 0.3f)
            ++i;
        ASSERT_LT(i, d.firstChannel.size());
        const double picture = double(n) / fps;
        const double sound = double(i) / d.sampleRate;
        EXPECT_NEAR(sound, 0.220, 0.003);
        EXPECT_LE(std::abs(picture - sound), 0.5 / fps + 0.003) << "picture at " << picture << " s";
    }
}

TEST(ExportVideo, CursorGlidesInThePlayersSteps)
{
    fixture::TempDir dir;
    Section s = Shown(6, 200); // 5 steps of 40 ms a frame, 4 of them left for the glide
    s.iconChangeFrame = -1;
    s.clicks.clear();
    s.settings.showTime = 0;
    ASSERT_TRUE(fixture::WriteRecording(dir.path("glide.rec"), {s}).ok);
    ASSERT_EQ(Export(dir.path("glide.rec"), dir.path("glide.mp4")), ExportStatus::Ok);
    const Decoded d = Decode(dir.path("glide.mp4"));
    ASSERT_TRUE(d.ok);

    // Frame 1 runs from 200 ms: its cursor goes from frame 1's position
    // towards frame 2's in quarters, one step per 40 ms, the last quarter
    // being the next frame's own.
    const QPoint from = *RecordedCursor(s, 1);
    const QPoint to = *RecordedCursor(s, 2);
    const auto at = [&](int quarter) {
        return QPoint(int(float(to.x() - from.x()) * quarter / 4 + from.x()),
                      int(float(to.y() - from.y()) * quarter / 4 + from.y()));
    };
    const std::pair<int, QPoint> cases[] = {{5, at(0)}, {6, at(1)}, {7, at(2)}, {8, at(3)}, {9, at(3)}};
    for (const auto& [n, cursor] : cases)
        EXPECT_GE(Psnr(d.frames[std::size_t(n)], Expected(s, 1, cursor)), kMinPsnr) << "output picture " << n;
}

// ---------------------------------------------------------------------------

TEST(ExportGlide, PositionsFollowTheCursorTimersSteps)
{
    struct Case {
        int32_t interval;
        int32_t steps;
        bool click;
        float fromX, toX;
        int64_t elapsed;
        float x;
    };
    // 166 ms: 4 periods of 41 ms, the frame tick leaves 3 steps.
    const Case cases[] = {
        {166, 3, false, 100, 103, 0, 100},
        {166, 3, false, 100, 103, 41, 101},
        {166, 3, false, 100, 103, 82, 102},
        {166, 3, false, 100, 103, 123, 102},
        {166, 3, false, 100, 103, 165, 102},
        {166, 3, false, 10, 0, 41, 10.0f - 10.0f / 3},
        // A click holds the first half: steps 9 → messages 1 to 5 hold,
        // then quarters of the rest.
        {400, 9, true, 0, 40, 200, 0},
        {400, 9, true, 0, 40, 240, 10},
        {400, 9, true, 0, 40, 320, 30},
        {400, 9, true, 0, 40, 399, 30},
        {166, 3, true, 0, 30, 120, 0},
        // One step or none: no glide at all.
        {100, 1, false, 0, 30, 90, 0},
        {30, 0, false, 0, 30, 20, 0},
        // No glide to or from a frame without a cursor position.
        {166, 3, false, 5, -1000, 100, 5},
    };
    for (const Case& c : cases) {
        GlidePlan g;
        g.steps = c.steps;
        g.clickHold = c.click;
        g.fromX = c.fromX;
        g.toX = c.toX;
        g.fromY = c.toX == -1000 ? 0 : 7;
        g.toY = c.toX == -1000 ? -1000 : 7;
        const auto [x, y] = GlidePositionAt(g, c.interval, c.elapsed);
        EXPECT_FLOAT_EQ(x, c.x) << c.interval << " ms, " << c.elapsed << " ms in";
    }
}

// ---------------------------------------------------------------------------

TEST(ExportPng, LosslessFramesWithoutOverlaysAreTheComposedPictures)
{
    fixture::TempDir dir;
    Section a = Shown(9, 100);
    a.pictureMode = 2;
    Section b = Shown(5, 100);
    b.pictureMode = 3;
    b.width = 51; // odd sizes come back as they are
    b.height = 31;
    ASSERT_TRUE(fixture::WriteRecording(dir.path("seq.rec"), {a, b}).ok);
    ExportOptions options;
    options.cursor = false;
    options.overlays = false;
    ASSERT_EQ(Export(dir.path("seq.rec"), dir.path("frames/%04d.png"), options), ExportStatus::Ok);

    int n = 0;
    for (const Section* s : {&a, &b}) {
        for (int32_t k = 0; k < s->frames; ++k, ++n) {
            const QString name =
                QString::fromStdString(dir.path("frames/")) + QStringLiteral("%1.png").arg(n, 4, 10, QLatin1Char('0'));
            const QImage image(name);
            ASSERT_FALSE(image.isNull()) << name.toStdString();
            EXPECT_EQ(fixture::MaxChannelDifference(ToPicture(image), fixture::FramePicture(*s, k)), 0)
                << name.toStdString();
        }
    }
    EXPECT_EQ(QDir(QString::fromStdString(dir.path("frames")))
                  .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)
                  .size(),
              n);
}

TEST(ExportPng, ARangeStartsWithTheFrameAsPlaybackShowsIt)
{
    fixture::TempDir dir;
    Section s = Shown(12, 100);
    s.width = 641;
    s.height = 481;
    ASSERT_TRUE(fixture::WriteRecording(dir.path("range.rec"), {s}).ok);
    ExportOptions options;
    options.from = 3;
    options.to = 8;
    ASSERT_EQ(Export(dir.path("range.rec"), dir.path("%d.png"), options), ExportStatus::Ok);
    for (int32_t k = 3; k <= 8; ++k) {
        const QImage image(QString::fromStdString(dir.path(std::to_string(k - 3) + ".png")));
        EXPECT_EQ(fixture::MaxChannelDifference(
                      ToPicture(image), ToPicture(Expected(s, k, RecordedCursor(s, k), true, options.from.value()))),
                  0)
            << "frame " << k;
    }
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(dir.path("6.png"))));
}

// A range by time: from the frame shown at its start up to the last frame
// that starts before its end.
TEST(ExportPng, ARangeByTime)
{
    fixture::TempDir dir;
    const Section s = Shown(12, 100);
    ASSERT_TRUE(fixture::WriteRecording(dir.path("in.rec"), {s}).ok);
    struct Case {
        std::optional<int64_t> fromMs, toMs;
        int32_t from, to; // the frames exported; from > to: refused
    };
    const Case cases[] = {
        {300, 800, 3, 7},
        {350, 801, 3, 8},
        {0, 100, 0, 0},
        {std::nullopt, 1200, 0, 11},
        {1199, std::nullopt, 11, 11},
        {1200, std::nullopt, 1, 0},
        {std::nullopt, 0, 1, 0},
        {0, 1201, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fromMs.value_or(-1) << " to " << c.toMs.value_or(-1));
        const std::string folder =
            dir.path("f" + std::to_string(c.fromMs.value_or(-1)) + "-" + std::to_string(c.toMs.value_or(-1)));
        ExportOptions options;
        options.input = QString::fromStdString(dir.path("in.rec"));
        options.output = QString::fromStdString(folder + "/%d.png");
        options.fromMs = c.fromMs;
        options.toMs = c.toMs;
        RecordingMessageSink messages;
        QString error;
        const ExportStatus status = ExportRecording(options, messages, error);
        if (c.from > c.to) {
            EXPECT_EQ(status, ExportStatus::BadRequest);
            EXPECT_TRUE(error.contains(QStringLiteral("lasts 1200 ms"))) << error.toStdString();
            continue;
        }
        ASSERT_EQ(status, ExportStatus::Ok) << error.toStdString();
        EXPECT_EQ(QDir(QString::fromStdString(folder)).entryList(QDir::Files).size(), c.to - c.from + 1);
        for (const int32_t k : {c.from, c.to}) {
            const QImage image(QString::fromStdString(folder + "/" + std::to_string(k - c.from) + ".png"));
            EXPECT_EQ(fixture::MaxChannelDifference(ToPicture(image),
                                                    ToPicture(Expected(s, k, RecordedCursor(s, k), true, c.from))),
                      0)
                << "frame " << k;
        }
    }
}

TEST(ExportPng, OverlaysAndCursorAreThoseOfTheFrameAsFirstShown)
{
    fixture::TempDir dir;
    const Section s = Shown(7, 300);
    ASSERT_TRUE(fixture::WriteRecording(dir.path("shown.rec"), {s}).ok);
    ASSERT_EQ(Export(dir.path("shown.rec"), dir.path("out/f%d.png")), ExportStatus::Ok);
    for (int32_t k = 0; k < s.frames; ++k) {
        const QImage image(QString::fromStdString(dir.path("out/f")) + QString::number(k) + QStringLiteral(".png"));
        EXPECT_EQ(fixture::MaxChannelDifference(ToPicture(image), ToPicture(Expected(s, k, RecordedCursor(s, k)))), 0)
            << "frame " << k;
    }
}

// ---------------------------------------------------------------------------
// The tool.

struct ToolRun {
    int exitCode = -1;
    QString err;
};

ToolRun Tool(const QStringList& args)
{
    QProcess p;
    p.start(QStringLiteral(SELFPLAY_TOOL), args);
    p.waitForFinished(120000);
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, QString::fromUtf8(p.readAllStandardError())};
}

TEST(ExportTool, ExitCodesAndMessages)
{
    fixture::TempDir dir;
    const Section s = Shown(4, 100);
    ASSERT_TRUE(fixture::WriteRecording(dir.path("rec"), {s}).ok);
    ASSERT_TRUE(fixture::WriteBytes(dir.path("junk"), fixture::ProgramImage(5000)));
    const QString rec = QString::fromStdString(dir.path("rec"));
    const QString out = QString::fromStdString(dir.path("out.mp4"));
    struct Case {
        QStringList args;
        int exitCode;
        const char* says;
    };
    const Case cases[] = {
        {{"export", rec, "-o", out, "--fps", "0"}, 2, "--fps"},
        {{"export", rec, "-o", out, "--scale", "2"}, 2, "--scale"},
        {{"export", rec, "-o", out, "--bogus"}, 2, "unknown option"},
        {{"export", rec}, 2, "-o"},
        {{"export", rec, "-o", QString::fromStdString(dir.path("out.avi"))}, 2, ".mp4"},
        {{"export", rec, "-o", QString::fromStdString(dir.path("f/%d%d.png"))},
         2,
         "one frame number, %d or %0Nd (N 1 to 9)"},
        {{"export", rec, "-o", out, "--fps", "300"}, 2, "--fps"},
        {{"export", rec, "-o", out, "--fps", "1/2"}, 2, "--fps"},
        {{"export", rec, "-o", out, "--fps", "30000/1001/1"}, 2, "--fps"},
        {{"export", rec, "-o", out, "--from", "1:3"}, 2, "--from wants a frame number from 0 or a time"},
        {{"export", rec, "-o", out, "--to", "1:60"}, 2, "--to wants"},
        {{"export", rec, "-o", out, "--from", "0:00.200", "--to", "0.1s"}, 2, "is not before"},
        {{"export", rec, "-o", out, "--from", "0:00.100", "--to", "2"}, 2, "both as frames or both as times"},
        {{"export", rec, "-o", out, "--crf", "52"}, 2, "--crf wants 0 to 51"},
        {{"export", rec, "-o", out, "--crf", "20", "--qp", "20"}, 2, "not both"},
        {{"export", rec, "-o", out, "--preset", "turbo"}, 2, "--preset wants one of"},
        {{"export", rec, "-o", QString::fromStdString(dir.path("t/%d.png")), "--from", "0:00.100", "--to", "0.3s"},
         0,
         "wrote 2 images"},
        {{"export", rec, "-o", out, "--from", "3", "--to", "9"}, 2, "frames 0 to 3"},
        {{"export", rec, "-o", out, "--section", "1"}, 2, "no section 1"},
        {{"export", rec, "-o", QString::fromStdString(dir.path("f/%d.png")), "--fps", "10"}, 2, "--fps"},
        {{"export", QString::fromStdString(dir.path("missing")), "-o", out}, 1, "cannot open"},
        {{"export", QString::fromStdString(dir.path("junk")), "-o", out}, 1, "no recording"},
        {{"export", rec, "-o", QString::fromStdString(dir.path("no/such/folder/out.mp4"))}, 1, "cannot write"},
        {{"export", rec, "-o", out, "--to", "1", "--no-cursor", "--no-overlays", "--fps", "10", "--scale", "0.5"},
         0,
         ""},
    };
    for (const Case& c : cases) {
        const ToolRun r = Tool(c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << c.args.join(QLatin1Char(' ')).toStdString() << "\n" << r.err.toStdString();
        EXPECT_TRUE(r.err.contains(QLatin1String(c.says))) << r.err.toStdString();
        EXPECT_FALSE(r.err.contains(QLatin1String("%1"))) << r.err.toStdString();
    }
    const Decoded d = Decode(out.toStdString());
    EXPECT_EQ(d.width, 320);
    EXPECT_EQ(d.height, 240);
    EXPECT_NEAR(d.frames.size() / 10.0, 0.2, 0.1);
}

// A sound track longer or shorter than the pictures is cut or followed by
// silence, and the export says so with both lengths.
TEST(ExportTool, SaysWhenTheSoundIsLongerOrShorterThanThePictures)
{
    fixture::TempDir dir;
    struct Case {
        int32_t samples;  // at 8000 Hz, for ten pictures of 100 ms
        const char* says; // empty: nothing to say
    };
    const Case cases[] = {
        {4000, "section 0: the sound lasts 0.500 s, the pictures 1.000 s; silence fills the last 0.500 s"},
        {12000, "section 0: the sound lasts 1.500 s, the pictures 1.000 s; the sound is cut at the last picture"},
        {8000, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.samples);
        Section s;
        s.frames = 10;
        s.wav = fixture::MakeWav(8000, 1, c.samples);
        s.settings.soundMode = 1;
        ASSERT_TRUE(fixture::WriteRecording(dir.path("rec"), {s}).ok);
        const ToolRun r = Tool({"export", QString::fromStdString(dir.path("rec")), "-y", "-o",
                                QString::fromStdString(dir.path("out.mp4"))});
        EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
        if (*c.says)
            EXPECT_TRUE(r.err.contains(QLatin1String(c.says))) << r.err.toStdString();
        else
            EXPECT_FALSE(r.err.contains(QLatin1String("the sound lasts"))) << r.err.toStdString();
    }
}

TEST(ExportTool, InterruptedExportLeavesNoFile)
{
    fixture::TempDir dir;
    Section s;
    s.frames = 3000;
    s.frameInterval = 1000; // fifty minutes of pictures: the export is far from done when stopped
    s.indexSpacing = 100;
    ASSERT_TRUE(fixture::WriteRecording(dir.path("long.rec"), {s}).ok);
    const QString out = QString::fromStdString(dir.path("long.mp4"));

    QProcess p;
    p.start(QStringLiteral(SELFPLAY_TOOL), {"export", QString::fromStdString(dir.path("long.rec")), "-o", out});
    ASSERT_TRUE(p.waitForStarted());
    // Stop it once it writes: the hidden file beside the output has appeared.
    const QDir folder(QString::fromStdString(dir.dir()));
    const QStringList pending{QStringLiteral(".long.mp4.*")};
    while (folder.entryList(pending, QDir::Files | QDir::Hidden).isEmpty() && p.state() == QProcess::Running)
        QThread::msleep(10);
    ASSERT_EQ(p.state(), QProcess::Running) << p.readAllStandardError().toStdString();
    p.terminate(); // SIGTERM
    ASSERT_TRUE(p.waitForFinished(60000));
    EXPECT_EQ(p.exitStatus(), QProcess::CrashExit); // it dies of the signal, after cleaning up
    EXPECT_FALSE(QFileInfo::exists(out));
    EXPECT_TRUE(folder.entryList(pending, QDir::Files | QDir::Hidden).isEmpty());
}

// Whether a signal waits to be taken by one of the process's threads.
bool SignalPending(pid_t pid, int signal)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("ShdPnd:") || line.startsWith("SigPnd:"))
            if (line.mid(7).trimmed().toULongLong(nullptr, 16) & (1ull << (signal - 1)))
                return true;
    return false;
}

// A script's background job runs with SIGINT ignored; the export must leave
// it ignored. Sent SIGINT and then SIGTERM, it dies of SIGTERM, after
// cleaning up, having ignored the first.
// A folder of five recordings, one broken, two at a time: four videos, the
// broken one named among the failures, exit 1; a rerun that skips existing
// outputs writes nothing.
TEST(ExportTool, ABatchWritesEveryVideoItCanAndNamesTheRest)
{
    fixture::TempDir dir;
    QDir().mkpath(QString::fromStdString(dir.path("in")));
    Section s;
    s.frames = 6;
    for (const char* name : {"a", "b", "c", "d"})
        ASSERT_TRUE(fixture::WriteRecording(dir.path(std::string("in/") + name + ".selfplay"), {s}).ok);
    {
        QFile broken(QString::fromStdString(dir.path("in/broken.selfplay")));
        ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
        broken.write(QByteArray(300, 'x'));
    }
    const QString out = QString::fromStdString(dir.path("out"));
    const QStringList args{"export",
                           QString::fromStdString(dir.path("in")),
                           "--output-dir",
                           out,
                           "--jobs",
                           "2",
                           "--quality",
                           "fast",
                           "--skip-existing",
                           "--progress",
                           "plain"};
    const auto run = [&](QString& err) {
        QProcess p;
        p.start(QStringLiteral(SELFPLAY_TOOL), args);
        EXPECT_TRUE(p.waitForFinished(120000));
        err = QString::fromUtf8(p.readAllStandardError());
        return p.exitCode();
    };
    QString err;
    EXPECT_EQ(run(err), 1) << err.toStdString();
    EXPECT_TRUE(err.contains(QLatin1String("4 of 5 written, 0 skipped (existing), 1 failed"))) << err.toStdString();
    EXPECT_TRUE(err.contains(QLatin1String("1 failure:\n  broken.selfplay: "))) << err.toStdString();
    EXPECT_TRUE(err.contains(QStringLiteral("5/5 · "))) << err.toStdString();
    const QStringList written = QDir(out).entryList(QDir::Files | QDir::Hidden);
    EXPECT_EQ(written, (QStringList{"a.mp4", "b.mp4", "c.mp4", "d.mp4"}));
    std::map<QString, QDateTime> times;
    for (const QString& name : written) {
        times[name] = QFileInfo(QDir(out).filePath(name)).lastModified();
        const Decoded d = Decode(QDir(out).filePath(name).toStdString());
        EXPECT_EQ(d.frames.size(), 15u) << name.toStdString(); // 0.6 s at 25 pictures/s
    }
    QThread::msleep(20);
    EXPECT_EQ(run(err), 1) << err.toStdString();
    EXPECT_TRUE(err.contains(QLatin1String("0 of 5 written, 4 skipped (existing), 1 failed"))) << err.toStdString();
    for (const QString& name : written)
        EXPECT_EQ(QFileInfo(QDir(out).filePath(name)).lastModified(), times[name]) << name.toStdString();
}

// A batch stopped halfway leaves no half video under a real name: stopped by
// SIGTERM it leaves nothing at all, killed outright only its hidden files.
TEST(ExportTool, AStoppedBatchLeavesNoHalfVideo)
{
    fixture::TempDir dir;
    Section s;
    s.frames = 3000;
    s.frameInterval = 10000; // eight hours of pictures each, 7.2 million at 240 a second
    s.indexSpacing = 100;
    ASSERT_TRUE(fixture::WriteRecording(dir.path("one.selfplay"), {s}).ok);
    ASSERT_TRUE(fixture::WriteRecording(dir.path("two.selfplay"), {s}).ok);
    for (const bool kill : {false, true}) {
        SCOPED_TRACE(kill ? "SIGKILL" : "SIGTERM");
        const QString out = QString::fromStdString(dir.path(kill ? "killed" : "stopped"));
        QProcess p;
        p.start(QStringLiteral(SELFPLAY_TOOL),
                {"export", QString::fromStdString(dir.path("one.selfplay")),
                 QString::fromStdString(dir.path("two.selfplay")), "--output-dir", out, "--jobs", "2", "--fps", "240"});
        ASSERT_TRUE(p.waitForStarted());
        // Stopped once it writes: a hidden file has appeared (each export is
        // minutes from done).
        const QDir folder(out);
        while (folder.entryList({QStringLiteral(".*")}, QDir::Files | QDir::Hidden).isEmpty() &&
               p.state() == QProcess::Running)
            p.waitForFinished(10); // also sees the process end
        ASSERT_EQ(p.state(), QProcess::Running) << p.readAllStandardError().toStdString();
        if (kill)
            p.kill();
        else
            p.terminate();
        ASSERT_TRUE(p.waitForFinished(60000));
        EXPECT_EQ(p.exitStatus(), QProcess::CrashExit);
        const QString err = QString::fromUtf8(p.readAllStandardError());
        for (const QString& name : folder.entryList(QDir::Files | QDir::Hidden))
            EXPECT_TRUE(kill && name.startsWith(QLatin1Char('.'))) << name.toStdString() << "\n" << err.toStdString();
    }
}

TEST(ExportTool, AnIgnoredInterruptStaysIgnored)
{
    fixture::TempDir dir;
    Section s;
    s.frames = 3000;
    s.frameInterval = 1000; // far from done when the signals come
    s.indexSpacing = 100;
    ASSERT_TRUE(fixture::WriteRecording(dir.path("long.rec"), {s}).ok);
    const std::string out = dir.path("long.mp4");
    const std::string tool = SELFPLAY_TOOL;
    const std::string in = dir.path("long.rec");
    char* argv[] = {const_cast<char*>(tool.c_str()), const_cast<char*>("export"),    const_cast<char*>(in.c_str()),
                    const_cast<char*>("-o"),         const_cast<char*>(out.c_str()), nullptr};
    // The child inherits an ignored SIGINT through exec, as from a shell.
    struct sigaction ignore {
    }, old{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGINT, &ignore, &old);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, tool.c_str(), nullptr, nullptr, argv, environ);
    sigaction(SIGINT, &old, nullptr);
    ASSERT_EQ(spawned, 0);

    const QDir folder(QString::fromStdString(dir.dir()));
    const QStringList pending{QStringLiteral(".long.mp4.*")};
    int status = 0;
    while (folder.entryList(pending, QDir::Files | QDir::Hidden).isEmpty() && waitpid(pid, &status, WNOHANG) == 0)
        QThread::msleep(10);
    ASSERT_FALSE(folder.entryList(pending, QDir::Files | QDir::Hidden).isEmpty()) << "the export ended early";
    ::kill(pid, SIGINT);
    // SIGTERM only once the SIGINT is gone: a caught one waits among the
    // process's pending signals until a thread takes it, an ignored one is
    // dropped at once.
    while (SignalPending(pid, SIGINT))
        QThread::msleep(1);
    ::kill(pid, SIGTERM);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(out)));
    EXPECT_TRUE(folder.entryList(pending, QDir::Files | QDir::Hidden).isEmpty());
}

} // namespace
