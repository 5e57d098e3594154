// SPDX-License-Identifier: GPL-3.0-or-later
#include "export/Export.h"

#include "container/Section.h"
#include "container/Stream.h"
#include "engine/Overlay.h"
#include "export/HtmlPage.h"
#include "export/OutputFiles.h"
#include "export/PngPool.h"
#include "export/SectionPlayback.h"
#include "export/Sound.h"
#include "export/VideoWriter.h"
#include "qtdraw/OverlayPaint.h"
#include "qtdraw/QtPicture.h"

#include <QDir>
#include <QFileInfo>
#include <QPainter>
#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

namespace {

constexpr int kSoundRate = 48000;
// About three years: times in ms × frames/s × samples/s stay within 64 bits.
constexpr int64_t kLongestMs = 100'000'000'000;

// One section of the export, with the frames asked for.
struct Part {
    int number = 0;   // in the recording
    std::string name; // in the section table (GBK), empty for none
    SectionData data;
    int32_t from = 0;
    int32_t to = 0; // included
    std::unique_ptr<SectionSound> sound;

    int64_t interval() const { return data.header.frameInterval; }
    int64_t lengthMs() const { return (static_cast<int64_t>(to) - from + 1) * interval(); }
};

bool Cancelled(const std::atomic<bool>* cancel)
{
    return cancel && cancel->load();
}

// Reads the sections asked for and checks the options against them.
ExportStatus ReadParts(Stream& file, const ExportOptions& options, MessageSink& messages, QString& error,
                       std::vector<Part>& parts)
{
    ContainerLayout layout;
    const bool read = ReadContainer(file, layout, messages);
    ReportTruncatedFile(file, layout, messages);
    if (!read || layout.sections.empty()) {
        error = QStringLiteral("%1 holds no recording that can be played").arg(options.input);
        return ExportStatus::InputFault;
    }
    const int count = static_cast<int>(layout.sections.size());
    std::vector<int> numbers;
    if (options.section) {
        if (*options.section < 0 || *options.section >= count) {
            error = QStringLiteral("%1 has no section %2: its sections are 0 to %3")
                        .arg(options.input)
                        .arg(*options.section)
                        .arg(count - 1);
            return ExportStatus::BadRequest;
        }
        numbers.push_back(*options.section);
    } else {
        for (int i = 0; i < count; ++i)
            numbers.push_back(i);
    }
    if ((options.from || options.to || options.fromMs || options.toMs) && numbers.size() > 1) {
        error = QStringLiteral("--from and --to count the frames of one section: give --section 0 to %1 as well")
                    .arg(count - 1);
        return ExportStatus::BadRequest;
    }
    for (const int n : numbers) {
        Part part;
        part.number = n;
        const SectionEntry& e = layout.sections[static_cast<std::size_t>(n)];
        part.name = e.name;
        if (!ReadSection(file, e.start, e.end, part.data, messages)) {
            error = QStringLiteral("section %1 cannot be read").arg(n);
            return ExportStatus::InputFault;
        }
        const StreamHeader& h = part.data.header;
        if (h.frameInterval < 1 || h.frameCount < 1 || h.width < 1 || h.height < 1) {
            error = QStringLiteral("section %1 has no frames to show (%2 frames of %3 ms, %4 x %5 pixels)")
                        .arg(n)
                        .arg(h.frameCount)
                        .arg(h.frameInterval)
                        .arg(h.width)
                        .arg(h.height);
            return ExportStatus::InputFault;
        }
        if (static_cast<int64_t>(h.frameCount) * h.frameInterval > kLongestMs) {
            error = QStringLiteral("section %1 claims %2 frames of %3 ms, longer than any recording can be")
                        .arg(n)
                        .arg(h.frameCount)
                        .arg(h.frameInterval);
            return ExportStatus::InputFault;
        }
        part.from = options.from.value_or(0);
        part.to = options.to.value_or(h.frameCount - 1);
        const int64_t lengthMs = static_cast<int64_t>(h.frameCount) * h.frameInterval;
        if ((options.fromMs && (*options.fromMs < 0 || *options.fromMs >= lengthMs)) ||
            (options.toMs && (*options.toMs <= 0 || *options.toMs > lengthMs))) {
            error = QStringLiteral("section %1 lasts %2 ms (%3 frames of %4 ms); a time range lies within it")
                        .arg(n)
                        .arg(lengthMs)
                        .arg(h.frameCount)
                        .arg(h.frameInterval);
            return ExportStatus::BadRequest;
        }
        // From the frame shown at fromMs; up to the last frame that starts before toMs.
        if (options.fromMs)
            part.from = static_cast<int32_t>(*options.fromMs / h.frameInterval);
        if (options.toMs)
            part.to = static_cast<int32_t>((*options.toMs + h.frameInterval - 1) / h.frameInterval - 1);
        if (part.from < 0 || part.to >= h.frameCount || part.from > part.to) {
            error = QStringLiteral("section %1 has frames 0 to %2; frames %3 to %4 are not a range of it")
                        .arg(n)
                        .arg(h.frameCount - 1)
                        .arg(part.from)
                        .arg(part.to);
            return ExportStatus::BadRequest;
        }
        const int64_t spanMs = (static_cast<int64_t>(part.to) - part.from + 1) * h.frameInterval;
        if (spanMs > kLongestSectionMs && !options.to && !options.toMs) {
            error = QStringLiteral("section %1 claims %2 frames of %3 ms: %4 hours of pictures, more than a day; "
                                   "give --to to export a part of it")
                        .arg(n)
                        .arg(static_cast<int64_t>(part.to) - part.from + 1)
                        .arg(h.frameInterval)
                        .arg(static_cast<double>(spanMs) / 3600000.0, 0, 'f', 1);
            return ExportStatus::InputFault;
        }
        parts.push_back(std::move(part));
    }
    return ExportStatus::Ok;
}

ExportStatus Fail(QString& error, const QString& why, ExportStatus status)
{
    error = why;
    return status;
}

// ---------------------------------------------------------------------------
// PNG sequence: one image per recorded frame, as each frame is first shown.
// The frames are composed here in order; a pool of workers encodes them.

ExportStatus ExportPngs(Stream& file, std::vector<Part>& parts, const ExportOptions& options, MessageSink& messages,
                        QString& error, ExportProgress* progress, const std::atomic<bool>* cancel)
{
    QString why;
    const auto pattern = PngPattern::parse(options.output, why);
    if (!pattern)
        return Fail(error, why, ExportStatus::BadRequest);
    // Every name the sequence will take is checked before anything is written.
    int64_t n = 0;
    for (const Part& p : parts)
        for (int32_t k = p.from; k <= p.to; ++k, ++n)
            if (const QString refused = CheckOutput(QDir(pattern->folder).filePath(pattern->fileName(n)),
                                                    {options.input}, options.overwrite);
                !refused.isEmpty())
                return Fail(error, refused, ExportStatus::BadRequest);
    PendingSequence out;
    if (!out.create(*pattern, why))
        return Fail(error, why, ExportStatus::OutputFault);
    int64_t total = 0;
    for (const Part& p : parts)
        total += static_cast<int64_t>(p.to) - p.from + 1;
    if (progress)
        progress->setTotal(total);
    const QDir folder(pattern->folder);
    n = 0;
    for (const Part& part : parts) {
        const StreamHeader& h = part.data.header;
        PngPool pool(options.scale == 1.0 ? QSize()
                                          : QSize(std::max(1, qRound(h.width * options.scale)),
                                                  std::max(1, qRound(h.height * options.scale))));
        QtOverlayText text;
        SectionPlayback playback(file, part.data, messages, options.overlays ? &text : nullptr);
        if (!playback.start(part.from, part.to))
            return Fail(error,
                        QStringLiteral("frame %1 of section %2 cannot be composed").arg(part.from).arg(part.number),
                        ExportStatus::InputFault);
        for (;;) {
            if (Cancelled(cancel))
                return ExportStatus::Interrupted;
            const QString path = out.tempPath(n);
            QImage picture = AsQImage(playback.show(0, options.cursor)).copy();
            playback.hide();
            if (!pool.add(std::move(picture), path, folder.filePath(pattern->fileName(n))))
                return Fail(error, pool.error(), ExportStatus::OutputFault);
            ++n;
            if (progress)
                progress->setDone(n);
            if (!playback.next())
                break;
        }
        if (!pool.finish())
            return Fail(error, pool.error(), ExportStatus::OutputFault);
    }
    if (!out.commit(why))
        return Fail(error, why, ExportStatus::OutputFault);
    return ExportStatus::Ok;
}

// ---------------------------------------------------------------------------
// Video.

// The sound stream: 48 kHz, the most channels (at most two) of the
// sections' tracks; none when no section has sound. One rate for every track,
// and a high one, so that the encoder's padding of its last frame stays short.
void ChooseSound(const std::vector<Part>& parts, int& rate, int& channels)
{
    rate = 0;
    channels = 0;
    for (const Part& p : parts) {
        if (!p.sound)
            continue;
        rate = kSoundRate;
        channels = std::max(channels, std::min(2, p.sound->channels()));
    }
}

QString Seconds(int64_t ms)
{
    return QStringLiteral("%1.%2 s").arg(ms / 1000).arg(ms % 1000, 3, 10, QLatin1Char('0'));
}

// A track that ends before the pictures it goes with is followed by
// silence, and one that goes on past the section's last picture is cut there:
// both are said, with both lengths.
void NoteSoundLength(const Part& p, ExportProgress& progress)
{
    const int64_t soundMs = p.sound->lengthMs();
    const int64_t picturesMs = static_cast<int64_t>(p.data.header.frameCount) * p.interval();
    const int64_t shownUntil = (static_cast<int64_t>(p.to) + 1) * p.interval();
    const QString lengths = QStringLiteral("section %1: the sound lasts %2, the pictures %3")
                                .arg(p.number)
                                .arg(Seconds(soundMs), Seconds(picturesMs));
    if (soundMs < shownUntil) {
        const int64_t silentMs = shownUntil - std::max(soundMs, p.from * p.interval());
        progress.note(QStringLiteral("%1; silence fills the last %2").arg(lengths, Seconds(silentMs)));
    } else if (p.to == p.data.header.frameCount - 1 && soundMs > picturesMs)
        progress.note(QStringLiteral("%1; the sound is cut at the last picture").arg(lengths));
}

class VideoExport {
public:
    VideoExport(Stream& file, std::vector<Part>& parts, const ExportOptions& options, MessageSink& messages,
                ExportProgress* progress, const std::atomic<bool>* cancel)
        : file_(file), parts_(parts), options_(options), messages_(messages), progress_(progress), cancel_(cancel)
    {}

