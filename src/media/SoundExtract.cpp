// SPDX-License-Identifier: GPL-3.0-or-later
#include "media/SoundExtract.h"

#include "container/Text.h"
#include "media/Inflate.h"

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

constexpr int kInnerNodes = kSoundTreeNodes - kSoundFirstInnerNode; // 255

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
    if (!file.readInt32(total))
        return FailShort(messages, progress, file.pos());
    if (total < 0 || total > file.remaining())
        return Fail(messages, progress, file.pos() - 4,
                    Format("stored sound length %1 does not fit the %2 bytes of the block", total, file.remaining()),
                    "声音数据长度错误");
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
    if (!file.readInt32(chunkCount))
        return FailShort(messages, progress, file.pos());
    // Every chunk carries at least its 4-byte length.
    if (chunkCount < 0 || chunkCount > file.remaining() / 4)
        return Fail(messages, progress, file.pos() - 4,
                    Format("sound chunk count %1 does not fit the %2 bytes of the block", chunkCount, file.remaining()),
                    "声音数据块数错误");
    // No chunk inflates to more than kMaxInflatedChunk bytes.
    track.expect(int64_t{chunkCount} * kMaxInflatedChunk);
    progress.begin(chunkCount);
    std::vector<uint8_t> input(kMaxCompressedChunk);
    std::vector<uint8_t> output(kMaxInflatedChunk);
    for (int32_t i = 0; i < chunkCount; ++i) {
        const int64_t chunkAt = file.pos();
        int32_t compressedLength = 0;
        if (!file.readInt32(compressedLength))
            return FailShort(messages, progress, chunkAt);
        if (compressedLength < 0 || compressedLength > kMaxCompressedChunk)
            return Fail(
                messages, progress, chunkAt,
                Format("sound chunk %1 has length %2 (at most %3 allowed)", i, compressedLength, kMaxCompressedChunk),
                "声音数据块长度错误");
        if (!file.readExact(input.data(), static_cast<std::size_t>(compressedLength)))
            return FailShort(messages, progress, chunkAt);
        const std::optional<std::size_t> produced =
            InflateZlib(input.data(), static_cast<std::size_t>(compressedLength), output.data(), output.size());
        if (!produced) {
            progress.close();
            messages.showMessage("解压缩2失败");
            return -1;
        }
        if (!track.put(output.data(), *produced))
            return track.stopped(messages, progress, chunkAt);
        progress.setPosition(i);
    }
    if (!track.finish())
        return track.stopped(messages, progress, file.pos());
    ReportUnused(file, bound);
    return 1;
}

// ---- other soundMode: Huffman code ----------------------------------------

struct HuffmanTree {
    std::array<int32_t, kInnerNodes> one{};  // field at +8
    std::array<int32_t, kInnerNodes> zero{}; // field at +12
};

HuffmanTree ParseTree(const std::vector<uint8_t>& bytes)
{
    HuffmanTree tree;
    for (int n = 0; n < kInnerNodes; ++n) {
        const uint8_t* node = bytes.data() + (kSoundFirstInnerNode + n) * 16;
        tree.one[n] = loadInt32(node + 8);
        tree.zero[n] = loadInt32(node + 12);
    }
    return tree;
}

// The node one bit leads to from inner node `node`; −1 outside the tree.
inline int32_t Child(const HuffmanTree& tree, int32_t node, uint32_t bit)
{
    const int inner = node - kSoundFirstInnerNode;
    const int32_t next = bit ? tree.one[inner] : tree.zero[inner];
    return next < 0 || next >= kSoundTreeNodes ? -1 : next;
}

// Codes of up to kPeekBits bits decode with one lookup of the next
// kPeekBits bits from the root, instead of a lookup per bit; the rest of a
// longer code, and a code cut by the end of the input, go bit by bit.
// Either way the walk is exactly the tree's.
constexpr int kPeekBits = 11;
constexpr int kBatch = 56 / kPeekBits; // codes that fit the bits one refill guarantees

struct PeekEntry {
    enum Kind : uint8_t { Leaf, Inner, Broken };
    uint16_t node = 0; // the leaf's byte, or the inner node reached after kPeekBits bits
    uint8_t bits = 0;  // bits used: up to the leaf, kPeekBits, or up to the bit leading outside the tree
    Kind kind = Leaf;
};

