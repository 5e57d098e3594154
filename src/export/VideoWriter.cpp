// SPDX-License-Identifier: GPL-3.0-or-later
#include "export/VideoWriter.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

namespace {

// The settings of each quality, chosen by measurement on screen content
// (bench/export, bench/README.md). None uses B-frames, so that a picture that
// repeats the one before is written as a picture of skipped blocks at no cost
// (screen pictures are still most of the time).
// fast: the fastest preset at a constant quantiser: the rate control of a
// constant quality would cost as much again as the encoding itself (it
// analyses every picture at quarter size). 16 keeps text crisp.
// good and small: a constant rate factor, whose rate control spends the bits
// where pictures change, and key pictures 20 s apart (a full-HD key picture
// of a desktop costs as much as many seconds of typing; 10 s made a fifth of
// the file). good (faster, 16, with the uneven multi-hexagon motion search,
// which finds scrolled text: 17 % smaller at less time) is about the size of
// x264's medium preset at the rate factor 18 at a higher SSIM, in less time;
// small (veryslow, 20) keeps an SSIM above 0.9995.
struct X264Settings {
    const char* preset;
    std::optional<int> crf;
    std::optional<int> qp;
    const char* params;
    int keySeconds; // a key picture every this many seconds
};
X264Settings SettingsOf(VideoQualityProfile profile)
{
    switch (profile) {
    case VideoQualityProfile::Fast:
        return {"ultrafast", std::nullopt, 16, "", 10};
    case VideoQualityProfile::Good:
        return {"faster", 16, std::nullopt, "bframes=0:me=umh", 20};
    case VideoQualityProfile::Small:
        return {"veryslow", 20, std::nullopt, "bframes=0", 20};
    }
    return {"ultrafast", std::nullopt, 16, "", 10};
}
// SVT-AV1: its screen-content tools (palette and intra block copy) on.
constexpr int kAv1Preset = 8;
constexpr int kAv1Crf = 30;
constexpr int kAv1KeySeconds = 20;
constexpr int kSoundBitRatePerChannel = 64000;

QString AvError(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return QString::fromUtf8(text);
}

const AVCodec* FindH264Encoder()
{
    if (const AVCodec* x264 = avcodec_find_encoder_by_name("libx264"))
        return x264;
    return avcodec_find_encoder(AV_CODEC_ID_H264);
}

// Rows and columns converted together when only part of a picture changed
// (even, for the half-size colour planes; from RGB the converter averages
// the colour of pixel pairs across, so that tiles that start at even columns
// convert as the whole row would). The last tile of a row takes the columns
// left over.
constexpr int kBandRows = 16;
// The 4:2:0 colour of each 2 x 2 block is its pixels' mean (a box filter):
// it keeps the tiles independent and is sharper than the bilinear filter.
constexpr int kChromaFilter = SWS_AREA;
constexpr int kTileColumns = 128;

int TileCount(int width)
{
    return std::max(1, width / kTileColumns);
}

// RGB32 (B, G, R, X in memory on this little-endian machine) to 4:2:0 or
// 4:4:4 with the HD colour matrix, full range in, video range out.
SwsContext* MakeConverter(int fromWidth, int fromHeight, int toWidth, int toHeight, AVPixelFormat format, int flags)
{
    SwsContext* sws = sws_getContext(fromWidth, fromHeight, AV_PIX_FMT_BGRA, toWidth, toHeight, format,
                                     flags | SWS_ACCURATE_RND, nullptr, nullptr, nullptr);
    if (sws) {
        const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
        sws_setColorspaceDetails(sws, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
    }
    return sws;
}

int EvenUp(int v)
{
    return v + (v & 1);
}

int EvenNear(int size, double scale)
{
    return std::max(2, 2 * static_cast<int>(std::lround(size * scale / 2)));
}

} // namespace

bool Av1EncoderAvailable()
{
    return avcodec_find_encoder_by_name("libsvtav1") != nullptr;
}

QString H264EncoderName()
{
    const AVCodec* codec = FindH264Encoder();
    return codec ? QString::fromUtf8(codec->name) : QString();
}

std::unique_ptr<VideoWriter> VideoWriter::open(const std::string& path, const Config& config, QString& error)
{
    av_log_set_level(AV_LOG_ERROR);
    std::unique_ptr<VideoWriter> w(new VideoWriter());
    w->config_ = config;
    const QByteArray container = config.container.toLatin1();
    if (avformat_alloc_output_context2(&w->format_, nullptr, container.constData(), path.c_str()) < 0 || !w->format_) {
        error = QStringLiteral("this FFmpeg cannot write %1 files").arg(config.container);
        return nullptr;
    }
    const VideoQuality& q = config.quality;
    const bool av1 = q.codec == VideoCodecKind::Av1;
    const AVCodec* h264 = av1 ? avcodec_find_encoder_by_name("libsvtav1") : FindH264Encoder();
    if (!h264) {
        error = av1 ? QStringLiteral("this FFmpeg has no SVT-AV1 encoder (libsvtav1)")
                    : QStringLiteral("this FFmpeg has no H.264 encoder (libx264 or another)");
        return nullptr;
    }
    const bool full = q.chroma444 || q.lossless;
    if (av1 && full) {
        error = QStringLiteral("SVT-AV1 writes 4:2:0 colour only: no --chroma 444 or --lossless with -c av1");
        return nullptr;
    }

    AVCodecContext* v = w->video_ = avcodec_alloc_context3(h264);
    if (!v) {
        error = QStringLiteral("out of memory");
        return nullptr;
    }
    // 4:2:0 takes even sizes only: a full-size picture is padded, a scaled
    // one is scaled to the nearest even size. 4:4:4 is padded the same way,
    // so that every export of a recording has one size.
    v->width = config.scale == 1.0 ? EvenUp(config.width) : EvenNear(config.width, config.scale);
    v->height = config.scale == 1.0 ? EvenUp(config.height) : EvenNear(config.height, config.scale);
    v->time_base = AVRational{config.fps.den, config.fps.num};
    v->framerate = AVRational{config.fps.num, config.fps.den};
    v->pix_fmt = full ? AV_PIX_FMT_YUV444P : AV_PIX_FMT_YUV420P;
    v->color_range = AVCOL_RANGE_MPEG;
    v->colorspace = AVCOL_SPC_BT709;
    v->color_primaries = AVCOL_PRI_BT709;
    v->color_trc = AVCOL_TRC_BT709;
    v->thread_count = q.threads;
    w->keyInterval_ = std::max(1, static_cast<int>(std::lround(kAv1KeySeconds * config.fps.value())));
    if (av1) {
        av_opt_set_int(v->priv_data, "preset", q.preset ? q.preset->toInt() : kAv1Preset, 0);
        av_opt_set_int(v->priv_data, "crf", q.crf.value_or(kAv1Crf), 0);
        av_opt_set(v->priv_data, "svtav1-params", "scm=1", 0);
    } else if (std::strcmp(h264->name, "libx264") == 0) {
        X264Settings x = SettingsOf(q.profile);
        QByteArray preset = q.preset ? q.preset->toLatin1() : QByteArray(x.preset);
        QByteArray params = q.preset ? QByteArray() : QByteArray(x.params);
        if (q.crf || q.qp) {
            x.crf = q.crf;
            x.qp = q.qp;
        }
        if (q.lossless) {
            // Lossless: quantiser 0, and at least veryfast, whose CABAC and
            // motion search make it about half the size of ultrafast's.
            x.crf.reset();
            x.qp = 0;
            const auto* const at = std::find(std::begin(kVideoPresets), std::end(kVideoPresets), preset.toStdString());
            if (at - std::begin(kVideoPresets) < 2)
                preset = "veryfast";
            // Without loss the motion search decides the size: the finer
            // one and every partition make fast presets smaller than x264's
            // own lossless medium (veryslow has them already).
            if (!q.preset && q.profile != VideoQualityProfile::Small)
                params = "bframes=0:me=umh:subme=8:partitions=all";
        }
        av_opt_set(v->priv_data, "preset", preset.constData(), 0);
        if (const std::optional<int> crf = x.crf; crf.has_value())
            av_opt_set_double(v->priv_data, "crf", crf.value_or(0), 0);
        else
            av_opt_set_int(v->priv_data, "qp", x.qp.value_or(16), 0);
        if (!params.isEmpty())
            av_opt_set(v->priv_data, "x264-params", params.constData(), 0);
        w->keyInterval_ = std::max(1, static_cast<int>(std::lround(x.keySeconds * config.fps.value())));
    }
    v->gop_size = w->keyInterval_;
    if (w->format_->oformat->flags & AVFMT_GLOBALHEADER)
        v->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (const int e = avcodec_open2(v, h264, nullptr); e < 0) {
        error = QStringLiteral("the H.264 encoder %1 does not start for %2 x %3 at %4 frames/s: %5")
                    .arg(QString::fromUtf8(h264->name))
                    .arg(v->width)
                    .arg(v->height)
                    .arg(config.fps.value(), 0, 'g', 6)
                    .arg(AvError(e));
        return nullptr;
    }
    w->videoStream_ = avformat_new_stream(w->format_, nullptr);
    if (!w->videoStream_ || avcodec_parameters_from_context(w->videoStream_->codecpar, v) < 0) {
        error = QStringLiteral("out of memory");
        return nullptr;
    }
    w->videoStream_->time_base = v->time_base;
    w->videoStream_->avg_frame_rate = v->framerate;
    if (std::strcmp(h264->name, "libx264") == 0 && v->has_b_frames == 0 && v->extradata)
        w->skipped_ = SkippedPicture::fromParameterSets(v->extradata, static_cast<std::size_t>(v->extradata_size));

    if (config.sampleRate > 0) {
        const AVCodec* aac = avcodec_find_encoder_by_name("aac");
        if (!aac)
            aac = avcodec_find_encoder(AV_CODEC_ID_AAC);
        if (!aac) {
            error = QStringLiteral("this FFmpeg has no AAC encoder");
            return nullptr;
        }
        AVCodecContext* a = w->audio_ = avcodec_alloc_context3(aac);
        if (!a) {
            error = QStringLiteral("out of memory");
            return nullptr;
        }
        a->sample_fmt = AV_SAMPLE_FMT_FLTP;
        a->sample_rate = config.sampleRate;
        av_channel_layout_default(&a->ch_layout, config.channels);
        a->bit_rate = kSoundBitRatePerChannel * config.channels;
        a->time_base = AVRational{1, config.sampleRate};
        if (w->format_->oformat->flags & AVFMT_GLOBALHEADER)
            a->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        if (const int e = avcodec_open2(a, aac, nullptr); e < 0) {
            error = QStringLiteral("the AAC encoder does not start for %1 Hz, %2 channels: %3")
                        .arg(config.sampleRate)
                        .arg(config.channels)
                        .arg(AvError(e));
            return nullptr;
        }
        w->audioStream_ = avformat_new_stream(w->format_, nullptr);
        if (!w->audioStream_ || avcodec_parameters_from_context(w->audioStream_->codecpar, a) < 0) {
            error = QStringLiteral("out of memory");
            return nullptr;
        }
        w->audioStream_->time_base = a->time_base;
        const int frameSize = a->frame_size > 0 ? a->frame_size : 1024;
        w->soundFrameSize_ = frameSize;
        w->fifo_ = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, config.channels, config.sampleRate + frameSize);
        w->soundFrame_ = av_frame_alloc();
        w->soundPacket_ = av_packet_alloc();
        if (!w->fifo_ || !w->soundFrame_ || !w->soundPacket_) {
            error = QStringLiteral("out of memory");
            return nullptr;
        }
        w->soundFrame_->format = AV_SAMPLE_FMT_FLTP;
        w->soundFrame_->sample_rate = config.sampleRate;
        w->soundFrame_->nb_samples = frameSize;
        av_channel_layout_copy(&w->soundFrame_->ch_layout, &a->ch_layout);
        if (av_frame_get_buffer(w->soundFrame_, 0) < 0) {
            error = QStringLiteral("out of memory");
            return nullptr;
        }
    }

