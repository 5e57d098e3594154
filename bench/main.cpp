// SPDX-License-Identifier: GPL-3.0-or-later
// selfplay-bench: prints the performance table of selfplay against its peers,
// all measured in the same run on a synthetic ten-minute 1920 × 1080 screen
// recording (written once into the data folder).
//
//   selfplay-bench [--data DIR] [--runs N] [--no-player] [--play-seconds S]
//                  [--only pictures,seek,sound,memory,player]
//   selfplay-bench --play-memory FILE | --seek-memory FILE   (child modes)
#include "Content.h"
#include "Measure.h"
#include "Player.h"
#include "Zmbv.h"

#include "authoring/SoundEncoder.h"
#include "container/Section.h"
#include "engine/Seek.h"
#include "media/SoundExtract.h"
#include "platform/SoundFile.h"
#include "qtdraw/QtPicture.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include <fcntl.h>
#include <jpeglib.h>
#include <unistd.h>
#include <zlib.h>

namespace bench {
namespace {

// Measures decoding, seeking, sound extraction, memory use and the player itself, and gathers the
// figures as rows of one table. main reads the options and calls Run, which makes sure the test
// content exists, measures the wanted parts in a fixed order and prints the rows at the end. Our
// side works through an Opened recording, and the peers decode the same content from packets,
// payload spans or buffers. Results are checked along the way, and a failed check ends the process
// through Die. With --play-memory or --seek-memory the program does one job and prints its own
// peak RSS.
constexpr int kSeekTargets = 200;
constexpr int64_t kMiB = 1024 * 1024;

// Ends the process from any depth, so callers need no error path of their own and may use a value
// straight after checking it. exit flushes stdout, so a heading that was already printed is kept.
[[noreturn]] void Die(const QString& why)
{
    std::fprintf(stderr, "selfplay-bench: %s\n", why.toUtf8().constData());
    std::exit(1);
}

// A recording opened the way the player opens it.
struct Opened {
    // Filled by Open, which does not return an Opened without a file; reader() dereferences it and
    // depends on that. The messages gather over the whole life of the object, so one check at the
    // end of a job covers its opening too.
    std::unique_ptr<FileStream> file;
    SectionData section;
    PictureDecoder decoder;
    RecordingMessageSink messages;

    FrameReader reader() { return {*file, section, decoder, messages}; }
};

// Reads the container and then its first section only. The order of the conditions matters: the
// file is tested before it is dereferenced, and the empty list of sections before sections[0].
// Failure ends the process, so callers need not test the result.
std::unique_ptr<Opened> Open(const std::string& path)
{
    auto o = std::make_unique<Opened>();
    o->file = FileStream::open(path);
    ContainerLayout layout;
    if (!o->file || !ReadContainer(*o->file, layout, o->messages) || layout.sections.empty() ||
        !ReadSection(*o->file, layout.sections[0].start, layout.sections[0].end, o->section, o->messages))
        Die(QStringLiteral("cannot open %1: %2")
                .arg(QString::fromStdString(path), ToQStringList(o->messages.messages).join(QStringLiteral("; "))));
    return o;
}

// A reader can return success and still have reported something. Any recorded message counts as
// failure here, so a figure is not taken from a recording that decoded with complaints.
void CheckQuiet(const Opened& o, const char* what)
{
    if (!o.messages.messages.empty())
        Die(QStringLiteral("%1 reported: %2")
                .arg(QLatin1String(what), ToQStringList(o.messages.messages).join(QStringLiteral("; "))));
}

// Plays frames in order as the frame tick does: cursor block, then the first
// picture or the updates, onto one composed picture.
class Playback {
public:
    // Holds references, so the recording and the picture must outlive it. The cursor state belongs
    // to the Playback and carries over from one play call to the next.
    Playback(Opened& o, Picture& composed) : o_(o), composed_(composed) {}

