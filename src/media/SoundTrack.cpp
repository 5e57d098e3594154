// SPDX-License-Identifier: GPL-3.0-or-later
#include "media/SoundTrack.h"

#include "container/Text.h"
#include "media/SoundCoding.h"

#include <algorithm>
#include <cstring>

// Serves byte ranges of a sound track straight from its block, which soundMode_ says is stored
// (1), cut into chunks (2) or Huffman coded (any other value). open() runs begin() once and then
// scan(), over as many calls as the data at hand requires, to learn the track's size and fill
// chunks_ or checkpoints_. Once it returns Done, read() picks the reader for the mode, which finds
// its place through that index. The pass and the readers share the stream's position, the buffers
// and the decoder, so calls must not overlap. A fault during a read sets faulted_, and later reads
// return 0.
SoundTrack::SoundTrack(Stream& file, int64_t blockStart, int64_t blockEnd, int32_t soundMode)
    : file_(file), blockStart_(blockStart), blockEnd_(blockEnd), soundMode_(soundMode)
{}

// Defined here because the unique_ptr members need the complete Huffman classes, which the header
// only declares.
SoundTrack::~SoundTrack() = default;

bool SoundTrack::fail(MessageSink& messages, const SoundFault& fault)
{
    faulted_ = true;
    // A failed step may leave the decoder or output_ half advanced; −1 matches no track byte and
    // no chunk, so neither is taken for valid.
    decoderAt_ = -1;
    inflated_ = -1;
    fault.reportTo(messages);
    return false;
}

// The window closes before any message shows, as in the unpacking.
SoundTrack::Opening SoundTrack::failOpening(MessageSink& messages, const SoundFault& fault)
{
    if (progress_)
        progress_->end();
    progress_ = nullptr;
    stage_ = Stage::Failed;
    fail(messages, fault);
    return Opening::Failed;
}

// The progress object is taken on the first call only and must live until the pass ends, since
// later calls go on using it. After Done or Failed, further calls repeat that result and do no
// work.
SoundTrack::Opening SoundTrack::open(MessageSink& messages, SoundProgress* progress, int64_t until)
{
    if (stage_ == Stage::Start) {
        progress_ = progress;
        const Opening begun = begin(messages);
        // More is begin()'s success here: the counts are read and scanning can start in this same
        // call.
        if (begun != Opening::More)
            return begun;
    }
    if (stage_ == Stage::Scanning) {
        const Opening scanned = scan(messages, until);
        if (scanned != Opening::Done)
            return scanned;
        if (progress_)
            progress_->end();
        progress_ = nullptr;
        stage_ = Stage::Opened;
    }
    return stage_ == Stage::Opened ? Opening::Done : Opening::Failed;
}

// The block's counts; More when there is a pass to make.
SoundTrack::Opening SoundTrack::begin(MessageSink& messages)
{
    faulted_ = false;
    file_.setWindow(blockStart_, blockEnd_);
    readFrom_ = blockStart_;
    if (!file_.seek(blockStart_))
        return failOpening(messages, ShortSoundFault(blockStart_));
    SoundFault fault;
    int32_t steps = 0;
    if (soundMode_ == 1) {
        int32_t total = 0;
        if (!ReadStoredLength(file_, total, fault))
            return failOpening(messages, fault);
        size_ = total;
        dataAt_ = file_.pos();
        // Whole steps only: 25000 bytes give 2.
        steps = total / kSoundChunk;
    } else if (soundMode_ == 2) {
        if (!ReadChunkCount(file_, chunkCount_, fault))
            return failOpening(messages, fault);
        steps = chunkCount_;
    } else {
        std::vector<uint8_t> treeBytes(kSoundTreeBytes);
        int32_t decodedLength = 0;
        if (!file_.readExact(treeBytes.data(), treeBytes.size()) || !file_.readInt32(decodedLength))
            return failOpening(messages, ShortSoundFault(blockStart_));
        // Every output byte costs at least one bit of code.
        if (decodedLength < 0 || decodedLength > file_.remaining() * 8)
            return failOpening(messages, {false, file_.pos() - 4,
                                          Format("sound length %1 cannot be coded in the %2 bytes of the block",
                                                 decodedLength, file_.remaining()),
                                          "声音数据长度错误"});
        steps = decodedLength / kSoundChunk;
        dataAt_ = file_.pos();
        size_ = decodedLength;
        code_ = std::make_unique<HuffmanCode>(treeBytes.data());
        decoder_ = std::make_unique<HuffmanDecoder>(*code_);
        // The decoder counts bits from the start of the file, hence the byte position times 8.
        decoder_->start(dataAt_ * 8, size_);
        scratch_.resize(kSoundChunk);
    }
    readFrom_ = file_.pos();
    if (progress_)
        progress_->begin(steps);
    stage_ = Stage::Scanning;
    return Opening::More;
}