    // The picture frame: padding (right column, bottom row of odd sizes) black.
    w->picture_ = av_frame_alloc();
    w->packet_ = av_packet_alloc();
    if (!w->picture_ || !w->packet_) {
        error = QStringLiteral("out of memory");
        return nullptr;
    }
    w->picture_->format = v->pix_fmt;
    w->picture_->width = v->width;
    w->picture_->height = v->height;
    if (av_frame_get_buffer(w->picture_, 0) < 0) {
        error = QStringLiteral("no memory for a %1 x %2 picture").arg(v->width).arg(v->height);
        return nullptr;
    }
    std::memset(w->picture_->data[0], 16, static_cast<std::size_t>(w->picture_->linesize[0]) * v->height);
    const int chromaRows = v->height >> w->chromaShift();
    std::memset(w->picture_->data[1], 128, static_cast<std::size_t>(w->picture_->linesize[1]) * chromaRows);
    std::memset(w->picture_->data[2], 128, static_cast<std::size_t>(w->picture_->linesize[2]) * chromaRows);

    // The converter reads whole vectors: its source rows are aligned and
    // padded, and a spare row follows the last.
    const int keptWidth = config.scale == 1.0 ? v->width : config.width;
    const int keptHeight = config.scale == 1.0 ? v->height : config.height;
    const std::size_t stride = (static_cast<std::size_t>(keptWidth) * 4 + 63) / 64 * 64;
    w->keptBuffer_.reset(static_cast<uint8_t*>(av_mallocz(stride * (static_cast<std::size_t>(keptHeight) + 1))));
    if (!w->keptBuffer_) {
        error = QStringLiteral("no memory for a %1 x %2 picture").arg(keptWidth).arg(keptHeight);
        return nullptr;
    }
    w->kept_ =
        QImage(w->keptBuffer_.get(), keptWidth, keptHeight, static_cast<qsizetype>(stride), QImage::Format_RGB32);
    w->kept_.fill(Qt::black);
    bool converters = true;
    if (config.scale == 1.0) {
        // At full size an odd picture is padded (converting it to the even
        // size directly would stretch the half-size colour planes), and only
        // the tiles that changed are converted again: one converter for each
        // tile size there is (bottom band and last column may be other).
        const int lastWidth = v->width - (TileCount(v->width) - 1) * kTileColumns;
        for (const int rows : {kBandRows, v->height % kBandRows})
            for (const int columns : {kTileColumns, lastWidth}) {
                SwsContext*& sws = w->tileSws_[rows != kBandRows][columns != kTileColumns];
                if (rows > 0 && !sws)
                    converters =
                        converters && (sws = MakeConverter(columns, rows, columns, rows, v->pix_fmt, kChromaFilter));
            }
    } else {
        w->sws_ = MakeConverter(config.width, config.height, v->width, v->height, v->pix_fmt, SWS_AREA);
        converters = w->sws_ != nullptr;
    }
    if (!converters) {
        error = QStringLiteral("the picture converter cannot turn %1 x %2 into %3 x %4")
                    .arg(config.width)
                    .arg(config.height)
                    .arg(v->width)
                    .arg(v->height);
        return nullptr;
    }