std::vector<PeekEntry> BuildPeekTable(const HuffmanTree& tree)
{
    std::vector<PeekEntry> table(std::size_t{1} << kPeekBits);
    for (uint32_t pattern = 0; pattern < table.size(); ++pattern) {
        PeekEntry& e = table[pattern];
        int32_t node = kSoundTreeRoot;
        e.kind = PeekEntry::Inner;
        for (int bit = kPeekBits - 1; bit >= 0; --bit) {
            node = Child(tree, node, pattern >> bit & 1);
            ++e.bits;
            if (node < 0) {
                e.kind = PeekEntry::Broken;
                break;
            }
            if (node < kSoundFirstInnerNode) {
                e.kind = PeekEntry::Leaf;
                break;
            }
        }
        e.node = static_cast<uint16_t>(std::max(node, 0));
    }
    return table;
}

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
    const auto write = [&track](const uint8_t* data, std::size_t n) { return track.put(data, n); };

    const HuffmanTree tree = ParseTree(treeBytes);
    const std::vector<PeekEntry> peek = BuildPeekTable(tree);
    std::vector<uint8_t> input(64 * 1024);
    std::array<uint8_t, kSoundChunk> block;
    std::size_t filled = 0;
    int32_t remaining = decodedLength;
    int32_t position = 0;

    // Bits not yet used, the first in the top bit of `bits`; the input bytes
    // behind them; where the current input piece lies and how many of its
    // bits are used (for the offset of a fault).
    uint64_t bits = 0;
    int count = 0;
    std::size_t next = 0, got = 0;
    int64_t inputAt = file.pos();
    int64_t usedBits = 0;
    int32_t node = kSoundTreeRoot;

    auto put = [&](uint8_t byte) {
        block[filled++] = byte;
        --remaining;
        if (filled < block.size())
            return true;
        filled = 0;
        if (!write(block.data(), block.size()))
            return false;
        progress.setPosition(++position);
        return true;
    };
    const auto stopped = [&](int64_t offset) { return track.stopped(messages, progress, offset); };
    auto faultAt = [&](int64_t bit) { return inputAt + bit / 8; };
    auto broken = [&](int64_t bit) {
        return Fail(messages, progress, faultAt(bit), "sound code tree leads to a node outside 0…510",
                    "声音编码树错误");
    };

    while (remaining > 0) {
        if (node == kSoundTreeRoot && got - next >= 8 && remaining >= kBatch && filled + kBatch <= block.size()) {
            // The common case, without a test per bit or byte: top the bits up
            // to 56 or more at once, then kBatch codes of at most kPeekBits bits.
            uint64_t word = 0;
            std::memcpy(&word, input.data() + next, 8);
            bits |= __builtin_bswap64(word) >> count;
            next += static_cast<std::size_t>(63 - count) >> 3;
            count |= 56;
            int k = 0;
            for (; k < kBatch; ++k) {
                const PeekEntry e = peek[bits >> (64 - kPeekBits)];
                if (e.kind != PeekEntry::Leaf)
                    break;
                bits <<= e.bits;
                count -= e.bits;
                usedBits += e.bits;
                block[filled++] = static_cast<uint8_t>(e.node);
            }
            remaining -= k;
            if (filled == block.size()) {
                filled = 0;
                if (!write(block.data(), block.size()))
                    return stopped(faultAt(usedBits - 1));
                progress.setPosition(++position);
            }
            if (k == kBatch)
                continue;
        }
        while (count <= 56 && next < got) {
            bits |= static_cast<uint64_t>(input[next++]) << (56 - count);
            count += 8;
        }
        if (count == 0) {
            // The piece is used up: read on, no more than the output can still need.
            const std::size_t want = std::min<std::size_t>(input.size(), static_cast<std::size_t>(remaining));
            inputAt = file.pos();
            got = file.read(input.data(), want);
            next = 0;
            usedBits = 0;
            if (got == 0)
                return FailShort(messages, progress, inputAt);
            continue;
        }
        if (node == kSoundTreeRoot && count >= kPeekBits) {
            const PeekEntry& e = peek[bits >> (64 - kPeekBits)];
            if (e.kind == PeekEntry::Broken)
                return broken(usedBits + e.bits - 1);
            bits <<= e.bits;
            count -= e.bits;
            usedBits += e.bits;
            if (e.kind == PeekEntry::Inner) {
                node = e.node;
            } else if (!put(static_cast<uint8_t>(e.node))) {
                return stopped(faultAt(usedBits - 1));
            }
            continue;
        }
        // One bit through the tree.
        node = Child(tree, node, static_cast<uint32_t>(bits >> 63));
        bits <<= 1;
        --count;
        ++usedBits;
        if (node < 0)
            return broken(usedBits - 1);
        if (node < kSoundFirstInnerNode) {
            if (!put(static_cast<uint8_t>(node)))
                return stopped(faultAt(usedBits - 1));
            node = kSoundTreeRoot;
        }
    }
    if (filled > 0 && !write(block.data(), filled))
        return stopped(file.pos());
    if (!track.finish())
        return stopped(file.pos());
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
