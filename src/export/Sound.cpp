// SPDX-License-Identifier: GPL-3.0-or-later
#include "export/Sound.h"

#include "export/OutputFiles.h"
#include "media/SoundExtract.h"

#include <sndfile.h>

extern "C" {
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <QDir>
#include <vector>

namespace {

// Unpacks a section's sound into a temporary file, then decodes and converts it piece by piece as
// samples are asked for. open() makes an object only when the track can be decoded; start() must
// succeed before read(), and may be called again for another position or format. read() draws on a
// fifo that refill() feeds, one chunk at a time through the resampler. inputDone_ marks the end of
// the track, flushed_ the end of everything the resampler can give.
constexpr int kReadChunk = 4096; // track frames decoded per step
constexpr int kLowestRate = 1000;
constexpr int kHighestRate = 384000;

} // namespace

std::unique_ptr<SectionSound> SectionSound::open(Stream& file, const SectionData& section, int sectionNumber,
                                                 MessageSink& messages, const std::atomic<bool>* cancel,
                                                 bool& interrupted)
{
    interrupted = false;
    if (!section.hasSound())
        return nullptr;
    std::unique_ptr<SectionSound> sound(new SectionSound());
    sound->wav_.setFileTemplate(QDir::tempPath() + QStringLiteral("/selfplay-export-XXXXXX.wav"));
    if (!sound->wav_.open()) {
        messages.showMessage((QStringLiteral("section %1: no temporary file for its sound (%2); exported silent")
                                  .arg(sectionNumber)
                                  .arg(sound->wav_.errorString()))
                                 .toStdString());
        return nullptr;
    }
    // Reading is confined to the sound block until clearWindow(), which runs before the outcome is
    // looked at, so no return leaves the window set on the caller's stream.
    file.setWindow(section.soundBlockStart, section.soundBlockEnd());
    file.seek(section.soundBlockStart);
    bool writeFailed = false;
    QString why;
    TrackBound bound = TrackBoundOf(section);
    const int fd = sound->wav_.handle();
    bound.room = [fd](int64_t bytes) { return DescriptorHasRoom(fd, bytes); };
    const int32_t result = ExtractSoundTo(
        file, section.settings.soundMode,
        [&](const uint8_t* data, std::size_t n) {
            // Returning false asks the extraction to stop. The two flags tell the reasons apart
            // afterwards; a cancel is tested first and ends without a message.
            if (cancel && cancel->load()) {
                interrupted = true;
                return false;
            }
            // Straight to the descriptor, for the system's reason when it fails.
            writeFailed = !WriteAll(sound->wav_.handle(), data, n, why);
            return !writeFailed;
        },
        messages, nullptr, bound);
    file.clearWindow();
    if (interrupted)
        return nullptr;
    if (writeFailed) {
        messages.showMessage(
            QStringLiteral("section %1: its sound cannot be unpacked into a temporary file in %2 (%3); "
                           "exported silent")
                .arg(sectionNumber)
                .arg(QDir::tempPath(), why)
                .toStdString());
        return nullptr;
    }
    if (result != 1) {
        messages.showMessage("读取声音失败");
        return nullptr;
    }
    // The bytes were written through the descriptor, whose position now stands behind them.
    // libsndfile reads from where the descriptor stands, so it must go back to 0.
    if (!sound->wav_.flush() || !sound->wav_.seek(0)) {
        messages.showMessage(
            (QStringLiteral("section %1: its sound cannot be read back; exported silent").arg(sectionNumber))
                .toStdString());
        return nullptr;
    }
    SF_INFO info{};
    // SF_FALSE: sf_close leaves the descriptor open, as it belongs to wav_.
    sound->sound_ = sf_open_fd(sound->wav_.handle(), SFM_READ, &info, SF_FALSE);
    // Rates outside what sound cards play would make the converter's buffers
    // huge (a track of 1 Hz becomes 48000 samples per input sample).
    if (!sound->sound_ || info.channels < 1 || info.samplerate < kLowestRate || info.samplerate > kHighestRate) {
        messages.showMessage(
            (QStringLiteral("section %1: its sound track cannot be decoded (%2); exported silent")
                 .arg(sectionNumber)
                 .arg(sound->sound_ ? QStringLiteral("%1 Hz, %2 channels").arg(info.samplerate).arg(info.channels)
                                    : QString::fromUtf8(sf_strerror(nullptr))))
                .toStdString());
        return nullptr;
    }
    sound->rate_ = info.samplerate;
    sound->channels_ = info.channels;
    sound->frames_ = info.frames;
    return sound;
}

// Members are destroyed after this body, so the decoder is closed while the descriptor of wav_ is
// still open.
SectionSound::~SectionSound()
{
    if (sound_)
        sf_close(sound_);
    swr_free(&swr_);
    if (fifo_)
        av_audio_fifo_free(fifo_);
}

bool SectionSound::start(int64_t ms, int outRate, int outChannels, QString& error)
{
    // Drops what an earlier start() left, samples included. fifo_ is set to null at once, since a
    // failure further down would otherwise leave the destructor to free it twice.
    swr_free(&swr_);
    if (fifo_)
        av_audio_fifo_free(fifo_);
    fifo_ = nullptr;
    inputDone_ = false;
    flushed_ = false;
    AVChannelLayout in{};
    AVChannelLayout out{};
    av_channel_layout_default(&in, channels_);
    av_channel_layout_default(&out, outChannels);
    const int status =
        swr_alloc_set_opts2(&swr_, &out, AV_SAMPLE_FMT_FLTP, outRate, &in, AV_SAMPLE_FMT_FLT, rate_, 0, nullptr);
    av_channel_layout_uninit(&in);
    av_channel_layout_uninit(&out);
    // The converter's own up-mix puts a mono track 3 dB lower on each side,
    // as for a centre speaker; beside stereo sections it would sound quieter.
    const double bothSides[2] = {1.0, 1.0};
    const bool upMix = channels_ == 1 && outChannels == 2;
    // The matrix must be set before swr_init. It has a row for each output and a column for each
    // input channel, hence the stride of 1.
    if (status < 0 || (upMix && swr_set_matrix(swr_, bothSides, 1) < 0) || swr_init(swr_) < 0) {
        error = QStringLiteral("the sound resampler cannot convert %1 Hz, %2 channels").arg(rate_).arg(channels_);
        return false;
    }
    outChannels_ = outChannels;
    fifo_ = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, outChannels, kReadChunk);
    if (!fifo_) {
        error = QStringLiteral("out of memory for the sound");
        return false;
    }
    // Whole seconds and the rest are converted apart, which keeps the products small: 1500 ms at
    // 44100 Hz is 44100 + 22050 = frame 66150.
    const int64_t frame = ms / 1000 * rate_ + ms % 1000 * rate_ / 1000;
    if (sf_seek(sound_, frame, SEEK_SET) < 0)
        inputDone_ = true; // the track is shorter than the start: silence
    return true;
}