// The longest piece of code the pass decodes at once: its steps of output
// (10000 bytes, each of a code of at most 255 bits) and the decoder's two
// pieces of read-ahead.
constexpr int64_t kMostCodeOfAStep = int64_t{kSoundChunk} * 32 + 2 * 64 * 1024;

// Resumes by what is already recorded: chunks_.size() is the next chunk to inflate, scanned_ the
// next Huffman byte. Stored sound needs no index.
SoundTrack::Opening SoundTrack::scan(MessageSink& messages, int64_t until)
{
    SoundFault fault;
    if (soundMode_ == 1)
        return Opening::Done;
    if (soundMode_ == 2) {
        file_.seek(readFrom_);
        for (auto i = static_cast<int32_t>(chunks_.size()); i < chunkCount_; ++i) {
            const int64_t at = file_.pos();
            // The chunk's length is not known yet, so the largest possible one must fit below
            // until. With until at 150000, a chunk at 40000 is read (140004) and one at 60000
            // waits (160004). Once until reaches the block's end, nothing more can arrive and the
            // test is off.
            if (at + 4 + kMaxCompressedChunk > until && until < blockEnd_)
                return Opening::More;
            const int64_t produced = ReadChunk(file_, i, input_, output_, fault);
            if (produced < 0)
                return failOpening(messages, fault);
            // Recorded before size_ grows, so from is the chunk's first track byte: chunks of
            // 125000, 125000 and 50000 bytes get 0, 125000 and 250000.
            chunks_.push_back({at, size_});
            size_ += produced;
            readFrom_ = file_.pos();
            if (progress_)
                progress_->setPosition(i);
        }
        // The closing entry (300000 in that example) lets readChunks() take the last chunk's
        // length as a difference too.
        chunks_.push_back({file_.pos(), size_});
        return Opening::Done;
    }
    while (scanned_ < size_) {
        if (decoder_->bit() / 8 + kMostCodeOfAStep > until && until < blockEnd_)
            return Opening::More;
        // Taken after the More return above, so a resumed pass does not record the same checkpoint
        // twice.
        if (scanned_ % kCheckpointBytes == 0)
            checkpoints_.push_back(decoder_->bit());
        // Pieces of the unpacking's steps, cut at the checkpoints.
        const int64_t toCheckpoint = kCheckpointBytes - scanned_ % kCheckpointBytes;
        const int64_t toStep = kSoundChunk - scanned_ % kSoundChunk;
        // At 520000 the checkpoint at 524288 is nearer than the next step, so 4288 bytes are
        // decoded; the next piece is 5712 bytes and ends on the step at 530000.
        const auto n = static_cast<std::size_t>(std::min({toCheckpoint, toStep, size_ - scanned_}));
        if (!decoder_->decode(file_, scratch_.data(), n, fault))
            return failOpening(messages, fault);
        scanned_ += static_cast<int64_t>(n);
        // Rounded down, because a byte whose bits are partly used is still needed.
        readFrom_ = decoder_->bit() / 8;
        if (progress_ && scanned_ % kSoundChunk == 0)
            progress_->setPosition(static_cast<int32_t>(scanned_ / kSoundChunk));
    }
    // The decoder stands at the track's end, so the first read must start from a checkpoint.
    decoderAt_ = -1;
    return Opening::Done;
}

