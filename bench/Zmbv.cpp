// SPDX-License-Identifier: GPL-3.0-or-later
#include "Zmbv.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/version.h>
#include <libavutil/avutil.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <cstring>

namespace bench {

// Turns pictures into ZMBV packets and back through libavcodec, with swscale making the decoded
// frames into RGB32 images. The encoder is fed one picture per encode() and needs finish() at the
// end; both collect packets through drain(). The decoder takes packets in stream order, because a
// packet that is not a key one builds on the picture before it. Failures end up as text in error_,
// and the working methods check ok() before they touch the codec. AvFree gives each libav object
// its matching release call.
void AvFree::operator()(AVCodecContext* p) const
{
    avcodec_free_context(&p);
}
void AvFree::operator()(AVFrame* p) const
{
    av_frame_free(&p);
}
void AvFree::operator()(AVPacket* p) const
{
    av_packet_free(&p);
}
void AvFree::operator()(SwsContext* p) const
{
    sws_freeContext(p);
}

namespace {

QString AvError(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return QString::fromLatin1(text);
}

} // namespace

QString ZmbvInputFormats()
{
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_ZMBV);
    if (codec == nullptr)
        return QStringLiteral("(no ZMBV encoder)");
    QStringList names;
    // The list ends with AV_PIX_FMT_NONE; a codec without a list gives an empty string.
    for (const AVPixelFormat* f = codec->pix_fmts; f != nullptr && *f != AV_PIX_FMT_NONE; ++f)
        names << QString::fromLatin1(av_get_pix_fmt_name(*f));
    return names.join(QLatin1Char(' '));
}

QString LibavVersion()
{
    return QStringLiteral("%1 (%2)").arg(QLatin1String(LIBAVCODEC_IDENT), QLatin1String(av_version_info()));
}

ZmbvEncoder::ZmbvEncoder(int width, int height, int keyInterval)
{
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_ZMBV);
    if (codec == nullptr) {
        error_ = QStringLiteral("libavcodec has no ZMBV encoder");
        return;
    }
    context_.reset(avcodec_alloc_context3(codec));
    frame_.reset(av_frame_alloc());
    packet_.reset(av_packet_alloc());
    AVCodecContext* c = context_.get();
    c->width = width;
    c->height = height;
    // encode() packs its pixels for exactly this format, so the two must change together.
    c->pix_fmt = AV_PIX_FMT_RGB565LE;
    // One tick is a tenth of a second, so a pts that grows by 1 per picture means 10 frames per
    // second.
    c->time_base = AVRational{1, 10};
    c->framerate = AVRational{10, 1};
    // The encoder takes its key-frame distance from keyint_min; gop_size for good measure.
    c->gop_size = keyInterval;
    c->keyint_min = keyInterval;
    if (const int rc = avcodec_open2(c, codec, nullptr); rc < 0) {
        error_ = QStringLiteral("cannot open the ZMBV encoder with RGB565: %1").arg(AvError(rc));
        return;
    }
    // Format and size have to be set before the buffer is requested, since its allocation is
    // computed from them.
    frame_->format = AV_PIX_FMT_RGB565LE;
    frame_->width = width;
    frame_->height = height;
    if (const int rc = av_frame_get_buffer(frame_.get(), 0); rc < 0)
        error_ = QStringLiteral("no frame buffer: %1").arg(AvError(rc));
}

void ZmbvEncoder::encode(const QImage& picture, std::vector<ZmbvPacket>& out)
{
    if (!ok())
        return;
    // The encoder may still hold a reference to the buffer of the last frame; in that case this
    // gives the frame a buffer of its own before the pixels are overwritten.
    if (const int rc = av_frame_make_writable(frame_.get()); rc < 0) {
        error_ = AvError(rc);
        return;
    }
    const int width = picture.width();
    for (int y = 0; y < picture.height(); ++y) {
        // Pixels are read as 32-bit words, so the picture must be in a 32-bit RGB format and no
        // larger than the size given to the constructor.
        const auto* src = reinterpret_cast<const uint32_t*>(picture.constScanLine(y));
        // linesize counts bytes and may include padding, so the row offset is added before the
        // cast to 16-bit pixels.
        auto* dst = reinterpret_cast<uint16_t*>(frame_->data[0] + static_cast<std::ptrdiff_t>(y) * frame_->linesize[0]);
        for (int x = 0; x < width; ++x) {
            const uint32_t c = src[x];
            // Keeps the top 5, 6 and 5 bits of red, green and blue: 0xFF8040 becomes 0xF800 |
            // 0x0400 | 0x0008 = 0xFC08. Any alpha bits are masked away.
            dst[x] = static_cast<uint16_t>((c >> 8 & 0xF800) | (c >> 5 & 0x07E0) | (c >> 3 & 0x001F));
        }
    }
    frame_->pts = pts_++;
    if (const int rc = avcodec_send_frame(context_.get(), frame_.get()); rc < 0) {
        error_ = AvError(rc);
        return;
    }
    drain(out);
}

