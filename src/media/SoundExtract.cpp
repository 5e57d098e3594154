#include "media/SoundExtract.h"

#include "platform/TempFolder.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <queue>
#include <unistd.h>
#include <utility>

namespace {

using WriteFn = std::function<bool(const uint8_t*, std::size_t)>;

constexpr int kFirstInnerNode = 256;
constexpr int kInnerNodes = kSoundTreeNodes - kFirstInnerNode; // 255
constexpr int kTreeBytes = kSoundTreeNodes * 16;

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

int32_t Fail(MessageSink& messages, ProgressScope& progress, int64_t offset, const QString& english,
             const QString& chinese)
{
    progress.close();
    messages.reportFault(offset, english, chinese);
    return -1;
}

int32_t FailWrite(MessageSink& messages, ProgressScope& progress, int64_t offset)
{
    return Fail(messages, progress, offset, QStringLiteral("cannot write the sound file"),
                QStringLiteral("写入声音文件失败"));
}

int32_t FailShort(MessageSink& messages, ProgressScope& progress, int64_t offset)
{
    return Fail(messages, progress, offset, QStringLiteral("sound block ends early"),
                QStringLiteral("声音数据不完整"));
}

// ---- soundMode 1: stored --------------------------------------------------

int32_t CopyStored(Stream& file, const WriteFn& write, MessageSink& messages, ProgressScope& progress)
{
    int32_t total = 0;
    if (!file.readInt32(total))
        return FailShort(messages, progress, file.pos());
    if (total < 0 || total > file.remaining())
        return Fail(messages, progress, file.pos() - 4,
                    QStringLiteral("stored sound length %1 does not fit the %2 bytes of the block")
                        .arg(total)
                        .arg(file.remaining()),
                    QStringLiteral("声音数据长度错误"));
    const int32_t steps = total / kSoundChunk;
    progress.begin(steps);
    std::vector<uint8_t> piece(kSoundChunk);
    auto copy = [&](std::size_t n) {
        if (!file.readExact(piece.data(), n))
            return FailShort(messages, progress, file.pos());
        if (n > 0 && !write(piece.data(), n))
            return FailWrite(messages, progress, file.pos());
        return 1;
    };
    for (int32_t i = 0; i < steps; ++i) {
        if (copy(kSoundChunk) < 0)
            return -1;
        progress.setPosition(i);
    }
    return copy(static_cast<std::size_t>(total - steps * kSoundChunk));
}

// ---- soundMode 2: zlib chunks ---------------------------------------------

int32_t InflateChunks(Stream& file, const WriteFn& write, MessageSink& messages, ProgressScope& progress)
{
    int32_t chunkCount = 0;
    if (!file.readInt32(chunkCount))
        return FailShort(messages, progress, file.pos());
    // Every chunk carries at least its 4-byte length.
    if (chunkCount < 0 || chunkCount > file.remaining() / 4)
        return Fail(messages, progress, file.pos() - 4,
                    QStringLiteral("sound chunk count %1 does not fit the %2 bytes of the block")
                        .arg(chunkCount)
                        .arg(file.remaining()),
                    QStringLiteral("声音数据块数错误"));
    progress.begin(chunkCount);
    std::vector<uint8_t> input(kMaxCompressedChunk);
    std::vector<uint8_t> output(kMaxInflatedChunk);
    for (int32_t i = 0; i < chunkCount; ++i) {
        const int64_t chunkAt = file.pos();
        int32_t compressedLength = 0;
        if (!file.readInt32(compressedLength))
            return FailShort(messages, progress, chunkAt);
        if (compressedLength < 0 || compressedLength > kMaxCompressedChunk)
            return Fail(messages, progress, chunkAt,
                        QStringLiteral("sound chunk %1 has length %2 (at most %3 allowed)")
                            .arg(i)
                            .arg(compressedLength)
                            .arg(kMaxCompressedChunk),
                        QStringLiteral("声音数据块长度错误"));
        if (!file.readExact(input.data(), static_cast<std::size_t>(compressedLength)))
            return FailShort(messages, progress, chunkAt);
        uLongf produced = kMaxInflatedChunk;
        if (uncompress(output.data(), &produced, input.data(), static_cast<uLong>(compressedLength)) != Z_OK) {
            progress.close();
            messages.showMessage(QStringLiteral("解压缩2失败"));
            return -1;
        }
        if (!write(output.data(), produced))
            return FailWrite(messages, progress, chunkAt);
        progress.setPosition(i);
    }
    return 1;
}

// ---- other soundMode: Huffman code ----------------------------------------

// What walking the eight bits of one input byte from one inner node yields:
// the leaves met in order (at most one per bit) and the node reached after
// the last bit. `broken` marks a walk that met a node number outside the
// tree after `count` leaves; it only matters if those leaves do not finish
// the track.
struct ByteStep {
    std::array<uint8_t, 8> out{};
    uint8_t count = 0;
    bool broken = false;
    uint16_t next = 0;
};

struct HuffmanTree {
    std::array<int32_t, kInnerNodes> one{};  // field at +8
    std::array<int32_t, kInnerNodes> zero{}; // field at +12
};

HuffmanTree ParseTree(const std::vector<uint8_t>& bytes)
{
    HuffmanTree tree;
    for (int n = 0; n < kInnerNodes; ++n) {
        const uint8_t* node = bytes.data() + (kFirstInnerNode + n) * 16;
        tree.one[n] = loadInt32(node + 8);
        tree.zero[n] = loadInt32(node + 12);
    }
    return tree;
}

// A table of 255 × 256 steps, so that decoding costs one lookup per input
// byte instead of one per bit. Bit-for-bit the same as walking the tree.
std::vector<ByteStep> BuildByteTable(const HuffmanTree& tree)
{
    std::vector<ByteStep> table(static_cast<std::size_t>(kInnerNodes) * 256);
    for (int start = 0; start < kInnerNodes; ++start) {
        for (int byte = 0; byte < 256; ++byte) {
            ByteStep& step = table[static_cast<std::size_t>(start) * 256 + byte];
            int32_t node = kFirstInnerNode + start;
            for (int bit = 7; bit >= 0; --bit) {
                const int inner = node - kFirstInnerNode;
                node = (byte >> bit) & 1 ? tree.one[inner] : tree.zero[inner];
                if (node < 0 || node >= kSoundTreeNodes) {
                    step.broken = true;
                    break;
                }
                if (node < kFirstInnerNode) {
                    step.out[step.count++] = static_cast<uint8_t>(node);
                    node = kSoundTreeRoot;
                }
            }
            step.next = static_cast<uint16_t>(step.broken ? kSoundTreeRoot : node);
        }
    }
    return table;
}

int32_t DecodeHuffman(Stream& file, const WriteFn& write, MessageSink& messages, ProgressScope& progress)
{
    const int64_t blockAt = file.pos();
    std::vector<uint8_t> treeBytes(kTreeBytes);
    int32_t decodedLength = 0;
    if (!file.readExact(treeBytes.data(), treeBytes.size()) || !file.readInt32(decodedLength))
        return FailShort(messages, progress, blockAt);
    // Every output byte costs at least one bit of code.
    if (decodedLength < 0 || decodedLength > file.remaining() * 8)
        return Fail(messages, progress, file.pos() - 4,
                    QStringLiteral("sound length %1 cannot be coded in the %2 bytes of the block")
                        .arg(decodedLength)
                        .arg(file.remaining()),
                    QStringLiteral("声音数据长度错误"));
    progress.begin(decodedLength / kSoundChunk);

    const std::vector<ByteStep> table = BuildByteTable(ParseTree(treeBytes));
    std::vector<uint8_t> input(64 * 1024);
    std::vector<uint8_t> block;
    block.reserve(kSoundChunk);
    int32_t remaining = decodedLength;
    int32_t position = 0;
    int node = kSoundTreeRoot;
    while (remaining > 0) {
        const std::size_t want = std::min<std::size_t>(input.size(), static_cast<std::size_t>(remaining));
        const int64_t inputAt = file.pos();
        const std::size_t got = file.read(input.data(), want);
        if (got == 0)
            return FailShort(messages, progress, inputAt);
        for (std::size_t i = 0; i < got && remaining > 0; ++i) {
            const ByteStep& step = table[static_cast<std::size_t>(node - kFirstInnerNode) * 256 + input[i]];
            const int take = std::min<int>(step.count, remaining);
            for (int k = 0; k < take; ++k) {
                block.push_back(step.out[k]);
                if (block.size() == static_cast<std::size_t>(kSoundChunk)) {
                    if (!write(block.data(), block.size()))
                        return FailWrite(messages, progress, inputAt + static_cast<int64_t>(i));
                    block.clear();
                    progress.setPosition(++position);
                }
            }
            remaining -= take;
            if (remaining > 0 && step.broken)
                return Fail(messages, progress, inputAt + static_cast<int64_t>(i),
                            QStringLiteral("sound code tree leads to a node outside 0…510"),
                            QStringLiteral("声音编码树错误"));
            node = step.next;
        }
    }
    if (!block.empty() && !write(block.data(), block.size()))
        return FailWrite(messages, progress, file.pos());
    return 1;
}

// Holds the messages of an extraction until the sound file is closed, so
// that a message box never waits on top of an open file.
class DeferredMessages final : public MessageSink {
public:
    void showMessage(const QString& text) override { items_.push_back({false, 0, {}, text}); }
    void reportFault(int64_t offset, const QString& english, const QString& chinese) override
    {
        items_.push_back({true, offset, english, chinese});
    }
    void forwardTo(MessageSink& sink) const
    {
        for (const Item& item : items_) {
            if (item.fault)
                sink.reportFault(item.offset, item.english, item.text);
            else
                sink.showMessage(item.text);
        }
    }

private:
    struct Item {
        bool fault;
        int64_t offset;
        QString english;
        QString text;
    };
    std::vector<Item> items_;
};

bool WriteAll(int fd, const uint8_t* data, std::size_t n)
{
    while (n > 0) {
        const ssize_t done = ::write(fd, data, n);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
            return false;
        data += done;
        n -= static_cast<std::size_t>(done);
    }
    return true;
}

} // namespace