    ExportStatus run(QString& error);

private:
    ExportStatus runPart(Part& part, bool last, QString& error);
    bool soundUntil(int64_t sample, QString& error);
    // The sound sample at a time in ticks (ms × the rate's numerator), in two
    // steps to stay within 64 bits.
    int64_t sampleAt(int64_t ticks) const
    {
        const int64_t second = 1000 * static_cast<int64_t>(fps_.num);
        return ticks / second * rate_ + ticks % second * rate_ / second;
    }

    Stream& file_;
    std::vector<Part>& parts_;
    const ExportOptions& options_;
    MessageSink& messages_;
    ExportProgress* progress_;
    const std::atomic<bool>* cancel_;

    std::unique_ptr<VideoWriter> writer_;
    FrameRate fps_;
    int rate_ = 0;
    int channels_ = 0;
    int width_ = 0; // the largest picture of the sections
    int height_ = 0;
    int64_t picture_ = 0;           // output pictures written
    int64_t startMs_ = 0;           // where the current section starts in the video
    int64_t samples_ = 0;           // sound samples written
    SectionSound* sound_ = nullptr; // the current section's track, while it lasts
    std::vector<float> soundBuffer_;
};

ExportStatus VideoExport::run(QString& error)
{
    fps_ = options_.fps;
    for (const Part& p : parts_) {
        width_ = std::max(width_, p.data.header.width);
        height_ = std::max(height_, p.data.header.height);
    }
    // An output that cannot be written is found before any work is done.
    PendingFile out;
    QString why;
    if (!out.create(options_.output, why))
        return Fail(error, why, ExportStatus::OutputFault);
    for (Part& p : parts_) {
        bool interrupted = false;
        p.sound = SectionSound::open(file_, p.data, p.number, messages_, cancel_, interrupted);
        if (interrupted)
            return ExportStatus::Interrupted;
    }
    for (const Part& p : parts_)
        if (p.sound && progress_)
            NoteSoundLength(p, *progress_);
    ChooseSound(parts_, rate_, channels_);
    VideoWriter::Config config;
    config.width = width_;
    config.height = height_;
    config.scale = options_.scale;
    config.fps = fps_;
    config.container = ContainerOf(options_.output);
    config.quality = options_.quality;
    config.sampleRate = rate_;
    config.channels = channels_;
    // The title: the first caption, else the file's name; the sections, when
    // there are several, as chapters, by their names.
    for (const Part& p : parts_)
        if (const QString caption = GbkToQString(p.data.extras.captionText).trimmed();
            config.title.isEmpty() && !caption.isEmpty())
            config.title = caption;
    if (config.title.isEmpty())
        config.title = QFileInfo(options_.input).completeBaseName();
    if (parts_.size() > 1) {
        int64_t at = 0;
        for (const Part& p : parts_) {
            const QString name = GbkToQString(p.name).trimmed();
            config.chapters.push_back(
                {at, at + p.lengthMs(), name.isEmpty() ? QStringLiteral("Section %1").arg(p.number) : name});
            at += p.lengthMs();
        }
    }
    writer_ = VideoWriter::open(out.tempPath().toStdString(), config, why);
    if (!writer_)
        return Fail(error, why, ExportStatus::OutputFault);

    if (progress_) {
        int64_t totalMs = 0;
        for (const Part& p : parts_)
            totalMs += p.lengthMs();
        const int64_t pictureSpan = 1000 * int64_t{fps_.den};
        progress_->setTotal((totalMs * fps_.num + pictureSpan / 2) / pictureSpan);
    }
    for (std::size_t i = 0; i < parts_.size(); ++i) {
        const ExportStatus status = runPart(parts_[i], i + 1 == parts_.size(), error);
        if (status != ExportStatus::Ok)
            return status;
    }
    if (!writer_->finish(why))
        return Fail(error, why, ExportStatus::OutputFault);
    writer_.reset();
    if (!out.commit(why))
        return Fail(error, why, ExportStatus::OutputFault);
    return ExportStatus::Ok;
}

// Output picture n starts at n × den / num s (the frame rate being num / den)
// and is on screen for one picture's time: it shows the moment half-way
// through it, so that a change of picture, like the sound beside it, lands
// within half a picture of its recorded time. Times are kept in ticks of
// 1 / num ms so that they stay whole numbers: picture n lies at n × 1000 × den
// ticks, and recorded frame k of the part holds from (k − from) ×
// frameInterval ms after the part's start. A picture whose middle lies past
// the part's end belongs to the part after it.
ExportStatus VideoExport::runPart(Part& part, bool last, QString& error)
{
    QString why;
    QtOverlayText text;
    SectionPlayback playback(file_, part.data, messages_, options_.overlays ? &text : nullptr);
    if (!playback.start(part.from, part.to))
        return Fail(error, QStringLiteral("frame %1 of section %2 cannot be composed").arg(part.from).arg(part.number),
                    ExportStatus::InputFault);
    sound_ = part.sound.get();
    if (sound_ && !sound_->start(part.from * part.interval(), rate_, channels_, why)) {
        messages_.showMessage(
            (QStringLiteral("section %1: %2; exported silent").arg(part.number).arg(why)).toStdString());
        sound_ = nullptr;
    }
    const int64_t num = fps_.num;
    const int64_t pictureSpan = 1000 * int64_t{fps_.den};
    const int64_t start = startMs_ * num;
    int64_t end = (startMs_ + part.lengthMs()) * num;
    const int64_t frameSpan = part.interval() * num;
    const bool centred = part.data.header.width != width_ || part.data.header.height != height_;
    QImage canvas;
    if (centred) {
        canvas = QImage(width_, height_, QImage::Format_RGB32);
        canvas.fill(ColorFromWindows(part.data.settings.backColor));
    }
    struct Shown {
        int32_t frame = -1;
        std::optional<Point> cursor;
    } shown;
    bool ended = false;
    while (!ended) {
        const int64_t t = picture_ * pictureSpan;
        // A picture is kept when the greater half of its time lies within
        // the part, so the video ends within half a picture of it.
        if (2 * t + pictureSpan > 2 * end)
            break;
        // The middle of the picture (the first picture of a part may start
        // before it, by less than half a picture).
        const int64_t local = t + pictureSpan / 2 - start;
        const int32_t k = static_cast<int32_t>(std::min<int64_t>(part.from + local / frameSpan, part.to));
        while (playback.frame() < k && !ended) {
            if (!playback.next()) {
                // Playback ends the section behind a record it cannot read.
                end = start + (static_cast<int64_t>(playback.frame()) - part.from + 1) * frameSpan;
                ended = true;
            }
        }
        if (ended)
            break;
        const int64_t elapsed = (local - (static_cast<int64_t>(k) - part.from) * frameSpan) / num;
        const std::optional<Point> cursor = options_.cursor ? playback.cursorAt(elapsed) : std::nullopt;
        const bool repeat = shown.frame == k && shown.cursor == cursor;
        shown = {k, cursor};
        bool written = true;
        if (repeat) {
            written = writer_->writePicture(QImage(), true, why);
        } else {
            const QImage image = AsQImage(playback.show(elapsed, options_.cursor));
            if (centred) {
                Picture target = PictureView(canvas);
                DrawPicture(target, ReadOnlyPictureView(image), (width_ - image.width()) / 2,
                            (height_ - image.height()) / 2);
            }
            written = writer_->writePicture(centred ? canvas : image, false, why);
            playback.hide();
        }
        if (!written)
            return Fail(error, why, ExportStatus::OutputFault);
        ++picture_;
        if (progress_)
            progress_->setDone(picture_);
        if (rate_ > 0 && !soundUntil(sampleAt(std::min(picture_ * pictureSpan, end)), error))
            return ExportStatus::OutputFault;
        if (Cancelled(cancel_))
            return ExportStatus::Interrupted;
    }
    // The sound of the part fills its time; the last part's ends with the video.
    if (rate_ > 0 && !soundUntil(sampleAt(last ? picture_ * pictureSpan : end), error))
        return ExportStatus::OutputFault;
    startMs_ += (end - start) / num;
    sound_ = nullptr;
    return ExportStatus::Ok;
}

bool VideoExport::soundUntil(int64_t sample, QString& error)
{
    constexpr int kChunk = 4096;
    soundBuffer_.resize(static_cast<std::size_t>(kChunk) * static_cast<std::size_t>(channels_));
    std::vector<float*> planes(static_cast<std::size_t>(channels_));
    for (int c = 0; c < channels_; ++c)
        planes[static_cast<std::size_t>(c)] = soundBuffer_.data() + static_cast<std::size_t>(c) * kChunk;
    while (samples_ < sample) {
        const int want = static_cast<int>(std::min<int64_t>(kChunk, sample - samples_));
        if (!sound_) {
            if (!writer_->writeSilence(sample - samples_, error))
                return false;
            samples_ = sample;
            break;
        }
        const int got = sound_->read(planes.data(), want);
        if (got <= 0) {
            sound_ = nullptr; // the track ended before the pictures: silence
            continue;
        }
        if (!writer_->writeSound(planes.data(), got, error))
            return false;
        samples_ += got;
    }
    return true;
}

} // namespace

