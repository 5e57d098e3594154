// SPDX-License-Identifier: GPL-3.0-or-later
#include "media/SoundExtract.h"

#include "container/Text.h"
#include "media/SoundCoding.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include <sys/statvfs.h>

namespace {

using WriteFn = std::function<bool(const uint8_t*, std::size_t)>;

// Keeps the progress window's lifetime tied to one extraction: whatever path
// the unpacking leaves by, the window is closed before any message shows.
class ProgressScope {
public:
    explicit ProgressScope(SoundProgress* progress) : progress_(progress) {}
    ~ProgressScope() { close(); }
    ProgressScope(const ProgressScope&) = delete;
    ProgressScope& operator=(const ProgressScope&) = delete;

    void begin(int32_t steps)
    {
        if (progress_) {
            progress_->begin(steps);
            open_ = true;
        }
    }
    void setPosition(int32_t position)
    {
        if (open_)
            progress_->setPosition(position);
    }
    void close()
    {
        if (open_) {
            progress_->end();
            open_ = false;
        }
    }

private:
    SoundProgress* progress_;
    bool open_ = false;
};

int32_t Fail(MessageSink& messages, ProgressScope& progress, int64_t offset, const std::string& english,
             const std::string& chinese)
{
    progress.close();
    messages.reportFault(offset, english, chinese);
    return -1;
}

int32_t Fail(MessageSink& messages, ProgressScope& progress, const SoundFault& fault)
{
    progress.close();
    fault.reportTo(messages);
    return -1;
}

int32_t FailWrite(MessageSink& messages, ProgressScope& progress, int64_t offset)
{
    return Fail(messages, progress, offset, "cannot write the sound file", "写入声音文件失败");
}

int32_t FailShort(MessageSink& messages, ProgressScope& progress, int64_t offset)
{
    return Fail(messages, progress, offset, "sound block ends early", "声音数据不完整");
}

// Where the samples of a WAV file start, when its first n bytes say.
std::optional<int64_t> DataStartIn(const uint8_t* head, std::size_t n)
{
    if (n < 12 || std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0)
        return std::nullopt;
    for (std::size_t at = 12; at + 8 <= n;) {
        if (std::memcmp(head + at, "data", 4) == 0)
            return static_cast<int64_t>(at + 8);
        const auto size = static_cast<uint32_t>(loadInt32(head + at + 4));
        at += 8 + static_cast<std::size_t>(size) + (size & 1);
    }
    return std::nullopt;
}

// The byte rate a WAV file's header gives, from its first bytes.
std::optional<int64_t> ByteRateIn(const uint8_t* head, std::size_t n)
{
    if (n < 12 || std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0)
        return std::nullopt;
    std::size_t at = 12;
    while (at + 8 <= n) {
        const auto size = static_cast<uint32_t>(loadInt32(head + at + 4));
        if (std::memcmp(head + at, "fmt ", 4) == 0) {
            if (at + 8 + 12 > n)
                return std::nullopt;
            const auto rate = static_cast<uint32_t>(loadInt32(head + at + 8 + 8));
            return rate > 0 ? std::optional<int64_t>(rate) : std::nullopt;
        }
        at += 8 + static_cast<std::size_t>(size) + (size & 1);
    }
    return std::nullopt;
}

// Hands the track on to `write` within its bounds: the first bytes are held
// until the header says how fast the track goes; then the room is asked
// for, once, and the track is cut where it runs too far past the pictures.
class TrackWriter {
public:
    enum class Stop { None, Failed, Cut, NoRoom };

    TrackWriter(const WriteFn& write, const TrackBound& bound, MessageSink& messages, int64_t blockAt)
        : write_(write), bound_(bound), messages_(messages), blockAt_(blockAt)
    {}

    // The most the block can unpack to, known before the first byte.
    void expect(int64_t blockBound) { blockBound_ = blockBound; }

    // False when the unpacking must stop; stop() says why.
    bool put(const uint8_t* data, std::size_t n)
    {
        if (!started_ && !bounded()) {
            started_ = true; // nothing to hold the track to: passed on as it comes
        } else if (!started_ && head_.empty() && ByteRateIn(data, std::min(n, kTrackHeadBytes))) {
            // The header is all in the first piece, as a recorder writes it.
            rate_ = ByteRateIn(data, std::min(n, kTrackHeadBytes));
            dataStart_ = DataStartIn(data, std::min(n, kTrackHeadBytes));
            if (!start())
                return false;
        }
        if (!started_) {
            const std::size_t take = std::min(n, kTrackHeadBytes - head_.size());
            head_.insert(head_.end(), data, data + take);
            data += take;
            n -= take;
            rate_ = ByteRateIn(head_.data(), head_.size());
            dataStart_ = DataStartIn(head_.data(), head_.size());
            if (head_.size() < kTrackHeadBytes && !rate_)
                return true;
            if (!start() || !emit(head_.data(), head_.size()))
                return false;
        }
        return n == 0 || emit(data, n);
    }
    // The end of the track: what was held past the pictures' end is written.
    bool finish()
    {
        if (!started_ && !(start() && emit(head_.data(), head_.size())))
            return false;
        if (!held_.empty() && !write_(held_.data(), held_.size())) {
            stop_ = Stop::Failed;
            return false;
        }
        held_.clear();
        return true;
    }
    Stop stop() const { return stop_; }