    // Frames from … to − 1; from 0 starts at the first record.
    void play(int32_t from, int32_t to)
    {
        // Only from = 0 positions the stream. Any other start reads on from where the stream
        // stands, so calls must follow each other without a gap, as play(0, 100) and then
        // play(100, 200), with nothing else moving the same file in between.
        const FrameReader r = o_.reader();
        if (from == 0) {
            r.file.setWindow(o_.section.streamStart, o_.section.recordsEnd);
            r.file.seek(o_.section.streamStart + kFirstRecordOffset);
            if (!ReadCursorBlock(r, cursor_) || !ReadFirstPicture(r, composed_))
                Die(QStringLiteral("frame 0 does not read"));
            // Frame 0 is done: it holds a whole picture instead of updates, so the loop below
            // begins with frame 1.
            ++from;
        }
        for (int32_t f = from; f < to; ++f) {
            if (!ReadCursorBlock(r, cursor_))
                Die(QStringLiteral("frame %1: cursor block").arg(f));
            // The updates of frame f must end with the marker -f, so frame 7 ends with -7. A
            // different value means that the stream has lost its place in the records, even if
            // each single read succeeded.
            const auto marker = ComposeUpdates(r, composed_);
            if (!marker || *marker != -f)
                Die(QStringLiteral("frame %1 does not compose").arg(f));
        }
        CheckQuiet(o_, "playing");
    }

private:
    Opened& o_;
    Picture& composed_;
    CursorState cursor_;
};

void PlayAll(Opened& o, Picture& composed)
{
    Playback(o, composed).play(0, o.section.header.frameCount);
}

// ---- the JPEG peer: libjpeg-turbo straight into the composed picture ---------

struct PictureSpan {
    int64_t offset = 0; // of the payload in the file
    int32_t length = 0;
    int32_t left = 0, top = 0;
    int32_t frame = 0;
};

// The payloads of every frame, found by walking the frame records.
std::vector<PictureSpan> CollectSpans(Opened& o)
{
    // Walks the records by their length words without decoding a picture. It moves the recording's
    // own stream, so a Playback on the same recording has to begin again at frame 0 afterwards.
    Stream& s = *o.file;
    s.setWindow(o.section.streamStart, o.section.recordsEnd);
    s.seek(o.section.streamStart + kFirstRecordOffset);
    std::vector<PictureSpan> spans;
    // Each call consumes four bytes, so the bare word() calls below are there to step over fields
    // that are not needed.
    auto word = [&] {
        int32_t v = 0;
        if (!s.readInt32(v))
            Die(QStringLiteral("frame records end early"));
        return v;
    };
    int32_t frame = 0;
    // The length is read first, so that pos() then stands on the first payload byte. Run uses this
    // offset both for pread and as an index into a copy of the whole file. Spans are added in file
    // order, with frame numbers that never decrease, and Run's division into intervals relies on
    // that.
    auto payload = [&](int32_t left, int32_t top) {
        const int32_t length = word();
        spans.push_back({s.pos(), length, left, top, frame});
        s.skip(length);
    };
    for (int32_t f = 0; f < o.section.header.frameCount; ++f) {
        frame = f;
        // The cursor block is two words, then a length and that many bytes. A negative length
        // counts as nothing to skip.
        if (o.section.header.hasCursor == 1) {
            word();
            word();
            s.skip(std::max(0, word()));
        }
        // The first picture has no rectangle in front of it: its length and payload come at once
        // and are placed at 0, 0. One more word closes the frame.
        if (f == 0) {
            payload(0, 0);
            word();
            continue;
        }
        // A positive word announces an update: left, top, two words passed over, then length and
        // payload. Zero or a negative word ends the frame, which fits the -f marker that Playback
        // checks.
        while (word() > 0) {
            const int32_t left = word(), top = word();
            word();
            word();
            payload(left, top);
        }
    }
    return spans;
}

// pub must stay the first member: libjpeg hands back a pointer to it, and JpegFail casts that
// pointer to the whole JpegError to reach the jump buffer.
struct JpegError {
    jpeg_error_mgr pub{};
    std::jmp_buf jump{};
};

// libjpeg requires that error_exit does not return, and its default ends the process. Jumping back
// into decode turns a broken payload into a false result instead.
extern "C" void JpegFail(j_common_ptr c)
{
    std::longjmp(reinterpret_cast<JpegError*>(c->err)->jump, 1);
}
// Replaces the handler for warnings and trace messages, so a payload that only causes warnings
// still decodes and prints nothing.
extern "C" void JpegQuiet(j_common_ptr, int)
{}

// A file opened for reading, closed with the object.
class FileDescriptor {
public:
    // Dies when the file does not open, so the destructor has a real descriptor to close.
    // O_CLOEXEC keeps it out of programs started while it is open.
    explicit FileDescriptor(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC))
    {
        if (fd_ < 0)
            Die(QStringLiteral("cannot open %1").arg(QString::fromStdString(path)));
    }
    ~FileDescriptor() { ::close(fd_); }
    // A copy would close the same descriptor a second time.
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// One decompressor for all payloads, rows written straight into the picture.
class RawJpeg {
public:
    // The error handlers must be in place before jpeg_create_decompress, which may already report
    // through them. info_ keeps a pointer to error_ inside this object, which is why copying is
    // ruled out.
    RawJpeg()
    {
        info_.err = jpeg_std_error(&error_.pub);
        error_.pub.error_exit = JpegFail;
        error_.pub.emit_message = JpegQuiet;
        jpeg_create_decompress(&info_);
    }
    ~RawJpeg() { jpeg_destroy_decompress(&info_); }
    RawJpeg(const RawJpeg&) = delete;
    RawJpeg& operator=(const RawJpeg&) = delete;