const char* const kVideoPresets[10] = {"ultrafast", "superfast", "veryfast", "faster",   "fast",
                                       "medium",    "slow",      "slower",   "veryslow", "placebo"};

bool ValidFrameRate(const FrameRate& rate)
{
    return rate.num >= 1 && rate.den >= 1 && rate.num <= kMaxRateNumerator && rate.den <= kMaxRateDenominator &&
           rate.num >= rate.den && static_cast<int64_t>(rate.num) <= 240 * static_cast<int64_t>(rate.den);
}

std::optional<ExportKind> ExportKindOf(const QString& output)
{
    if (!ContainerOf(output).isEmpty())
        return ExportKind::Video;
    if (output.endsWith(QLatin1String(".png"), Qt::CaseInsensitive) && output.contains(QLatin1Char('%')))
        return ExportKind::PngSequence;
    if (output.endsWith(QLatin1String(".html"), Qt::CaseInsensitive) ||
        output.endsWith(QLatin1String(".htm"), Qt::CaseInsensitive))
        return ExportKind::Page;
    return std::nullopt;
}

QString CheckPngPattern(const QString& pattern)
{
    QString error;
    return PngPattern::parse(pattern, error) ? QString() : error;
}

QString VideoEncoderName()
{
    return H264EncoderName();
}

