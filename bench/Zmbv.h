// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The peer codec: libavcodec's ZMBV (zip motion blocks) in its 16-bit 5-6-5
// form, the lossless screen codec closest to our word-run pictures.
#include "Content.h"

#include <QImage>
#include <QString>
#include <memory>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

namespace bench {

// libav objects freed by their own functions.
struct AvFree {
    void operator()(AVCodecContext* p) const;
    void operator()(AVFrame* p) const;
    void operator()(AVPacket* p) const;
    void operator()(SwsContext* p) const;
};
template <class T>
using AvPtr = std::unique_ptr<T, AvFree>;

// What the encoder takes, and the library version (for the report).
QString ZmbvInputFormats();
QString LibavVersion();

class ZmbvEncoder {
public:
    ZmbvEncoder(int width, int height, int keyInterval);
    bool ok() const { return error_.isEmpty(); }
    QString error() const { return error_; }
    // An RGB32 picture, reduced to 5-6-5 as our BMP pictures are.
    void encode(const QImage& picture, std::vector<ZmbvPacket>& out);
    void finish(std::vector<ZmbvPacket>& out);

private:
    void drain(std::vector<ZmbvPacket>& out);
    QString error_;
    AvPtr<AVCodecContext> context_;
    AvPtr<AVFrame> frame_;
    AvPtr<AVPacket> packet_;
    int64_t pts_ = 0;
};

// Decodes packets and converts each picture into an RGB32 QImage.
class ZmbvDecoder {
public:
    ZmbvDecoder(int width, int height);
    bool ok() const { return error_.isEmpty(); }
    QString error() const { return error_; }
    // Forget the reference picture (before decoding from a key frame anew).
    void reset();
    // Decodes one packet; with convert, also turns the picture into target.
    bool decode(const ZmbvPacket& packet, QImage& target, bool convert = true);

private:
    QString error_;
    int width_, height_;
    AvPtr<AVCodecContext> context_;
    AvPtr<AVFrame> frame_;
    AvPtr<AVPacket> packet_;
    AvPtr<SwsContext> scaler_;
    int scalerFormat_ = -1;
};

} // namespace bench