    // What the unpacking returns once put or finish said stop.
    int32_t stopped(MessageSink& messages, ProgressScope& progress, int64_t offset)
    {
        progress.close();
        if (stop_ == Stop::Cut)
            return 1;
        if (stop_ == Stop::NoRoom)
            return -1;
        return FailWrite(messages, progress, offset);
    }

private:
    bool bounded() const { return bound_.picturesMs >= 0 || bound_.room; }

    bool start()
    {
        started_ = true;
        // A header may claim any rate: none is taken above the most a track can have.
        const int64_t rate = std::min(rate_.value_or(kMostTrackByteRate), kMostTrackByteRate);
        // Durations beyond a year bound nothing a disk could hold.
        constexpr int64_t kUnboundedMs = int64_t{366} * 24 * 3600 * 1000;
        if (bound_.picturesMs >= 0 && bound_.picturesMs < kUnboundedMs) {
            const int64_t samplesAt = dataStart_.value_or(static_cast<int64_t>(kTrackHeadBytes));
            picturesEnd_ = samplesAt + rate * bound_.picturesMs / 1000;
            limit_ = samplesAt + rate * (bound_.picturesMs + kSoundBeyondPicturesMs) / 1000;
        }
        const int64_t most = std::min(limit_, blockBound_);
        if (bound_.room && !bound_.room(most)) {
            stop_ = Stop::NoRoom;
            messages_.reportFault(blockAt_,
                                  Format("not enough free space for the sound track, which may take %1 bytes", most),
                                  "磁盘空间不足，无法写出声音文件");
            return false;
        }
        return true;
    }

    // Up to the pictures' end the track is written as it comes; the few
    // seconds behind it are held until it is known whether the track ends
    // within them (kept) or runs on (cut at the pictures' end).
    bool emit(const uint8_t* data, std::size_t n)
    {
        if (n == 0 || stop_ == Stop::Cut)
            return true; // past a cut (unpackPastCut): read, not written
        if (written_ < picturesEnd_) {
            const auto direct =
                static_cast<std::size_t>(std::min<int64_t>(static_cast<int64_t>(n), picturesEnd_ - written_));
            if (!write_(data, direct)) {
                stop_ = Stop::Failed;
                return false;
            }
            written_ += static_cast<int64_t>(direct);
            data += direct;
            n -= direct;
        }
        if (n == 0)
            return true;
        if (written_ + static_cast<int64_t>(n) > limit_) {
            held_.clear();
            held_.shrink_to_fit();
            stop_ = Stop::Cut;
            messages_.reportFault(blockAt_,
                                  Format("the sound track runs on more than %1 s beyond the %2 ms of the section's "
                                         "pictures: it is cut where they end",
                                         kSoundBeyondPicturesMs / 1000, bound_.picturesMs),
                                  "声音比画面长得多，画面结束后的声音不播放");
            return bound_.unpackPastCut;
        }
        held_.insert(held_.end(), data, data + n);
        written_ += static_cast<int64_t>(n);
        return true;
    }