    if (const int e = avio_open(&w->format_->pb, path.c_str(), AVIO_FLAG_WRITE); e < 0) {
        error = QStringLiteral("cannot write %1: %2").arg(QString::fromStdString(path), AvError(e));
        return nullptr;
    }
    w->fileOpen_ = true;
    if (!config.title.isEmpty())
        av_dict_set(&w->format_->metadata, "title", config.title.toUtf8().constData(), 0);
    if (!config.chapters.empty()) {
        const auto count = static_cast<unsigned>(config.chapters.size());
        auto** chapters = static_cast<AVChapter**>(av_calloc(count, sizeof(AVChapter*)));
        if (!chapters) {
            error = QStringLiteral("out of memory");
            return nullptr;
        }
        w->format_->chapters = chapters;
        for (unsigned i = 0; i < count; ++i) {
            auto* chapter = static_cast<AVChapter*>(av_mallocz(sizeof(AVChapter)));
            if (!chapter) {
                error = QStringLiteral("out of memory");
                return nullptr;
            }
            chapters[i] = chapter;
            w->format_->nb_chapters = i + 1;
            const Config::Chapter& c = config.chapters[i];
            chapter->id = i + 1;
            chapter->time_base = AVRational{1, 1000};
            chapter->start = c.startMs;
            chapter->end = c.endMs;
            av_dict_set(&chapter->metadata, "title", c.title.toUtf8().constData(), 0);
        }
    }
    AVDictionary* options = nullptr;
    // The index goes in front, so that players can start before the whole file is there.
    if (config.container != QLatin1String("matroska"))
        av_dict_set(&options, "movflags", "+faststart", 0);
    const int e = avformat_write_header(w->format_, &options);
    av_dict_free(&options);
    if (e < 0) {
        error = QStringLiteral("cannot write the video header: %1").arg(AvError(e));
        return nullptr;
    }
    w->headerWritten_ = true;
    if (w->audio_)
        w->soundThread_ = std::thread(&VideoWriter::encodeSound, w.get());
    return w;
}