    bool decode(const uint8_t* data, std::size_t size, QImage& canvas, int left, int top)
    {
        // setjmp returns 0 on the normal way through and 1 when JpegFail jumps here from any
        // libjpeg call below. The abort drops the unfinished picture but keeps the decompressor,
        // so the next payload can use it.
        if (setjmp(error_.jump)) {
            jpeg_abort_decompress(&info_);
            return false;
        }
        jpeg_mem_src(&info_, data, static_cast<unsigned long>(size));
        jpeg_read_header(&info_, TRUE);
        // Has to stand between the two calls: jpeg_read_header sets a default colour space, and
        // jpeg_start_decompress fixes the choice. The four-byte order B, G, R, A is that of an
        // RGB32 QImage on a little-endian machine, so no conversion pass follows.
        info_.out_color_space = JCS_EXT_BGRA;
        jpeg_start_decompress(&info_);
        while (info_.output_scanline < info_.output_height) {
            // The target row is found before the read, because jpeg_read_scanlines advances
            // output_scanline. With left 100 and top 50, the payload's first row goes to canvas
            // row 50 from byte 400 on.
            JSAMPROW row = canvas.scanLine(top + static_cast<int>(info_.output_scanline)) + 4 * left;
            jpeg_read_scanlines(&info_, &row, 1);
        }
        jpeg_finish_decompress(&info_);
        return true;
    }

private:
    jpeg_decompress_struct info_{};
    JpegError error_;
};

// ---- sound ----------------------------------------------------------------------

// Extracts a sound block: once into memory, where the bytes must come out
// exactly, then timed with the pieces consumed where the decoder leaves them
// (the peers write each byte once too).
// The extraction as the player makes it at start-up: the whole track
// written to a file of its own (under the temporary folder the player's
// runs use too), in seconds.
double TimeExtractionToFile(const std::vector<uint8_t>& block, int32_t soundMode, std::size_t wavSize, int runs)
{
    // The process number in the name keeps two benchmarks running at once from writing the same
    // file.
    const std::string path =
        QDir::tempPath().toStdString() + "/selfplay-bench-extract-" + std::to_string(getpid()) + ".wav";
    // Only the size of the file is compared, and the stream is built anew for each run so that it
    // starts at the block's first byte. Run has already compared the bytes of the same block
    // through TimeExtraction.
    const double t = MedianTime(runs, [&] {
        MemoryStream stream(block.data(), block.size());
        RecordingMessageSink messages;
        if (ExtractSound(stream, path, soundMode, messages) != 1 ||
            QFileInfo(QString::fromStdString(path)).size() != static_cast<qint64>(wavSize))
            Die(QStringLiteral("sound mode %1 does not extract to a file: %2")
                    .arg(soundMode)
                    .arg(ToQStringList(messages.messages).join(QStringLiteral("; "))));
    });
    std::remove(path.c_str());
    return t;
}

double TimeExtraction(const std::vector<uint8_t>& block, int32_t soundMode, const std::vector<uint8_t>& wav, int runs)
{
    // Shared by the checked pass and the timed ones, which differ only in what they do with the
    // pieces. Each call starts with a fresh stream and an empty message list.
    auto extract = [&](const std::function<bool(const uint8_t*, std::size_t)>& write) {
        MemoryStream stream(block.data(), block.size());
        RecordingMessageSink messages;
        if (ExtractSoundTo(stream, soundMode, write, messages) != 1)
            Die(QStringLiteral("sound mode %1 fails: %2")
                    .arg(soundMode)
                    .arg(ToQStringList(messages.messages).join(QStringLiteral("; "))));
    };
    std::vector<uint8_t> out;
    out.reserve(wav.size());
    extract([&](const uint8_t* data, std::size_t n) {
        out.insert(out.end(), data, data + n);
        return true;
    });
    if (out != wav)
        Die(QStringLiteral("sound mode %1 does not give the WAV back").arg(soundMode));
    // Adds up over all runs and is not reset, so the check below expects the WAV size times runs:
    // 3 runs of 1000 bytes must give 3000. It therefore also depends on MedianTime calling the job
    // exactly runs times.
    std::size_t total = 0;
    const double t = MedianTime(runs, [&] {
        extract([&](const uint8_t*, std::size_t n) {
            total += n;
            return true;
        });
    });
    if (total != wav.size() * static_cast<std::size_t>(runs))
        Die(QStringLiteral("sound mode %1 gives %2 bytes").arg(soundMode).arg(total));
    return t;
}

// The zlib chunks of a mode-2 block, inflated one after another into one
// chunk-sized buffer, as a streaming reader would.
double TimeChunkInflate(const std::vector<uint8_t>& block, std::size_t wavSize, int runs)
{
    std::vector<uint8_t> out(kMaxInflatedChunk);
    return MedianTime(runs, [&] {
        // The block starts with a chunk count of four bytes; each chunk is a four-byte length and
        // then a complete zlib stream. A first chunk of 100 bytes moves in from 4 to 108, where
        // the next length stands.
        const int32_t chunks = loadInt32(block.data());
        std::size_t in = 4, at = 0;
        for (int32_t i = 0; i < chunks; ++i) {
            const int32_t length = loadInt32(block.data() + in);
            // Set again for every chunk, because uncompress takes the room in the buffer from it
            // and leaves the inflated size there. A short chunk would otherwise shrink the room
            // for the next one.
            uLongf produced = kMaxInflatedChunk;
            if (uncompress(out.data(), &produced, block.data() + in + 4, static_cast<uLong>(length)) != Z_OK)
                Die(QStringLiteral("zlib chunk %1 does not inflate").arg(i));
            at += produced;
            in += 4 + static_cast<std::size_t>(length);
        }
        if (at != wavSize)
            Die(QStringLiteral("zlib chunks give %1 bytes").arg(at));
    });
}

// ---- child modes -------------------------------------------------------------------

int PlayMemoryChild(const std::string& path)
{
    // Runs in a process of its own because peak RSS does not fall again: in the main benchmark it
    // would include the packets, WAV buffers and peer decoders. The number is read after the last
    // frame, so it covers opening and playing alike.
    auto o = Open(path);
    Picture composed;
    PlayAll(*o, composed);
    std::printf("%lld\n", static_cast<long long>(PeakRss()));
    return 0;
}

std::vector<int32_t> SeekTargets(int32_t frames)
{
    // Fixed, spread over the whole recording.
    std::vector<int32_t> targets;
    // A fixed seed gives the same targets in every run and in the child process, so the figures
    // stay comparable. The arithmetic wraps in 64 bits. The shift by 33 leaves the upper 31 bits,
    // which vary better than the low ones, and the remainder brings them into 0 to frames - 1.
    // Targets may repeat, and frames must be above zero.
    uint64_t x = 0x5EEDull;
    for (int i = 0; i < kSeekTargets; ++i) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        targets.push_back(static_cast<int32_t>((x >> 33) % static_cast<uint64_t>(frames)));
    }
    return targets;
}

int SeekMemoryChild(const std::string& path)
{
    // One picture and one cursor state serve all the seeks, and the targets come unsorted, so the
    // peak covers jumps both forward and back.
    auto o = Open(path);
    Picture composed;
    CursorState cursor;
    for (int32_t a : SeekTargets(o->section.header.frameCount))
        if (!SeekToFrame(o->reader(), a, composed, cursor))
            Die(QStringLiteral("seek to %1 failed").arg(a));
    std::printf("%lld\n", static_cast<long long>(PeakRss()));
    return 0;
}

// ---- the table --------------------------------------------------------------------

QString Ratio(double ours, double peer)
{
    // Divides in the order given. For rates, a larger result is better for us; where only times
    // are at hand, callers pass the peer first: 0.50 s for the peer against 0.25 s for ours gives
    // 2.00 x. A peer of zero or less shows a dash instead of dividing.
    return peer > 0 ? Fixed(ours / peer, 2) + QStringLiteral(" x") : QStringLiteral("-");
}
QString Verdict(bool met)
{
    return met ? QStringLiteral("met") : QStringLiteral("MISSED");
}
QString Mb(int64_t bytes)
{
    // The cast comes before the division to keep the fraction: 1572864 bytes show as 1.5 MiB.
    return Fixed(static_cast<double>(bytes) / kMiB, 1) + QStringLiteral(" MiB");
}

struct Options {
    std::string data;
    int runs = 3;
    bool player = true;
    double playSeconds = 60;
    QStringList only; // parts to measure; empty = all