    const WriteFn& write_;
    const TrackBound& bound_;
    MessageSink& messages_;
    int64_t blockAt_;
    int64_t blockBound_ = std::numeric_limits<int64_t>::max();
    int64_t picturesEnd_ = std::numeric_limits<int64_t>::max();
    int64_t limit_ = std::numeric_limits<int64_t>::max();
    std::vector<uint8_t> held_; // the track past the pictures' end, while it may still end in time
    int64_t written_ = 0;
    bool started_ = false;
    std::vector<uint8_t> head_;
    std::optional<int64_t> rate_;      // the header's byte rate, once found
    std::optional<int64_t> dataStart_; // and where its samples start
    Stop stop_ = Stop::None;
};

void ReportUnused(Stream& file, const TrackBound& bound)
{
    if (bound.unusedBytes)
        *bound.unusedBytes = file.remaining();
}

// ---- soundMode 1: stored --------------------------------------------------

int32_t CopyStored(Stream& file, TrackWriter& track, MessageSink& messages, ProgressScope& progress,
                   const TrackBound& bound)
{
    int32_t total = 0;
    SoundFault fault;
    if (!ReadStoredLength(file, total, fault))
        return Fail(messages, progress, fault);
    const int32_t steps = total / kSoundChunk;
    track.expect(total);
    progress.begin(steps);
    std::vector<uint8_t> piece(kSoundChunk);
    // 1 when copied, 0 when the track stops there, −1 on a fault.
    auto copy = [&](std::size_t n) {
        if (!file.readExact(piece.data(), n))
            return FailShort(messages, progress, file.pos());
        if (n > 0 && !track.put(piece.data(), n))
            return track.stopped(messages, progress, file.pos()) == 1 ? 0 : -1;
        return 1;
    };
    for (int32_t i = 0; i < steps; ++i) {
        const int32_t copied = copy(kSoundChunk);
        if (copied <= 0)
            return copied < 0 ? -1 : 1;
        progress.setPosition(i);
    }
    const int32_t copied = copy(static_cast<std::size_t>(total - steps * kSoundChunk));
    if (copied <= 0)
        return copied < 0 ? -1 : 1;
    if (!track.finish())
        return track.stopped(messages, progress, file.pos());
    ReportUnused(file, bound);
    return 1;
}

// ---- soundMode 2: zlib chunks ---------------------------------------------

int32_t InflateChunks(Stream& file, TrackWriter& track, MessageSink& messages, ProgressScope& progress,
                      const TrackBound& bound)
{
    int32_t chunkCount = 0;
    SoundFault fault;
    if (!ReadChunkCount(file, chunkCount, fault))
        return Fail(messages, progress, fault);
    // No chunk inflates to more than kMaxInflatedChunk bytes.
    track.expect(int64_t{chunkCount} * kMaxInflatedChunk);
    progress.begin(chunkCount);
    std::vector<uint8_t> input(kMaxCompressedChunk);
    std::vector<uint8_t> output(kMaxInflatedChunk);
    for (int32_t i = 0; i < chunkCount; ++i) {
        const int64_t chunkAt = file.pos();
        const int64_t produced = ReadChunk(file, i, input, output, fault);
        if (produced < 0)
            return Fail(messages, progress, fault);
        if (!track.put(output.data(), static_cast<std::size_t>(produced)))
            return track.stopped(messages, progress, chunkAt);
        progress.setPosition(i);
    }
    if (!track.finish())
        return track.stopped(messages, progress, file.pos());
    ReportUnused(file, bound);
    return 1;
}

// ---- other soundMode: Huffman code ----------------------------------------

int32_t DecodeHuffman(Stream& file, TrackWriter& track, MessageSink& messages, ProgressScope& progress)
{
    const int64_t blockAt = file.pos();
    std::vector<uint8_t> treeBytes(kSoundTreeBytes);
    int32_t decodedLength = 0;
    if (!file.readExact(treeBytes.data(), treeBytes.size()) || !file.readInt32(decodedLength))
        return FailShort(messages, progress, blockAt);
    // Every output byte costs at least one bit of code.
    if (decodedLength < 0 || decodedLength > file.remaining() * 8)
        return Fail(
            messages, progress, file.pos() - 4,
            Format("sound length %1 cannot be coded in the %2 bytes of the block", decodedLength, file.remaining()),
            "声音数据长度错误");
    track.expect(decodedLength);
    progress.begin(decodedLength / kSoundChunk);

    const HuffmanCode code(treeBytes.data());
    HuffmanDecoder decoder(code);
    decoder.start(file.pos() * 8, decodedLength);
    std::array<uint8_t, kSoundChunk> block;
    int32_t position = 0;
    SoundFault fault;
    while (decoder.remaining() > 0) {
        const auto n = static_cast<std::size_t>(std::min<int64_t>(kSoundChunk, decoder.remaining()));
        if (!decoder.decode(file, block.data(), n, fault))
            return Fail(messages, progress, fault);
        if (!track.put(block.data(), n))
            return track.stopped(messages, progress, (decoder.bit() - 1) / 8);
        if (n == block.size())
            progress.setPosition(++position);
    }
    if (!track.finish())
        return track.stopped(messages, progress, file.pos());
    return 1;
}

} // namespace

TrackBound TrackBoundOf(const SectionData& section)
{
    TrackBound bound;
    bound.picturesMs = PicturesDurationMs(section);
    return bound;
}

bool DescriptorHasRoom(int fd, int64_t bytes)
{
    struct statvfs fs {};
    if (fstatvfs(fd, &fs) != 0 || fs.f_frsize == 0)
        return true;
    return static_cast<uint64_t>(bytes) <= static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
}

int32_t ExtractSoundTo(Stream& file, int32_t soundMode, const WriteFn& write, MessageSink& messages,
                       SoundProgress* progress, const TrackBound& bound)
{
    ProgressScope scope(progress);
    TrackWriter track(write, bound, messages, file.pos());
    if (bound.unusedBytes)
        *bound.unusedBytes = 0;
    switch (soundMode) {
    case 1:
        return CopyStored(file, track, messages, scope, bound);
    case 2:
        return InflateChunks(file, track, messages, scope, bound);
    default:
        return DecodeHuffman(file, track, messages, scope);
    }
}