std::size_t SoundTrack::read(int64_t offset, uint8_t* dst, std::size_t n, MessageSink& messages)
{
    // The readers rely on offset < size_: it guarantees a chunk or checkpoint at or before the
    // offset, and an empty track never reaches them.
    if (stage_ != Stage::Opened || faulted_ || offset < 0 || offset >= size_ || n == 0)
        return 0;
    n = static_cast<std::size_t>(std::min<int64_t>(static_cast<int64_t>(n), size_ - offset));
    if (soundMode_ == 1)
        return readStored(offset, dst, n, messages);
    if (soundMode_ == 2)
        return readChunks(offset, dst, n, messages);
    return readHuffman(offset, dst, n, messages);
}

std::size_t SoundTrack::readStored(int64_t offset, uint8_t* dst, std::size_t n, MessageSink& messages)
{
    const int64_t at = dataAt_ + offset;
    const std::size_t got = file_.seek(at) ? file_.read(dst, n) : 0;
    if (got < n)
        fail(messages, ShortSoundFault(at + static_cast<int64_t>(got)));
    return got;
}

// Copies chunk by chunk and, at a fault, returns the bytes copied so far.
std::size_t SoundTrack::readChunks(int64_t offset, uint8_t* dst, std::size_t n, MessageSink& messages)
{
    std::size_t done = 0;
    while (done < n) {
        const int64_t at = offset + static_cast<int64_t>(done);
        // The last chunk that begins at or before `at` (empty ones are passed).
        const auto after = std::upper_bound(chunks_.begin(), chunks_.end() - 1, at,
                                            [](int64_t a, const Chunk& c) { return a < c.from; });
        // With chunks beginning at 0, 125000 and 250000, byte 125000 gives index 1. Of several
        // chunks with the same start the last is taken, which is the one holding bytes, so each
        // round copies at least one.
        const auto i = static_cast<std::size_t>(after - chunks_.begin()) - 1;
        const Chunk& chunk = chunks_[i];
        const int64_t length = chunks_[i + 1].from - chunk.from;
        // output_ still holds the last chunk inflated, so small reads in a row inflate it once.
        if (inflated_ != static_cast<int64_t>(i)) {
            SoundFault fault;
            if (!file_.seek(chunk.at)) {
                fail(messages, ShortSoundFault(chunk.at));
                return done;
            }
            const int64_t produced = ReadChunk(file_, static_cast<int32_t>(i), input_, output_, fault);
            if (produced < 0) {
                fail(messages, fault);
                return done;
            }
            // The copy below goes by the indexed length, so the two must agree first.
            if (produced != length) {
                // The chunk is not the one opened: the file changed under the player.
                fail(messages, {true, chunk.at, {}, "解压缩2失败"});
                return done;
            }
            inflated_ = static_cast<int64_t>(i);
        }
        const int64_t from = at - chunk.from;
        const auto take = static_cast<std::size_t>(std::min<int64_t>(length - from, static_cast<int64_t>(n - done)));
        std::memcpy(dst + done, output_.data() + from, take);
        done += take;
    }
    return done;
}

// Decodes and drops the bytes between the starting place and offset, then decodes straight into
// dst. From a cold start, offset 600000 begins at checkpoint 1 (524288) and drops 75712 bytes. A
// fault returns 0, even if part of dst was written.
std::size_t SoundTrack::readHuffman(int64_t offset, uint8_t* dst, std::size_t n, MessageSink& messages)
{
    const int64_t checkpoint = offset / kCheckpointBytes;
    // Decoding on from where the last read stopped is the common case (the
    // track played on); a place behind it, or beyond the next checkpoint,
    // starts from the checkpoint before it.
    if (decoderAt_ < 0 || decoderAt_ > offset || decoderAt_ < checkpoint * kCheckpointBytes) {
        decoderAt_ = checkpoint * kCheckpointBytes;
        decoder_->start(checkpoints_[static_cast<std::size_t>(checkpoint)], size_ - decoderAt_);
    }
    SoundFault fault;
    while (decoderAt_ < offset) {
        const auto m =
            static_cast<std::size_t>(std::min<int64_t>(static_cast<int64_t>(scratch_.size()), offset - decoderAt_));
        if (!decoder_->decode(file_, scratch_.data(), m, fault)) {
            fail(messages, fault);
            return 0;
        }
        decoderAt_ += static_cast<int64_t>(m);
    }
    if (!decoder_->decode(file_, dst, n, fault)) {
        fail(messages, fault);
        return 0;
    }
    decoderAt_ += static_cast<int64_t>(n);
    return n;
}