    // Names are compared exactly, and an unknown one simply matches no part.
    bool wants(const char* part) const { return only.isEmpty() || only.contains(QLatin1String(part)); }
};

int Run(const Options& opt)
{
    std::printf("selfplay-bench\nmachine: %s\n", MachineDescription().toUtf8().constData());
    const ContentFiles files = ContentIn(opt.data);
    QString error;
    double generated = 0;
    if (!EnsureContent(files, &error, &generated))
        Die(error);
    // The temporary byte arrays behind constData live until the end of the whole statement, so
    // printf can still read them. A pointer kept in a variable would not stay valid.
    std::printf("content: %d x %d, %d frames at %d ms, index every %d frames, cached in %s%s\n", kWidth, kHeight,
                kFrames, kInterval, kIndexSpacing, files.dir.c_str(),
                generated > 0 ? QStringLiteral(" (written now in %1 s)").arg(generated, 0, 'f', 0).toUtf8().constData()
                              : "");
    std::printf("peer ZMBV: libavcodec %s, encoder takes %s; RGB565LE used, key frame every %d\n",
                LibavVersion().toUtf8().constData(), ZmbvInputFormats().toUtf8().constData(), kIndexSpacing);
    std::printf("runs per figure: %d (median)\n\n", opt.runs);
    // The table comes only at the very end, so the heading is pushed out now, also when stdout is
    // a pipe.
    std::fflush(stdout);

    std::vector<Row> rows;
    const int64_t pictureBytes = int64_t{kWidth} * kHeight * 4;

    // Sizes, for the record.
    std::vector<ZmbvPacket> packets;
    // One packet for each frame is required because the seek part uses the frame number as index
    // into packets.
    if (!ReadZmbv(files.zmbv, packets) || packets.size() != static_cast<std::size_t>(kFrames))
        Die(QStringLiteral("cannot read %1").arg(QString::fromStdString(files.zmbv)));
    int64_t zmbvBytes = 0;
    for (const ZmbvPacket& p : packets)
        zmbvBytes += static_cast<int64_t>(p.data.size());
    for (int m = 2; m >= 0; --m) {
        const int64_t size = QFileInfo(QString::fromStdString(files.recording[m])).size();
        rows.push_back({QStringLiteral("file size, picture mode %1%2")
                            .arg(m)
                            .arg(m == 2 ? QStringLiteral(" (+ sound)") : QString()),
                        Mb(size), Mb(zmbvBytes) + QStringLiteral(" ZMBV"),
                        Ratio(static_cast<double>(size), static_cast<double>(zmbvBytes)), QStringLiteral("-"),
                        QStringLiteral("info")});
    }

    // Decode + compose throughput. The jobs take turns, run after run, so
    // that the load of a shared machine falls on all of them alike.
    ZmbvDecoder zmbv(kWidth, kHeight);
    // One decoder serves both the picture and the seek part, so each timed job resets it before
    // its first packet.
    if (!zmbv.ok())
        Die(zmbv.error());
    QImage peerPicture;
    if (opt.wants("pictures")) {
        // The recordings are opened before any clock starts, so the figures hold decoding and
        // composing but not the opening.
        std::unique_ptr<Opened> opened[3];
        Picture composed[3];
        for (int m = 0; m < 3; ++m)
            opened[m] = Open(files.recording[m]);
        const std::vector<PictureSpan> spans = CollectSpans(*opened[0]);
        std::vector<uint8_t> jpegFile;
        ReadFile(files.recording[0], jpegFile);
        RawJpeg raw;
        QImage rawCanvas(kWidth, kHeight, QImage::Format_RGB32);
        std::vector<double> zmbvTimes, rawTimes, rawMemoryTimes, ourTimes[3];
        const FileDescriptor jpegFd(files.recording[0]);
        std::vector<uint8_t> payload;
        for (int run = 0; run < opt.runs; ++run) {
            zmbvTimes.push_back(TimeOnce([&] {
                zmbv.reset();
                for (const ZmbvPacket& p : packets)
                    if (!zmbv.decode(p, peerPicture))
                        Die(QStringLiteral("ZMBV decoding: %1").arg(zmbv.error()));
            }));
            for (int m = 2; m >= 1; --m)
                ourTimes[m].push_back(TimeOnce([&] { PlayAll(*opened[m], composed[m]); }));
            // JPEG against libjpeg in turns of one index interval, the closest
            // comparison: both decode the same payloads a moment apart. The
            // peer reads each payload from the file as a player must, and, for
            // the record, from a copy of the file in memory.
            Playback jpegPlayback(*opened[0], composed[0]);
            double ours = 0, theirs = 0, theirsInMemory = 0;
            std::size_t next = 0;
            // Covers frames from to - 1 in each turn; the last interval may be shorter. The spans
            // first to next - 1 belong to the same frames, and finding them stays outside the
            // timed jobs. Both next and the position of jpegPlayback carry over to the next turn,
            // so the intervals must run in order.
            for (int32_t from = 0; from < kFrames; from += kIndexSpacing) {
                const int32_t to = std::min(kFrames, from + kIndexSpacing);
                const std::size_t first = next;
                while (next < spans.size() && spans[next].frame < to)
                    ++next;
                ours += TimeOnce([&] { jpegPlayback.play(from, to); });
                theirs += TimeOnce([&] {
                    for (std::size_t i = first; i < next; ++i) {
                        const PictureSpan& sp = spans[i];
                        payload.resize(static_cast<std::size_t>(sp.length));
                        // A short read counts as failure just like a decoding error. pread takes
                        // its offset as an argument and works on a descriptor of its own, so the
                        // stream used by jpegPlayback is not moved.
                        if (::pread(jpegFd.get(), payload.data(), payload.size(), sp.offset) != sp.length ||
                            !raw.decode(payload.data(), payload.size(), rawCanvas, sp.left, sp.top))
                            Die(QStringLiteral("libjpeg rejects the payload at %1").arg(sp.offset));
                    }
                });
                theirsInMemory += TimeOnce([&] {
                    for (std::size_t i = first; i < next; ++i) {
                        const PictureSpan& sp = spans[i];
                        if (!raw.decode(jpegFile.data() + sp.offset, static_cast<std::size_t>(sp.length), rawCanvas,
                                        sp.left, sp.top))
                            Die(QStringLiteral("libjpeg rejects the payload at %1").arg(sp.offset));
                    }
                });
            }
            ourTimes[0].push_back(ours);
            rawTimes.push_back(theirs);
            rawMemoryTimes.push_back(theirsInMemory);
        }
        // Frames over median seconds: 6000 frames in 12 s are 500 frames a second.
        const double zmbvFps = kFrames / Median(zmbvTimes);
        for (int m = 2; m >= 1; --m) {
            const double fps = kFrames / Median(ourTimes[m]);
            rows.push_back({QStringLiteral("decode+compose, mode %1 (frames/s)").arg(m), Fixed(fps, 0),
                            Fixed(zmbvFps, 0) + QStringLiteral(" ZMBV"), Ratio(fps, zmbvFps),
                            QStringLiteral(">= 1.5 x"), Verdict(fps >= 1.5 * zmbvFps)});
            // Both are the same lossless 5-6-5 pictures.
            if (AsQImage(std::as_const(composed[m])) != peerPicture)
                rows.back().verdict += QStringLiteral(" (last pictures differ)");
        }
        const double fps = kFrames / Median(ourTimes[0]);
        const double rawFps = kFrames / Median(rawTimes);
        const double rawMemoryFps = kFrames / Median(rawMemoryTimes);
        rows.push_back({QStringLiteral("decode+compose, mode 0 JPEG (frames/s)"), Fixed(fps, 0),
                        Fixed(rawFps, 0) + QStringLiteral(" raw libjpeg"), Ratio(fps, rawFps),
                        QStringLiteral(">= 0.9 x"), Verdict(fps >= 0.9 * rawFps)});
        // Both hold the last frame of the last run, drawn from the same payloads. A difference
        // only adds a note to the verdict, and it must be tested before the next push_back, as
        // rows.back() is the row meant.
        if (AsQImage(std::as_const(composed[0])) != rawCanvas)
            rows.back().verdict += QStringLiteral(" (last pictures differ)");
        rows.push_back({QStringLiteral("decode+compose, mode 0 vs libjpeg from memory"), Fixed(fps, 0),
                        Fixed(rawMemoryFps, 0) + QStringLiteral(" raw, in memory"), Ratio(fps, rawMemoryFps),
                        QStringLiteral("-"), QStringLiteral("info")});
        rows.push_back({QStringLiteral("decode+compose, mode 0 vs ZMBV (frames/s)"), Fixed(fps, 0),
                        Fixed(zmbvFps, 0) + QStringLiteral(" ZMBV"), Ratio(fps, zmbvFps), QStringLiteral("-"),
                        QStringLiteral("info")});
    }

    // Seek latency to fixed random frames.
    if (opt.wants("seek")) {
        auto o = Open(files.recording[2]);
        const std::vector<int32_t> targets = SeekTargets(kFrames);
        // One list of times for each target. The median over the runs is taken for each target
        // first and the percentiles over the targets afterwards, so a single disturbed run does
        // not pass for a slow target.
        std::vector<std::vector<double>> ours(targets.size()), peer(targets.size());
        Picture composed;
        CursorState cursor;
        for (int run = 0; run < opt.runs; ++run) {
            for (std::size_t i = 0; i < targets.size(); ++i) {
                ours[i].push_back(TimeOnce([&] {
                    if (!SeekToFrame(o->reader(), targets[i], composed, cursor))
                        Die(QStringLiteral("seek to %1 failed").arg(targets[i]));
                }));
                peer[i].push_back(TimeOnce([&] {
                    // The key frame at or before the target. With a spacing of 100, target 257
                    // starts at 200 and decodes 58 packets. Only the last picture is converted;
                    // those before it serve as references and would add conversion time that a
                    // seek does not need.
                    const int32_t key = targets[i] - targets[i] % kIndexSpacing;
                    zmbv.reset();
                    for (int32_t f = key; f <= targets[i]; ++f)
                        if (!zmbv.decode(packets[static_cast<std::size_t>(f)], peerPicture, f == targets[i]))
                            Die(zmbv.error());
                }));
            }
        }
        CheckQuiet(*o, "seeking");
        std::vector<double> oursMs, peerMs;
        for (std::size_t i = 0; i < targets.size(); ++i) {
            oursMs.push_back(Median(ours[i]) * 1000);
            peerMs.push_back(Median(peer[i]) * 1000);
        }
        const double p50 = Percentile(oursMs, 50), p99 = Percentile(oursMs, 99);
        const double q50 = Percentile(peerMs, 50), q99 = Percentile(peerMs, 99);
        rows.push_back({QStringLiteral("seek to %1 random frames, p50 (ms)").arg(kSeekTargets), Fixed(p50, 1),
                        Fixed(q50, 1) + QStringLiteral(" ZMBV"), Ratio(p50, q50), QStringLiteral("-"),
                        QStringLiteral("info")});
        rows.push_back({QStringLiteral("seek to %1 random frames, p99 (ms)").arg(kSeekTargets), Fixed(p99, 1),
                        Fixed(q99, 1) + QStringLiteral(" ZMBV"), Ratio(p99, q99), QStringLiteral("<= 0.5 x"),
                        Verdict(p99 <= 0.5 * q99)});
    }
    // No later part reads the packets. clear alone frees their data but keeps the array, which
    // shrink_to_fit asks to release too.
    packets.clear();
    packets.shrink_to_fit();

    // Sound extraction, MB/s of WAV out.
    double huffmanSeconds = 0;
    // The player part needs the extraction time for its start-up limit, so asking for the player
    // alone still measures and prints the sound rows.
    if (opt.wants("sound") || opt.wants("player")) {
        std::vector<uint8_t> wav;
        if (!ReadFile(files.wav, wav))
            Die(QStringLiteral("cannot read %1").arg(QString::fromStdString(files.wav)));
        const double mb = static_cast<double>(wav.size()) / 1e6;
        std::vector<uint8_t> out(wav.size());
        const double copy = MedianTime(opt.runs * 3, [&] { std::memcpy(out.data(), wav.data(), wav.size()); });
        // Starts as the upper bound for sizing the buffer; compress2 then puts the real length
        // there. The vector keeps its larger size, so the inflating below must use packedLength
        // and not packed.size().
        uLongf packedLength = compressBound(static_cast<uLong>(wav.size()));
        std::vector<uint8_t> packed(packedLength);
        compress2(packed.data(), &packedLength, wav.data(), static_cast<uLong>(wav.size()), 6);
        const double inflateWhole = MedianTime(opt.runs, [&] {
            uLongf n = static_cast<uLongf>(out.size());
            if (uncompress(out.data(), &n, packed.data(), packedLength) != Z_OK || n != wav.size())
                Die(QStringLiteral("zlib does not give the WAV back"));
        });

        const std::vector<uint8_t> huffman = EncodeSoundBlock(wav, 0);
        huffmanSeconds = TimeExtraction(huffman, 0, wav, opt.runs);
        rows.push_back({QStringLiteral("sound, Huffman (MB/s of WAV)"), Fixed(mb / huffmanSeconds, 0),
                        Fixed(mb / inflateWhole, 0) + QStringLiteral(" zlib -6"), Ratio(inflateWhole, huffmanSeconds),
                        QStringLiteral(">= 1 x"), Verdict(huffmanSeconds <= inflateWhole)});
        // The limit is on the rate but is tested on times, so the two change sides: 19 ms for
        // memcpy against 20 ms for ours is 0.95 x and meets 0.9.
        const std::vector<uint8_t> stored = EncodeSoundBlock(wav, 1);
        const double storedSeconds = TimeExtraction(stored, 1, wav, opt.runs);
        rows.push_back({QStringLiteral("sound, mode 1 stored (MB/s)"), Fixed(mb / storedSeconds, 0),
                        Fixed(mb / copy, 0) + QStringLiteral(" memcpy"), Ratio(copy, storedSeconds),
                        QStringLiteral(">= 0.9 x"), Verdict(copy >= 0.9 * storedSeconds)});
        const std::vector<uint8_t> chunks = EncodeSoundBlock(wav, 2);
        const double chunkSeconds = TimeExtraction(chunks, 2, wav, opt.runs);
        const double chunkInflate = TimeChunkInflate(chunks, wav.size(), opt.runs);
        rows.push_back({QStringLiteral("sound, mode 2 zlib chunks (MB/s)"), Fixed(mb / chunkSeconds, 0),
                        Fixed(mb / chunkInflate, 0) + QStringLiteral(" zlib"), Ratio(chunkInflate, chunkSeconds),
                        QStringLiteral(">= 0.9 x"), Verdict(chunkInflate >= 0.9 * chunkSeconds)});
        // What the player's start-up spends on its track: the extraction to its file.
        const double inMemory = huffmanSeconds;
        // From here on the variable holds the time of writing the track to a file, which is what
        // the player's start-up limit uses. The earlier figure lives on in inMemory for this row.
        huffmanSeconds = TimeExtractionToFile(huffman, 0, wav.size(), opt.runs);
        rows.push_back({QStringLiteral("sound, Huffman extraction of the track to its file (s)"),
                        Fixed(huffmanSeconds, 3), Fixed(inMemory, 3) + QStringLiteral(" in memory"),
                        QStringLiteral("-"), QStringLiteral("-"), QStringLiteral("info")});
    }

    // Memory of our core in a process of its own.
    const int64_t limit = 64 * kMiB + 4 * pictureBytes;
    // The limit allows 64 MiB and four composed pictures: at 1920 x 1080 a picture is 8294400
    // bytes, which makes about 95.6 MiB in all.
    for (const char* mode : {"--play-memory", "--seek-memory"}) {
        if (!opt.wants("memory"))
            break;
        QString why;
        // A peak of zero or less means that there is no figure; the reason then takes its place in
        // the row and no verdict is given.
        const int64_t peak = ChildPeakRss({mode, files.recording[2]}, &why);
        const bool play = std::strcmp(mode, "--play-memory") == 0;
        rows.push_back({QStringLiteral("peak RSS, core alone, %1")
                            .arg(play ? QStringLiteral("playing all frames") : QStringLiteral("200 seeks")),
                        peak > 0 ? Mb(peak) : why, QStringLiteral("-"), QStringLiteral("-"),
                        QStringLiteral("<= %1").arg(Mb(limit)),
                        peak > 0 ? Verdict(peak <= limit) : QStringLiteral("-")});
    }

    // The player.
    const std::string player = PlayerPath();
    // The empty branch is meant: when the part is not wanted, no row appears at all, while the
    // next two branches leave a row saying why the figures are absent.
    if (!opt.wants("player")) {
    } else if (!opt.player) {
        rows.push_back({QStringLiteral("player figures"), QStringLiteral("skipped (--no-player)"), {}, {}, {}, {}});
    } else if (player.empty()) {
        rows.push_back({QStringLiteral("player figures"), QStringLiteral("the player is not built"), {}, {}, {}, {}});
    } else {
        // The frame a seek replays the most frames for.
        const int32_t seekFrame = kFrames - kIndexSpacing - 1;
        // With 6000 frames and an index every 100, seekFrame is 5899, the last frame before the
        // index at 5900 and so 99 frames past its own.
        const PlayerFigures p =
            MeasurePlayer(player, files.recording[2], files.tiny, opt.runs, opt.playSeconds, seekFrame);
        if (p.firstPictureLong >= 0 && p.firstPictureTiny >= 0) {
            // The tiny recording stands for the fixed cost of starting, and the extraction of the
            // long track comes on top: 0.2 s and 0.5 s allow 1.2 x 0.2 + 0.5 = 0.74 s.
            const double allowed = 1.2 * p.firstPictureTiny + huffmanSeconds;
            rows.push_back({QStringLiteral("time to first picture (s)"), Fixed(p.firstPictureLong, 3),
                            Fixed(p.firstPictureTiny, 3) + QStringLiteral(" 10-frame"),
                            Ratio(p.firstPictureLong, p.firstPictureTiny),
                            QStringLiteral("<= 1.2 x + %1 s").arg(Fixed(huffmanSeconds, 3)),
                            Verdict(p.firstPictureLong <= allowed)});
        } else {
            rows.push_back({QStringLiteral("time to first picture (s)"),
                            QStringLiteral("n/a"),
                            {},
                            {},
                            QStringLiteral("<= 1.2 x tiny + extraction"),
                            p.note});
        }
        // The share is a fraction, so 0.031 shows as 3.1 % and the limit of 5 % is 0.05. A
        // negative value means not measured and leaves the row out.
        if (p.cpuShare >= 0)
            rows.push_back({QStringLiteral("player CPU while playing %1 s").arg(p.playSeconds, 0, 'f', 0),
                            Fixed(p.cpuShare * 100, 1) + QStringLiteral(" %"), QStringLiteral("-"), QStringLiteral("-"),
                            QStringLiteral("<= 5 %"), Verdict(p.cpuShare <= 0.05)});
        if (p.peakRssPlaying > 0)
            rows.push_back({QStringLiteral("player peak RSS while playing"), Mb(p.peakRssPlaying), QStringLiteral("-"),
                            QStringLiteral("-"), QStringLiteral("<= %1").arg(Mb(limit)),
                            Verdict(p.peakRssPlaying <= limit)});
        if (p.peakRssSeeking > 0)
            rows.push_back({QStringLiteral("player peak RSS, started at frame %1 (seeks)").arg(p.seekFrame),
                            Mb(p.peakRssSeeking), QStringLiteral("-"), QStringLiteral("-"),
                            QStringLiteral("<= %1").arg(Mb(limit)), Verdict(p.peakRssSeeking <= limit)});
        // Zero bytes read is a valid figure, hence >= here and > for the memory rows. The division
        // by 10 below assumes a recording of ten minutes and must follow its length.
        if (p.bytesReadPlaying >= 0) {
            // The frame records of one minute, for comparison with what the player read.
            const double perMinute =
                static_cast<double>(QFileInfo(QString::fromStdString(files.recording[2])).size()) / 10;
            rows.push_back({QStringLiteral("player read while playing (MiB)"), Mb(p.bytesReadPlaying),
                            QStringLiteral("%1 a minute of the file").arg(Mb(static_cast<int64_t>(perMinute))),
                            QStringLiteral("-"), QStringLiteral("-"), QStringLiteral("info")});
        }
        // Without a time for the long recording, the note already stands in the first-picture row
        // above, so it gets a row of its own only otherwise.
        if (!p.note.isEmpty() && p.firstPictureLong >= 0)
            rows.push_back({QStringLiteral("player note"), p.note, {}, {}, {}, {}});
    }

    // Missed limits show only in the table: the exit status is still 0.
    PrintTable(rows);
    return 0;
}

} // namespace
} // namespace bench

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    bench::Options opt;
    // The default folder lies beside the executable, so it does not depend on the directory the
    // benchmark is started from.
    opt.data = (QCoreApplication::applicationDirPath() + QStringLiteral("/bench-data")).toStdString();
    for (int i = 1; i < args.size(); ++i) {
        const QString& a = args[i];
        // An option that needs a value but comes last fails its test and ends at the usage message
        // instead of reading past the list.
        const bool hasValue = i + 1 < args.size();
        // The child modes return at once, so options after them are not read and those before them
        // have no effect.
        if (a == QLatin1String("--play-memory") && hasValue)
            return bench::PlayMemoryChild(args[i + 1].toStdString());
        if (a == QLatin1String("--seek-memory") && hasValue)
            return bench::SeekMemoryChild(args[i + 1].toStdString());
        // ++i takes the value along with its option. Text that is not a number converts to 0 and
        // is raised to 1, so there is at least one run to take a median of and one second to play.
        if (a == QLatin1String("--data") && hasValue)
            opt.data = args[++i].toStdString();
        else if (a == QLatin1String("--runs") && hasValue)
            opt.runs = std::max(1, args[++i].toInt());
        else if (a == QLatin1String("--play-seconds") && hasValue)
            opt.playSeconds = std::max(1.0, args[++i].toDouble());
        else if (a == QLatin1String("--only") && hasValue)
            opt.only = args[++i].split(QLatin1Char(','));
        else if (a == QLatin1String("--no-player"))
            opt.player = false;
        else {
            std::fprintf(stderr, "usage: selfplay-bench [--data DIR] [--runs N] [--no-player] [--play-seconds S]\n     "
                                 "                 [--only pictures,seek,sound,memory,player]\n");
            return 2;
        }
    }
    return bench::Run(opt);
}