int32_t ExtractSoundTo(Stream& file, int32_t soundMode, const WriteFn& write, MessageSink& messages,
                       SoundProgress* progress)
{
    ProgressScope scope(progress);
    switch (soundMode) {
    case 1:
        return CopyStored(file, write, messages, scope);
    case 2:
        return InflateChunks(file, write, messages, scope);
    default:
        return DecodeHuffman(file, write, messages, scope);
    }
}

int32_t ExtractSound(Stream& file, const std::string& soundFilePath, int32_t soundMode, MessageSink& messages,
                     SoundProgress* progress)
{
    const int fd = OpenForWritingNoFollow(soundFilePath);
    if (fd < 0) {
        messages.showMessage(QStringLiteral("failed2"));
        return -1;
    }
    DeferredMessages deferred;
    const auto write = [fd](const uint8_t* data, std::size_t n) { return WriteAll(fd, data, n); };
    int32_t result = ExtractSoundTo(file, soundMode, write, deferred, progress);
    if (::close(fd) != 0 && result == 1) {
        deferred.reportFault(file.pos(), QStringLiteral("cannot write the sound file"),
                             QStringLiteral("写入声音文件失败"));
        result = -1;
    }
    deferred.forwardTo(messages);
    return result;
}

// ---- coding, for the writer -----------------------------------------------