VideoWriter::~VideoWriter()
{
    stopSound();
    sws_freeContext(sws_);
    for (auto& row : tileSws_)
        for (SwsContext* sws : row)
            sws_freeContext(sws);
    av_audio_fifo_free(fifo_);
    av_frame_free(&picture_);
    av_frame_free(&soundFrame_);
    av_packet_free(&packet_);
    av_packet_free(&soundPacket_);
    avcodec_free_context(&video_);
    avcodec_free_context(&audio_);
    if (format_) {
        if (fileOpen_)
            avio_closep(&format_->pb);
        avformat_free_context(format_);
    }
}

int VideoWriter::width() const
{
    return video_ ? video_->width : 0;
}

int VideoWriter::height() const
{
    return video_ ? video_->height : 0;
}

bool VideoWriter::encode(AVCodecContext* codec, AVStream* stream, const AVFrame* frame, AVPacket* packet,
                         QString& error)
{
    int e = avcodec_send_frame(codec, frame);
    if (e < 0) {
        error = QStringLiteral("the encoder refused a frame: %1").arg(AvError(e));
        return false;
    }
    while ((e = avcodec_receive_packet(codec, packet)) >= 0) {
        if (codec == video_ && skipped_) {
            if (!writeEncodedPicture(error))
                return false;
        } else if (!writePacket(codec, stream, packet, error)) {
            return false;
        }
    }
    if (e != AVERROR(EAGAIN) && e != AVERROR_EOF) {
        error = QStringLiteral("the encoder failed: %1").arg(AvError(e));
        return false;
    }
    return true;
}