bool HasAv1Encoder()
{
    return Av1EncoderAvailable();
}

QString ContainerOf(const QString& output)
{
    static const std::pair<const char*, const char*> kContainers[] = {
        {".mp4", "mp4"}, {".mkv", "matroska"}, {".mov", "mov"}};
    for (const auto& [extension, container] : kContainers)
        if (output.endsWith(QLatin1String(extension), Qt::CaseInsensitive))
            return QLatin1String(container);
    return QString();
}

ExportStatus ExportRecording(const ExportOptions& options, MessageSink& messages, QString& error,
                             ExportProgress* progress, const std::atomic<bool>* cancel)
{
    const auto kind = ExportKindOf(options.output);
    if (!kind)
        return Fail(error,
                    QStringLiteral("the output is a .mp4, .mkv or .mov file, a PNG pattern such as "
                                   "frames/%06d.png or a .html page, not ") +
                        options.output,
                    ExportStatus::BadRequest);
    if (!ValidFrameRate(options.fps) || !(options.scale > 0.0 && options.scale <= 1.0))
        return Fail(error, QStringLiteral("frames per second go from 1 to 240 and the scale from above 0 to 1"),
                    ExportStatus::BadRequest);
    if ((options.from && options.fromMs) || (options.to && options.toMs))
        return Fail(error, QStringLiteral("a range starts and ends either at a frame or at a time, not at both"),
                    ExportStatus::BadRequest);
    if (*kind == ExportKind::Video)
        if (const QString refused = CheckOutput(options.output, {options.input}, options.overwrite); !refused.isEmpty())
            return Fail(error, refused, ExportStatus::BadRequest);
    std::string why;
    auto file = FileStream::open(options.input.toStdString(), &why);
    if (!file)
        return Fail(error, QStringLiteral("cannot open %1: %2").arg(options.input, QString::fromStdString(why)),
                    ExportStatus::InputFault);
    std::vector<Part> parts;
    if (const ExportStatus status = ReadParts(*file, options, messages, error, parts); status != ExportStatus::Ok)
        return status;
    if (*kind == ExportKind::Page) {
        // The whole recording goes into the page; a part asked for is where it starts and stops.
        std::optional<PagePart> part;
        const bool ranged = options.from || options.to || options.fromMs || options.toMs;
        if (options.section || ranged) {
            part = PagePart{parts.front().number, std::nullopt, std::nullopt};
            if (ranged) {
                part->from = parts.front().from;
                part->to = parts.front().to;
            }
        }
        return WriteHtmlPage(options.input, options.output, options.overwrite, error, progress, cancel, part);
    }
    // Once for all: exports may run side by side.
    static std::once_flag fonts;
    std::call_once(fonts, InstallFontSubstitutions);
    if (*kind == ExportKind::PngSequence)
        return ExportPngs(*file, parts, options, messages, error, progress, cancel);
    return VideoExport(*file, parts, options, messages, progress, cancel).run(error);
}