void ZmbvEncoder::finish(std::vector<ZmbvPacket>& out)
{
    if (!ok())
        return;
    // A null frame tells the encoder that the input has ended, so it hands out what it still
    // holds. It takes no further pictures after this.
    avcodec_send_frame(context_.get(), nullptr);
    drain(out);
}

void ZmbvEncoder::drain(std::vector<ZmbvPacket>& out)
{
    // One picture need not yield exactly one packet, so this reads until the encoder wants more
    // input or is at its end.
    while (avcodec_receive_packet(context_.get(), packet_.get()) == 0) {
        ZmbvPacket p;
        // The bytes are copied because the unref below gives up the packet's own buffer.
        p.data.assign(packet_->data, packet_->data + packet_->size);
        p.key = (packet_->flags & AV_PKT_FLAG_KEY) != 0;
        out.push_back(std::move(p));
        av_packet_unref(packet_.get());
    }
}

ZmbvDecoder::ZmbvDecoder(int width, int height) : width_(width), height_(height)
{
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_ZMBV);
    if (codec == nullptr) {
        error_ = QStringLiteral("libavcodec has no ZMBV decoder");
        return;
    }
    context_.reset(avcodec_alloc_context3(codec));
    frame_.reset(av_frame_alloc());
    packet_.reset(av_packet_alloc());
    context_->width = width;
    context_->height = height;
    // Frame threading would delay the output, while decode() expects a picture right after each
    // packet.
    context_->thread_count = 1;
    if (const int rc = avcodec_open2(context_.get(), codec, nullptr); rc < 0)
        error_ = QStringLiteral("cannot open the ZMBV decoder: %1").arg(AvError(rc));
}

void ZmbvDecoder::reset()
{
    // Needed before jumping elsewhere in the stream; decoding should then go on from a key packet.
    if (ok())
        avcodec_flush_buffers(context_.get());
}

bool ZmbvDecoder::decode(const ZmbvPacket& packet, QImage& target, bool convert)
{
    if (!ok())
        return false;
    // The packet only borrows the caller's bytes for the send; the pointer is cleared afterwards
    // so that none into the caller's vector stays behind.
    packet_->data = const_cast<uint8_t*>(packet.data.data());
    packet_->size = static_cast<int>(packet.data.size());
    packet_->flags = packet.key ? AV_PKT_FLAG_KEY : 0;
    int rc = avcodec_send_packet(context_.get(), packet_.get());
    packet_->data = nullptr;
    packet_->size = 0;
    if (rc < 0) {
        error_ = AvError(rc);
        return false;
    }
    // Exactly one picture is expected per packet, so a decoder that asks for more input counts as
    // a failure too.
    rc = avcodec_receive_frame(context_.get(), frame_.get());
    if (rc < 0) {
        error_ = AvError(rc);
        return false;
    }
    // Without conversion the target stays untouched, which lets a caller run the decoding alone.
    if (!convert)
        return true;
    // A target that already fits is reused, so a caller passing the same image again saves an
    // allocation per frame.
    if (target.width() != width_ || target.height() != height_ || target.format() != QImage::Format_RGB32)
        target = QImage(width_, height_, QImage::Format_RGB32);
    // QImage's RGB32 words are B, G, R, A bytes in memory: BGRA. One
    // conversion context for the stream (made again only if the decoder's
    // format changes).
    if (!scaler_ || frame_->format != scalerFormat_) {
        scalerFormat_ = frame_->format;
        scaler_.reset(sws_getContext(frame_->width, frame_->height, static_cast<AVPixelFormat>(frame_->format), width_,
                                     height_, AV_PIX_FMT_BGRA, SWS_POINT, nullptr, nullptr, nullptr));
    }
    if (!scaler_) {
        error_ = QStringLiteral("no conversion from %1 to BGRA")
                     .arg(QString::fromLatin1(av_get_pix_fmt_name(static_cast<AVPixelFormat>(frame_->format))));
        return false;
    }
    uint8_t* planes[1] = {target.bits()};
    const int strides[1] = {static_cast<int>(target.bytesPerLine())};
    sws_scale(scaler_.get(), frame_->data, frame_->linesize, 0, frame_->height, planes, strides);
    return true;
}

} // namespace bench