bool VideoWriter::writePacket(AVCodecContext* codec, AVStream* stream, AVPacket* packet, QString& error)
{
    av_packet_rescale_ts(packet, codec->time_base, stream->time_base);
    packet->stream_index = stream->index;
    const std::lock_guard lock(fileMutex_);
    if (const int e = av_interleaved_write_frame(format_, packet); e < 0) {
        error = QStringLiteral("cannot write the video: %1").arg(AvError(e));
        return false;
    }
    return true;
}

// The encoder's picture, renumbered after the skipped pictures before it,
// and the skipped pictures that follow it.
bool VideoWriter::writeEncodedPicture(QString& error)
{
    const int64_t pts = packet_->pts;
    auto renumbered = skipped_->renumber(packet_->data, static_cast<std::size_t>(packet_->size), skippedSinceIdr_);
    if (!renumbered) {
        error = QStringLiteral("the encoder's picture %1 is not one that skipped pictures can follow").arg(pts);
        return false;
    }
    if (renumbered->idr)
        skippedSinceIdr_ = 0;
    frameNum_ = renumbered->frameNum;
    const std::vector<uint8_t>& bytes = renumbered->data;
    AVBufferRef* buffer = av_buffer_alloc(bytes.size() + AV_INPUT_BUFFER_PADDING_SIZE);
    if (!buffer) {
        error = QStringLiteral("out of memory");
        return false;
    }
    std::memcpy(buffer->data, bytes.data(), bytes.size());
    std::memset(buffer->data + bytes.size(), 0, AV_INPUT_BUFFER_PADDING_SIZE);
    av_buffer_unref(&packet_->buf);
    packet_->buf = buffer;
    packet_->data = buffer->data;
    packet_->size = static_cast<int>(bytes.size());
    if (!writePacket(video_, videoStream_, packet_, error))
        return false;
    for (int64_t at = pts + 1; !skips_.empty() && skips_.front() == at; ++at) {
        skips_.pop_front();
        const std::vector<uint8_t> skipped = skipped_->after(frameNum_);
        frameNum_ = skipped_->next(frameNum_);
        ++skippedSinceIdr_;
        if (av_new_packet(packet_, static_cast<int>(skipped.size())) < 0) {
            error = QStringLiteral("out of memory");
            return false;
        }
        std::memcpy(packet_->data, skipped.data(), skipped.size());
        packet_->pts = at;
        packet_->dts = at;
        packet_->duration = 1;
        if (!writePacket(video_, videoStream_, packet_, error))
            return false;
    }
    return true;
}