namespace {

void AppendInt32(std::vector<uint8_t>& out, int32_t v)
{
    uint8_t b[4];
    storeInt32(b, v);
    out.insert(out.end(), b, b + 4);
}

std::vector<uint8_t> EncodeStored(const std::vector<uint8_t>& wav)
{
    std::vector<uint8_t> out;
    out.reserve(wav.size() + 4);
    AppendInt32(out, static_cast<int32_t>(wav.size()));
    out.insert(out.end(), wav.begin(), wav.end());
    return out;
}

// Pieces of up to 100000 bytes; a piece that does not shrink below the
// chunk limit is halved until it does (zlib's worst case grows by only a few
// bytes per 16 KiB, so 50000 bytes always fit).
std::vector<uint8_t> EncodeZlibChunks(const std::vector<uint8_t>& wav)
{
    std::vector<uint8_t> out(4);
    std::vector<uint8_t> packed(compressBound(kMaxCompressedChunk));
    int32_t chunkCount = 0;
    std::size_t at = 0;
    while (at < wav.size()) {
        std::size_t piece = std::min<std::size_t>(kMaxCompressedChunk, wav.size() - at);
        for (;;) {
            uLongf packedLength = static_cast<uLongf>(packed.size());
            if (compress2(packed.data(), &packedLength, wav.data() + at, static_cast<uLong>(piece), 6) == Z_OK &&
                packedLength <= static_cast<uLongf>(kMaxCompressedChunk)) {
                AppendInt32(out, static_cast<int32_t>(packedLength));
                out.insert(out.end(), packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(packedLength));
                break;
            }
            piece /= 2;
        }
        at += piece;
        ++chunkCount;
    }
    storeInt32(out.data(), chunkCount);
    return out;
}

// A Huffman tree over all 256 byte values (unused ones weigh 0), so that it
// always has exactly 255 inner nodes, 256 … 510, the last made being the
// root 510 — also for tracks with no or only one distinct byte value.
struct BuiltTree {
    std::array<int64_t, kSoundTreeNodes> weight{};
    std::array<int32_t, kSoundTreeNodes> parent{};
    std::array<int32_t, kSoundTreeNodes> one{};
    std::array<int32_t, kSoundTreeNodes> zero{};
};

BuiltTree BuildTree(const std::vector<uint8_t>& wav)
{
    BuiltTree tree;
    tree.parent.fill(-1);
    tree.one.fill(-1);
    tree.zero.fill(-1);
    for (uint8_t b : wav)
        ++tree.weight[b];
    using Entry = std::pair<int64_t, int32_t>; // weight, node: ties go to the lower node number
    std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue;
    for (int32_t b = 0; b < kFirstInnerNode; ++b)
        queue.push({tree.weight[b], b});
    for (int32_t node = kFirstInnerNode; node < kSoundTreeNodes; ++node) {
        const auto [w1, a] = queue.top();
        queue.pop();
        const auto [w2, b] = queue.top();
        queue.pop();
        tree.weight[node] = w1 + w2;
        tree.one[node] = a;
        tree.zero[node] = b;
        tree.parent[a] = tree.parent[b] = node;
        queue.push({tree.weight[node], node});
    }
    return tree;
}

// Each byte's code, bits from the root down.
std::array<std::vector<bool>, 256> CodesOf(const BuiltTree& tree)
{
    std::array<std::vector<bool>, 256> codes;
    for (int b = 0; b < 256; ++b) {
        std::vector<bool>& code = codes[b];
        for (int32_t node = b; tree.parent[node] >= 0; node = tree.parent[node])
            code.push_back(tree.one[tree.parent[node]] == node);
        std::reverse(code.begin(), code.end());
    }
    return codes;
}

std::vector<uint8_t> EncodeHuffman(const std::vector<uint8_t>& wav)
{
    const BuiltTree tree = BuildTree(wav);
    std::vector<uint8_t> out;
    out.reserve(kTreeBytes + 4 + wav.size());
    for (int node = 0; node < kSoundTreeNodes; ++node) {
        AppendInt32(out, static_cast<int32_t>(std::min<int64_t>(tree.weight[node], INT32_MAX)));
        AppendInt32(out, tree.parent[node]);
        AppendInt32(out, tree.one[node]);
        AppendInt32(out, tree.zero[node]);
    }
    AppendInt32(out, static_cast<int32_t>(wav.size()));
    const auto codes = CodesOf(tree);
    uint8_t current = 0;
    int filled = 0;
    for (uint8_t b : wav) {
        for (bool bit : codes[b]) {
            current = static_cast<uint8_t>(current << 1 | (bit ? 1 : 0));
            if (++filled == 8) {
                out.push_back(current);
                current = 0;
                filled = 0;
            }
        }
    }
    if (filled > 0)
        out.push_back(static_cast<uint8_t>(current << (8 - filled)));
    return out;
}

} // namespace

std::vector<uint8_t> EncodeSoundBlock(const std::vector<uint8_t>& wav, int32_t soundMode)
{
    switch (soundMode) {
    case 1:
        return EncodeStored(wav);
    case 2:
        return EncodeZlibChunks(wav);
    default:
        return EncodeHuffman(wav);
    }
}
