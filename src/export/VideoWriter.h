// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include "export/Export.h"
#include "export/SkippedPicture.h"

#include <QImage>
#include <QString>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct AVFormatContext;
struct AVCodecContext;
struct AVStream;
struct AVFrame;
struct AVPacket;
struct AVAudioFifo;
struct SwsContext;

// A video file (MP4, Matroska or QuickTime) with one H.264 or AV1 picture stream at
// a constant frame rate and, when asked for, one AAC sound stream (FFmpeg's
// libraries).
class VideoWriter {
public:
    struct Config {
        int width = 0; // of the pictures handed in
        int height = 0;
        double scale = 1.0;
        FrameRate fps;
        QString container = QStringLiteral("mp4"); // FFmpeg's name of the format
        VideoQuality quality;
        int sampleRate = 0; // 0: no sound stream
        int channels = 0;
        QString title; // of the file, when not empty
        struct Chapter {
            int64_t startMs = 0;
            int64_t endMs = 0;
            QString title;
        };
        std::vector<Chapter> chapters;
    };

    // Opens path (written in the container asked for, whatever its name) and
    // sets the encoders up.
    // nullptr and the reason in error on failure.
    static std::unique_ptr<VideoWriter> open(const std::string& path, const Config& config, QString& error);
    ~VideoWriter();
    VideoWriter(const VideoWriter&) = delete;
    VideoWriter& operator=(const VideoWriter&) = delete;

    // The encoded size: the scaled picture padded to even.
    int width() const;
    int height() const;

    // The next picture of the video; repeat = the same picture as the one before
    // (not converted again, and with libx264 not encoded again either: a
    // picture of skipped blocks shows it).
    bool writePicture(const QImage& picture, bool repeat, QString& error);
    // Sound: planar float samples at the configured rate, and silence.
    bool writeSound(const float* const* planes, int count, QString& error);
    bool writeSilence(int64_t count, QString& error);
    // Drains the encoders and finishes the file.
    bool finish(QString& error);

private:
    VideoWriter() = default;
    bool encode(AVCodecContext* codec, AVStream* stream, const AVFrame* frame, AVPacket* packet, QString& error);
    bool writePacket(AVCodecContext* codec, AVStream* stream, AVPacket* packet, QString& error);
    bool writeEncodedPicture(QString& error);
    void encodeSound();
    bool takeSoundFrame(QString& error);
    void stopSound();
    void convertScaled(const QImage& rgb);
    void convertChangedTiles(const QImage& rgb, bool all);
    void convertTile(int top, int rows, int tile, int tiles);
    int chromaShift() const { return config_.quality.chroma444 || config_.quality.lossless ? 0 : 1; }

    Config config_;
    AVFormatContext* format_ = nullptr;
    AVCodecContext* video_ = nullptr;
    AVCodecContext* audio_ = nullptr;
    AVStream* videoStream_ = nullptr;
    AVStream* audioStream_ = nullptr;
    AVFrame* picture_ = nullptr;
    AVFrame* soundFrame_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVAudioFifo* fifo_ = nullptr;
    SwsContext* sws_ = nullptr; // a scaled picture, whole
    struct AvFree {
        void operator()(uint8_t* p) const;
    };
    std::unique_ptr<uint8_t, AvFree> keptBuffer_;
    QImage kept_; // the last picture in RGB (at full size padded to the even size)
    // Tiles of a full-size picture: [bottom band][last column], when these are other sizes.
    SwsContext* tileSws_[2][2] = {};
    std::vector<bool> changedTiles_;
    // Repeated pictures written as skipped pictures, when the stream allows
    // them: their times, written after the encoder's picture before them.
    std::optional<SkippedPicture> skipped_;
    std::deque<int64_t> skips_;
    uint32_t skippedSinceIdr_ = 0;
    uint32_t frameNum_ = 0; // of the last picture written
    int keyInterval_ = 250; // a key picture every this many output pictures

    // The sound is encoded on a thread of its own while the pictures are
    // made: the samples wait in fifo_ (a second of them at most), and the
    // packets of both encoders go to the file under fileMutex_.
    std::thread soundThread_;
    std::mutex soundMutex_;                // fifo_ and the flags below
    std::condition_variable soundWaiting_; // samples, or the end, for the thread
    std::condition_variable soundTaken_;   // room in the fifo, or a failure
    bool soundEnd_ = false;                // no more samples: encode the rest and drain the encoder
    bool soundStop_ = false;               // give up at once
    bool soundFailed_ = false;
    QString soundError_;
    std::mutex fileMutex_;
    AVPacket* soundPacket_ = nullptr;
    int soundFrameSize_ = 1024;
    int64_t picturesWritten_ = 0;
    int64_t samplesWritten_ = 0;
    bool headerWritten_ = false;
    bool fileOpen_ = false;
};

// The H.264 encoder used: libx264 when present, else the first one there is.
QString H264EncoderName();
bool Av1EncoderAvailable();