bool VideoWriter::writePicture(const QImage& picture, bool repeat, QString& error)
{
    const bool key = picturesWritten_ % keyInterval_ == 0;
    if (repeat && skipped_ && !key && picturesWritten_ > 0) {
        skips_.push_back(picturesWritten_++);
        return true;
    }
    if (!repeat || picturesWritten_ == 0) {
        const QImage rgb = picture.format() == QImage::Format_RGB32 || picture.format() == QImage::Format_ARGB32
                               ? picture
                               : picture.convertToFormat(QImage::Format_RGB32);
        if (rgb.width() != config_.width || rgb.height() != config_.height) {
            error = QStringLiteral("a picture of %1 x %2 in a video of %3 x %4")
                        .arg(rgb.width())
                        .arg(rgb.height())
                        .arg(config_.width)
                        .arg(config_.height);
            return false;
        }
        // The encoder may still hold the last picture: a copy then.
        if (av_frame_make_writable(picture_) < 0) {
            error = QStringLiteral("out of memory");
            return false;
        }
        if (config_.scale != 1.0)
            convertScaled(rgb);
        else
            convertChangedTiles(rgb, picturesWritten_ == 0);
    }
    picture_->pts = picturesWritten_++;
    picture_->pict_type = key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    // A repeat the encoder must encode (its stream takes no skipped pictures
    // of ours) gets the coarsest quantiser: nothing of the difference to the
    // picture before is left to code, so it costs a few bytes and shows that
    // picture exactly (libx264 with adaptive quantisation, which every
    // preset but ultrafast has).
    av_frame_remove_side_data(picture_, AV_FRAME_DATA_REGIONS_OF_INTEREST);
    if (repeat && !key && picturesWritten_ > 1)
        if (AVFrameSideData* side =
                av_frame_new_side_data(picture_, AV_FRAME_DATA_REGIONS_OF_INTEREST, sizeof(AVRegionOfInterest))) {
            auto* roi = reinterpret_cast<AVRegionOfInterest*>(side->data);
            *roi = AVRegionOfInterest{};
            roi->self_size = sizeof(AVRegionOfInterest);
            roi->right = picture_->width;
            roi->bottom = picture_->height;
            roi->qoffset = AVRational{1, 1};
        }
    return encode(video_, videoStream_, picture_, packet_, error);
}