// Moves one chunk from the track through the resampler into the fifo. True means that another call
// may bring more, even if this one made no samples because the resampler kept its input. The last
// flush and any failure set flushed_, after which each call returns false at once.
bool SectionSound::refill()
{
    if (flushed_)
        return false;
    int got = 0;
    if (!inputDone_) {
        input_.resize(static_cast<std::size_t>(kReadChunk) * static_cast<std::size_t>(channels_));
        got = static_cast<int>(sf_readf_float(sound_, input_.data(), kReadChunk));
        if (got <= 0) {
            got = 0;
            inputDone_ = true;
        }
    }
    // At the end of the track the resampler gives back what it still holds.
    const bool flush = got == 0;
    const int capacity = swr_get_out_samples(swr_, got);
    if (capacity < 0) {
        flushed_ = true;
        return false;
    }
    // One sample more than the resampler's upper bound, so that the planes have room even when
    // that is 0. They lie one after another in output_.
    output_.resize(static_cast<std::size_t>(outChannels_) * static_cast<std::size_t>(capacity + 1));
    std::vector<uint8_t*> planes(static_cast<std::size_t>(outChannels_));
    for (int c = 0; c < outChannels_; ++c)
        planes[static_cast<std::size_t>(c)] = reinterpret_cast<uint8_t*>(
            output_.data() + static_cast<std::size_t>(c) * static_cast<std::size_t>(capacity + 1));
    const uint8_t* in[1] = {reinterpret_cast<const uint8_t*>(input_.data())};
    // Null input makes the resampler hand out the samples it delays. Should that yield some, the
    // result is still true, and the next call ends at flushed_.
    const int made = swr_convert(swr_, planes.data(), capacity + 1, flush ? nullptr : in, got);
    if (flush)
        flushed_ = true;
    if (made < 0) {
        flushed_ = true;
        return false;
    }
    if (made > 0 && av_audio_fifo_write(fifo_, reinterpret_cast<void**>(planes.data()), made) < made) {
        flushed_ = true;
        return false;
    }
    return made > 0 || !flushed_;
}

// At equal rates one refill of 4096 frames serves four reads of 1024. The loop ends early when
// refill() has no more to give, and the samples left in the fifo make a last, shorter read.
int SectionSound::read(float* const* planes, int count)
{
    while (av_audio_fifo_size(fifo_) < count && refill()) {}
    const int n = std::min(count, av_audio_fifo_size(fifo_));
    if (n <= 0)
        return 0;
    return av_audio_fifo_read(fifo_, const_cast<void**>(reinterpret_cast<void* const*>(planes)), n);
}