void VideoWriter::convertScaled(const QImage& rgb)
{
    const std::size_t rowBytes = static_cast<std::size_t>(rgb.width()) * 4;
    for (int y = 0; y < rgb.height(); ++y)
        std::memcpy(kept_.scanLine(y), rgb.constScanLine(y), rowBytes);
    const uint8_t* planes[1] = {kept_.constBits()};
    const int stride[1] = {static_cast<int>(kept_.bytesPerLine())};
    sws_scale(sws_, planes, stride, 0, kept_.height(), picture_->data, picture_->linesize);
}

void VideoWriter::convertChangedTiles(const QImage& rgb, bool all)
{
    const std::size_t rowBytes = static_cast<std::size_t>(rgb.width()) * 4;
    const int height = kept_.height();
    const int tiles = TileCount(kept_.width());
    changedTiles_.resize(static_cast<std::size_t>(tiles));
    for (int top = 0; top < height; top += kBandRows) {
        const int rows = std::min(kBandRows, height - top);
        std::fill(changedTiles_.begin(), changedTiles_.end(), all);
        for (int y = top; y < top + rows; ++y) {
            // The padding of an odd size repeats the last column and row, so
            // that the edge keeps its colour in the half-size colour planes.
            const auto* row = reinterpret_cast<const uint32_t*>(rgb.constScanLine(std::min(y, rgb.height() - 1)));
            auto* kept = reinterpret_cast<uint32_t*>(kept_.scanLine(y));
            if (std::memcmp(kept, row, rowBytes) != 0) {
                for (int t = 0; t < tiles; ++t) {
                    const int x = t * kTileColumns;
                    const int end = t + 1 == tiles ? rgb.width() : std::min(x + kTileColumns, rgb.width());
                    if (x < end && std::memcmp(kept + x, row + x, sizeof(uint32_t) * static_cast<std::size_t>(end - x)))
                        changedTiles_[static_cast<std::size_t>(t)] = true;
                }
                std::memcpy(kept, row, rowBytes);
            }
            for (int x = rgb.width(); x < kept_.width(); ++x)
                kept[x] = kept[rgb.width() - 1];
        }
        for (int t = 0; t < tiles; ++t)
            if (changedTiles_[static_cast<std::size_t>(t)])
                convertTile(top, rows, t, tiles);
    }
}

void VideoWriter::convertTile(int top, int rows, int tile, int tiles)
{
    const int x = tile * kTileColumns;
    const int columns = tile + 1 == tiles ? kept_.width() - x : kTileColumns;
    const uint8_t* source[1] = {kept_.constScanLine(top) + static_cast<std::ptrdiff_t>(x) * 4};
    const int stride[1] = {static_cast<int>(kept_.bytesPerLine())};
    uint8_t* target[3] = {
        picture_->data[0] + static_cast<std::ptrdiff_t>(top) * picture_->linesize[0] + x,
        picture_->data[1] + static_cast<std::ptrdiff_t>(top >> chromaShift()) * picture_->linesize[1] +
            (x >> chromaShift()),
        picture_->data[2] + static_cast<std::ptrdiff_t>(top >> chromaShift()) * picture_->linesize[2] +
            (x >> chromaShift())};
    sws_scale(tileSws_[rows != kBandRows][columns != kTileColumns], source, stride, 0, rows, target,
              picture_->linesize);
}

// The thread that encodes the sound: a frame of the encoder whenever the
// fifo holds one, and at the end the rest, padded, and what the encoder keeps.
void VideoWriter::encodeSound()
{
    QString error;
    for (;;) {
        bool taken = false;
        {
            std::unique_lock lock(soundMutex_);
            soundWaiting_.wait(lock,
                               [&] { return soundStop_ || soundEnd_ || av_audio_fifo_size(fifo_) >= soundFrameSize_; });
            if (soundStop_)
                return;
            if (av_audio_fifo_size(fifo_) == 0)
                break;
            taken = takeSoundFrame(error);
        }
        soundTaken_.notify_one();
        if (!taken || !encode(audio_, audioStream_, soundFrame_, soundPacket_, error))
            break;
    }
    if (error.isEmpty() && encode(audio_, audioStream_, nullptr, soundPacket_, error))
        return;
    {
        const std::lock_guard lock(soundMutex_);
        soundFailed_ = true;
        soundError_ = error;
    }
    soundTaken_.notify_one();
}

// The next frame of samples out of the fifo; the last one, when the fifo
// holds less, padded with silence when the encoder wants whole frames.
bool VideoWriter::takeSoundFrame(QString& error)
{
    const int frameSize = soundFrameSize_;
    if (av_frame_make_writable(soundFrame_) < 0) {
        error = QStringLiteral("out of memory");
        return false;
    }
    soundFrame_->nb_samples = frameSize;
    const int n = std::min(frameSize, av_audio_fifo_size(fifo_));
    if (n < frameSize) {
        for (int c = 0; c < config_.channels; ++c)
            std::memset(soundFrame_->data[c], 0, sizeof(float) * static_cast<std::size_t>(frameSize));
        if (audio_->codec->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME)
            soundFrame_->nb_samples = n;
    }
    if (av_audio_fifo_read(fifo_, reinterpret_cast<void**>(soundFrame_->data), n) < n) {
        error = QStringLiteral("the sound buffer failed");
        return false;
    }
    soundFrame_->pts = samplesWritten_;
    samplesWritten_ += soundFrame_->nb_samples;
    return true;
}

void VideoWriter::stopSound()
{
    if (!soundThread_.joinable())
        return;
    {
        const std::lock_guard lock(soundMutex_);
        soundStop_ = true;
    }
    soundWaiting_.notify_one();
    soundThread_.join();
}

bool VideoWriter::writeSound(const float* const* planes, int count, QString& error)
{
    if (!audio_ || count <= 0)
        return true;
    {
        std::unique_lock lock(soundMutex_);
        // A second of samples waiting is plenty: the thread keeps up, or the pictures wait.
        soundTaken_.wait(lock, [&] { return soundFailed_ || av_audio_fifo_size(fifo_) < config_.sampleRate; });
        if (soundFailed_) {
            error = soundError_;
            return false;
        }
        // The fifo only reads the samples, whatever its signature says.
        if (av_audio_fifo_write(fifo_, const_cast<void**>(reinterpret_cast<const void* const*>(planes)), count) <
            count) {
            error = QStringLiteral("out of memory for the sound");
            return false;
        }
    }
    soundWaiting_.notify_one();
    return true;
}

bool VideoWriter::writeSilence(int64_t count, QString& error)
{
    if (!audio_)
        return true;
    constexpr int kChunk = 4096;
    std::vector<float> zeros(kChunk, 0.0f);
    std::vector<const float*> planes(static_cast<std::size_t>(config_.channels), zeros.data());
    while (count > 0) {
        const int n = static_cast<int>(std::min<int64_t>(count, kChunk));
        if (!writeSound(planes.data(), n, error))
            return false;
        count -= n;
    }
    return true;
}

bool VideoWriter::finish(QString& error)
{
    if (audio_) {
        {
            const std::lock_guard lock(soundMutex_);
            soundEnd_ = true;
        }
        soundWaiting_.notify_one();
        if (soundThread_.joinable())
            soundThread_.join();
        if (soundFailed_) {
            error = soundError_;
            return false;
        }
    }
    if (!encode(video_, videoStream_, nullptr, packet_, error))
        return false;
    if (!skips_.empty()) {
        error = QStringLiteral("picture %1 was never written").arg(skips_.front());
        return false;
    }
    if (const int e = av_write_trailer(format_); e < 0) {
        error = QStringLiteral("cannot finish the video file: %1").arg(AvError(e));
        return false;
    }
    fileOpen_ = false;
    if (const int e = avio_closep(&format_->pb); e < 0) {
        error = QStringLiteral("cannot finish the video file: %1").arg(AvError(e));
        return false;
    }
    return true;
}

void VideoWriter::AvFree::operator()(uint8_t* p) const
{
    av_free(p);
}
