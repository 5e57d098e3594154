// SPDX-License-Identifier: GPL-3.0-or-later
#include "authoring/Writer.h"

#include "authoring/PictureEncoder.h"
#include "authoring/SoundEncoder.h"
#include "container/Stream.h"
#include "container/Text.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <unistd.h>

namespace {

// Writes a recording file front to back and works out which parts of each new picture have to go
// into it. A section runs from beginSection through its whole sound block and its frames to
// endSection, and finish closes the file, with a table of sections where one is needed. After a
// failure put writes nothing more until rollBack returns to the checkpoint of the last successful
// flush. PictureRecorder ties the two halves together: FrameTaker compares a picture with the last
// one given out, PackFrame encodes the parts, and addFrame writes them.
constexpr std::size_t kWriteBuffer = 1 << 20;
constexpr int kTile = 16;

// N counts the closing NUL, so a text of up to 11 characters fits and a longer one does not
// compile. The rest of the 12 bytes stays zero.
template <std::size_t N>
std::array<uint8_t, 12> makeTag(const char (&text)[N])
{
    static_assert(N <= 12);
    std::array<uint8_t, 12> tag{};
    std::memcpy(tag.data(), text, N);
    return tag;
}

// The text blocks are decimal lines, each ended by CR LF.
void appendLine(std::string& text, int64_t value)
{
    text += std::to_string(value);
    text += "\r\n";
}

// Each click gives eight lines: its frame, position and kind, then four fixed values. The order of
// the braces is the order in the file.
std::string clickListText(const std::vector<ClickMark>& clicks)
{
    std::string text;
    for (const ClickMark& c : clicks) {
        for (const int32_t v : {c.frame, c.x, c.y, c.kind, 10, 10, 0, 0})
            appendLine(text, v);
    }
    return text;
}

// Two lines a point: the frame number, then its record's offset counted from the stream's start,
// not from the file's.
std::string frameIndexText(const std::vector<std::pair<int32_t, int64_t>>& points)
{
    std::string text;
    for (const auto& [frame, offset] : points) {
        appendLine(text, frame);
        appendLine(text, offset);
    }
    return text;
}

} // namespace

RecordingWriter::RecordingWriter(const std::string& path, const std::vector<uint8_t>& prefix)
    : RecordingWriter(path, std::fopen(path.c_str(), "wb"), prefix)
{}

// Takes over the open file, which the destructor or finish closes. A null out becomes an error
// worded from errno, so nothing that could change errno may come between the failed open and this
// check.
RecordingWriter::RecordingWriter(const std::string& path, std::FILE* out, const std::vector<uint8_t>& prefix)
    : path_(path)
{
    out_ = out;
    if (!out_) {
        fail(Format("cannot create %1: %2", path, std::strerror(errno)));
        return;
    }
    // setvbuf has to come before any other operation on the stream, hence before the prefix is
    // written.
    std::setvbuf(out_, nullptr, _IOFBF, kWriteBuffer);
    put(prefix.data(), prefix.size());
    prefixSize_ = written_;
}

RecordingWriter::~RecordingWriter()
{
    if (out_)
        std::fclose(out_);
}

// Keeps the first reason only, so that failures which merely follow from it do not hide it.
void RecordingWriter::fail(const std::string& why)
{
    if (error_.empty())
        error_ = why;
}

// written_ grows only by whole writes. A short write may leave bytes in the file that it does not
// count; rollBack cuts the file to a counted length.
void RecordingWriter::put(const void* data, std::size_t n)
{
    if (!out_ || !ok() || n == 0)
        return;
    if (std::fwrite(data, 1, n, out_) != n) {
        fail(Format("write failed: %1", std::strerror(errno)));
        return;
    }
    written_ += static_cast<int64_t>(n);
}

void RecordingWriter::putInt32(int32_t v)
{
    uint8_t b[4];
    storeInt32(b, v);
    put(b, sizeof b);
}

void RecordingWriter::putText(const std::string& text)
{
    put(text.data(), text.size());
}

// Fills in a word written earlier (the frame count is known only at the end).
void RecordingWriter::patchInt32(int64_t at, int32_t v)
{
    if (!out_ || !ok())
        return;
    // The word replaces one already counted, so written_ stays as it is. The closing seek to the
    // end matters: without it the next put would overwrite what follows the patched word.
    uint8_t b[4];
    storeInt32(b, v);
    if (fseeko(out_, static_cast<off_t>(at), SEEK_SET) != 0 || std::fwrite(b, 1, 4, out_) != 4 ||
        fseeko(out_, 0, SEEK_END) != 0)
        fail(Format("write failed: %1", std::strerror(errno)));
}

// The records hold offsets as int32: a recording cannot pass 2 GiB.
bool RecordingWriter::fitsOffset(int64_t offset, const char* what)
{
    // An offset of 2147483647 still passes; one more byte fails and stops the writing.
    if (offset <= std::numeric_limits<int32_t>::max())
        return true;
    fail(Format("%1 at %2 lies beyond the 2 GiB a recording can address", what, offset));
    return false;
}

// The sound is coded before the section starts, because the section's first word depends on the
// block's size. A size of -1 means no sound at all, which makes that word 0.
void RecordingWriter::beginSection(const SectionSpec& sectionSpec)
{
    std::vector<uint8_t> sound;
    if (!sectionSpec.wav.empty())
        sound = EncodeSoundBlock(sectionSpec.wav, sectionSpec.settings.soundMode);
    startSection(sectionSpec, sectionSpec.wav.empty() ? -1 : static_cast<int64_t>(sound.size()));
    if (sound.empty())
        putStreamHeader();
    else
        putSoundBlock(sound.data(), sound.size());
}

// Unlike the other overload, a size of zero or less here still counts as a section with sound, so
// its first word points at the stream header. With nothing pending the header follows at once;
// otherwise putSoundBlock writes it after the last announced byte.
void RecordingWriter::beginSection(const SectionSpec& sectionSpec, int64_t soundBlockSize)
{
    startSection(sectionSpec, std::max<int64_t>(soundBlockSize, 0));
    if (inSection_ && soundPending_ == 0)
        putStreamHeader();
}

// The section's first word; the sound block (soundBlockSize bytes, −1 for
// none) and the stream header follow through putSoundBlock.
void RecordingWriter::startSection(const SectionSpec& sectionSpec, int64_t soundBlockSize)
{
    if (inSection_)
        endSection();
    if (!out_ || !ok())
        return;
    section_ = sectionSpec;
    framesWritten_ = 0;
    SectionOffsets o;
    o.start = tell();
    // The first section's start becomes the base for the position words of all sections and for
    // both kinds of trailer.
    if (offsets_.empty())
        dataStart_ = o.start;
    o.soundBlockStart = o.start + 4;

    const bool hasSound = soundBlockSize >= 0;
    o.streamStart = o.soundBlockStart + std::max<int64_t>(soundBlockSize, 0);
    // streamHeaderPos counts in the frame of the data's first start, the way
    // the section was placed when it was written (see SectionTrailer::dataStart).
    const int64_t streamHeaderPos = hasSound ? o.streamStart - o.start + dataStart_ : 0;
    // With the data starting at 1000, a section at 5000 and 200 bytes of sound, streamStart is
    // 5204 and the word is 5204 - 5000 + 1000 = 1204. In the first section the two are equal. Both
    // are checked before anything is written, so a refused section leaves no bytes behind.
    if (!fitsOffset(o.streamStart, "stream header") || !fitsOffset(streamHeaderPos, "stream header"))
        return;
    putInt32(static_cast<int32_t>(streamHeaderPos));
    offsets_.push_back(std::move(o));
    inSection_ = true;
    soundPending_ = std::max<int64_t>(soundBlockSize, 0);
}

void RecordingWriter::putSoundBlock(const uint8_t* data, std::size_t n)
{
    if (!inSection_ || !ok() || n == 0)
        return;
    // The sizes must add up to exactly what startSection was told, since the stream's position is
    // already in the file. The piece that brings the remainder to 0 also triggers the stream
    // header.
    if (static_cast<int64_t>(n) > soundPending_) {
        fail("the sound block is longer than announced");
        return;
    }
    put(data, n);
    soundPending_ -= static_cast<int64_t>(n);
    if (soundPending_ == 0)
        putStreamHeader();
}

void RecordingWriter::putStreamHeader()
{
    if (!inSection_)
        return;
    uint8_t head[kFirstRecordOffset];
    StreamHeader header = section_.header;
    // The count goes out as 0 and is patched by endSection; its place is 12 bytes into the header,
    // remembered in frameCountAt_.
    header.frameCount = 0;
    header.serialize(head);
    section_.extras.serialize(head + kStreamHeaderSize);
    frameCountAt_ = tell() + 12;
    put(head, sizeof head);
}

// A record is the cursor fields, if the section has them, then the picture data, then an end
// marker. The frame's number is not passed in: it is framesWritten_, so frames must come in order.
void RecordingWriter::addFrame(const WriterFrame& frame, bool markIndexPoint)
{
    if (!inSection_) {
        fail("frame written outside a section");
        return;
    }
    if (soundPending_ > 0) {
        fail("frame written before the whole sound block");
        return;
    }
    SectionOffsets& o = offsets_.back();
    const int32_t f = framesWritten_;
    const int64_t recordAt = tell();
    if (!fitsOffset(recordAt, "frame record"))
        return;
    o.frameRecords.push_back(recordAt);
    // Frame 0 is an index point whether or not the caller marks it, so a section with frames has
    // an index that is not empty. A record at 5300 in a stream starting at 5204 is noted as 96.
    if (f == 0 || markIndexPoint)
        o.indexPoints.emplace_back(f, recordAt - o.streamStart);

    // The header decides, not the frame: a cursor or icon given to a section without the flag is
    // left out.
    if (section_.header.hasCursor == 1) {
        putInt32(frame.cursorX);
        putInt32(frame.cursorY);
        putInt32(static_cast<int32_t>(frame.icon.size()));
        put(frame.icon.data(), frame.icon.size());
    }
    // The first frame is one picture with its length and no rectangle. Later frames hold any
    // number of updates, each led by the frame number and four edges; a frame where nothing
    // changed has none and consists of the other fields alone.
    if (f == 0) {
        putInt32(static_cast<int32_t>(frame.firstPicture.size()));
        put(frame.firstPicture.data(), frame.firstPicture.size());
    } else {
        for (const WriterUpdate& u : frame.updates) {
            for (const int32_t v : {f, u.left, u.top, u.right, u.bottom, static_cast<int32_t>(u.payload.size())})
                putInt32(v);
            put(u.payload.data(), u.payload.size());
        }
    }
    // By default the marker is the negated frame number, -7 for frame 7. It cannot be taken for
    // another update, which would begin with the positive number 7.
    putInt32(frame.endMarker.value_or(-f));
    ++framesWritten_;
}

// Takes over the finished records of another recording byte for byte and moves only the offsets
// kept about them. Click list, index and settings are not copied; endSection writes this section's
// own.
void RecordingWriter::copyFrames(Stream& source, const SectionOffsets& section)
{
    if (!inSection_ || !ok())
        return;
    if (soundPending_ > 0) {
        fail("frames copied before the whole sound block");
        return;
    }
    if (section.frameRecords.empty())
        return;
    // The records carry their frame numbers: they fit only at the section's start.
    if (framesWritten_ > 0) {
        fail("frames copied behind frames of the section");
        return;
    }
    const int64_t from = section.frameRecords.front();
    // The records end where the next block begins: at the click list if the source has one, else
    // at the frame index.
    const int64_t to = section.clickListText > 0 ? section.clickListText : section.frameIndexText;
    SectionOffsets& o = offsets_.back();
    // Added to a source position, this gives the position here: records from 5300 that land at
    // 2300 move by -3000.
    const int64_t shift = tell() - from;
    if (to < from || !source.seek(from)) {
        fail("the frames to copy lie outside their file");
        return;
    }
    std::vector<uint8_t> buffer(std::min<int64_t>(to - from, int64_t{1} << 20));
    for (int64_t left = to - from; left > 0 && ok();) {
        const auto n = static_cast<std::size_t>(std::min<int64_t>(left, static_cast<int64_t>(buffer.size())));
        if (!source.readExact(buffer.data(), n)) {
            fail("the frames to copy end early");
            return;
        }
        put(buffer.data(), n);
        left -= static_cast<int64_t>(n);
    }
    // The records lie before this end, so checking the end alone covers them all.
    if (!fitsOffset(tell(), "frame record"))
        return;
    for (const int64_t at : section.frameRecords)
        o.frameRecords.push_back(at + shift);
    // Index points count from the stream's start, which moves with the frames.
    for (const auto& [frame, offset] : section.indexPoints)
        o.indexPoints.emplace_back(frame, offset + (section.streamStart + shift - o.streamStart));
    // Later addFrame calls carry on the numbering: after 10 copied frames the next one is frame
    // 10. endSection also takes its frame count from here.
    framesWritten_ = static_cast<int32_t>(section.frameRecords.size());
}

// Copies a whole section unchanged, including the file offsets written inside it. These stay right
// only if it lands exactly where it stood in its source, hence the check of start against tell().
// The section counts as ended at once, so no frames can be added to it.
void RecordingWriter::copySection(Stream& source, int64_t start, int64_t end, const std::string& name)
{
    if (inSection_)
        endSection();
    if (!out_ || !ok())
        return;
    if (tell() != start) {
        fail(Format("a section copied from offset %1 would land at %2", start, tell()));
        return;
    }
    if (!fitsOffset(end, "section end"))
        return;
    if (end < start || !source.seek(start)) {
        fail("the section to copy lies outside its file");
        return;
    }
    std::vector<uint8_t> buffer(static_cast<std::size_t>(std::min<int64_t>(end - start, int64_t{1} << 20)));
    for (int64_t left = end - start; left > 0 && ok();) {
        const auto n = static_cast<std::size_t>(std::min<int64_t>(left, static_cast<int64_t>(buffer.size())));
        if (!source.readExact(buffer.data(), n)) {
            fail("the section to copy ends early");
            return;
        }
        put(buffer.data(), n);
        left -= static_cast<int64_t>(n);
    }
    // Set only after the copy has gone through, so a failed copy leaves neither a data start nor
    // an entry for the table.
    if (offsets_.empty())
        dataStart_ = start;
    SectionOffsets o;
    o.start = start;
    o.end = end;
    offsets_.push_back(std::move(o));
    SectionEntry entry;
    entry.name = name;
    entry.start = static_cast<int32_t>(start);
    entry.end = static_cast<int32_t>(end);
    entries_.push_back(entry);
}

// Clicks are only gathered here; endSection writes them if the settings ask for a click list.
// startSection replaces section_, so a click added before beginSection is lost.
void RecordingWriter::addClick(const ClickMark& click)
{
    section_.clicks.push_back(click);
}

// The checkpoint is taken only once fflush has succeeded, so it never counts bytes that are still
// in the stream's buffer. A failed flush leaves the previous checkpoint in force.
bool RecordingWriter::flush()
{
    if (out_ && ok() && std::fflush(out_) != 0)
        fail(Format("write failed: %1", std::strerror(errno)));
    if (!out_ || !ok())
        return false;
    Checkpoint& c = checkpoint_;
    // The section's layout is kept once a section, not once a frame.
    if (!c.set || c.sections != offsets_.size()) {
        c.section = section_;
        // The checkpoint holds no clicks, so after a rollBack the section's click list starts
        // empty.
        c.section.clicks.clear();
    }
    c.set = true;
    c.written = written_;
    c.frames = framesWritten_;
    c.frameCountAt = frameCountAt_;
    c.inSection = inSection_;
    c.soundPending = soundPending_;
    c.sections = offsets_.size();
    // A length is enough for each list, because writing only appends to them and rollBack can cut
    // them back. Only the newest section's lists can still grow.
    c.frameRecords = offsets_.empty() ? 0 : offsets_.back().frameRecords.size();
    c.indexPoints = offsets_.empty() ? 0 : offsets_.back().indexPoints.size();
    c.entries = entries_.size();
    return true;
}

// Returns file and state to the last checkpoint, after which writing can go on. Without a
// checkpoint it gives up, with the file closed. The file is opened again by its path with r+b,
// which keeps the contents for ftruncate to shorten.
bool RecordingWriter::rollBack()
{
    const Checkpoint& c = checkpoint_;
    if (out_) {
        // Whatever of the failed write still sits in the buffer is cut off below.
        std::fclose(out_);
        out_ = nullptr;
    }
    if (!c.set) {
        fail("nothing was written whole");
        return false;
    }
    out_ = std::fopen(path_.c_str(), "r+b");
    if (!out_ || ftruncate(fileno(out_), static_cast<off_t>(c.written)) != 0 || fseeko(out_, 0, SEEK_END) != 0) {
        // Assigned directly, since fail would keep the older write error instead of this one.
        error_ = Format("cannot cut %1 back to its last whole frame: %2", path_, std::strerror(errno));
        return false;
    }
    std::setvbuf(out_, nullptr, _IOFBF, kWriteBuffer);
    error_.clear();
    written_ = c.written;
    framesWritten_ = c.frames;
    frameCountAt_ = c.frameCountAt;
    inSection_ = c.inSection;
    soundPending_ = c.soundPending;
    // Sections begun after the checkpoint go first, so that back() is again the section whose list
    // lengths were saved.
    offsets_.resize(c.sections);
    if (!offsets_.empty()) {
        offsets_.back().frameRecords.resize(c.frameRecords);
        offsets_.back().indexPoints.resize(c.indexPoints);
    }
    entries_.resize(c.entries);
    section_ = c.section;
    return true;
}

// Closes the section with the click list if wanted, the frame index, the play settings and the
// trailer, in that order. Calling it with no open section does nothing.
void RecordingWriter::endSection()
{
    if (!inSection_)
        return;
    inSection_ = false;
    SectionOffsets& o = offsets_.back();
    if (section_.settings.hasClickList == 1) {
        const std::string clicks = clickListText(section_.clicks);
        o.clickListText = tell();
        putText(clicks);
        // The length stands behind its text. As the settings and trailer have fixed sizes, the
        // blocks can be found by stepping back from the section's end.
        putInt32(static_cast<int32_t>(clicks.size()));
    }
    const std::string index = frameIndexText(o.indexPoints);
    o.frameIndexText = tell();
    putText(index);
    putInt32(static_cast<int32_t>(index.size()));

    uint8_t settings[kPlaySettingsSize];
    section_.settings.serialize(settings);
    put(settings, sizeof settings);
    SectionTrailer trailer;
    // This is the start of the first section's data, not of this section; the position word at the
    // section's start counts from the same base.
    trailer.dataStart = static_cast<int32_t>(dataStart_);
    trailer.tag = makeTag(kSectionTag);
    uint8_t t[kSectionTrailerSize];
    trailer.serialize(t);
    put(t, sizeof t);
    o.end = tell();
    if (!fitsOffset(o.end, "section end"))
        return;
    // Only now is the number of frames final; it replaces the 0 that putStreamHeader wrote.
    patchInt32(frameCountAt_, framesWritten_);

    SectionEntry entry;
    entry.name = section_.name;
    entry.start = static_cast<int32_t>(o.start);
    entry.end = static_cast<int32_t>(o.end);
    entries_.push_back(entry);
}

// A single section stands as a file of its own, without table or container trailer, unless
// forceContainer asks for them. No section at all is an error. The file is closed even after a
// failure, and the writer takes no more data.
bool RecordingWriter::finish(bool forceContainer)
{
    if (inSection_)
        endSection();
    if (!out_)
        return ok();
    if (entries_.empty())
        fail("the recording holds no section");
    if (ok() && (entries_.size() > 1 || forceContainer)) {
        uint8_t e[kSectionEntrySize];
        for (const SectionEntry& entry : entries_) {
            entry.serialize(e);
            put(e, sizeof e);
        }
        ContainerTrailer trailer;
        trailer.firstSectionStart = static_cast<int32_t>(dataStart_);
        trailer.sectionCount = static_cast<int32_t>(entries_.size());
        trailer.tag = makeTag(kContainerTag);
        uint8_t c[kContainerTrailerSize];
        trailer.serialize(c);
        put(c, sizeof c);
    }
    // Buffered bytes may reach the disk only now, so a full disk can show up here first and the
    // result of fclose counts.
    if (std::fclose(out_) != 0)
        fail(Format("closing the recording failed: %1", std::strerror(errno)));
    out_ = nullptr;
    return ok();
}

// Estimates the memory a frame waiting to be packed takes, at four bytes a pixel: a part of 100 by
// 50 adds 20000 bytes and the size of its struct.
int64_t TakenFrame::heldBytes() const
{
    int64_t bytes = static_cast<int64_t>(sizeof(TakenFrame) + icon.size());
    for (const TakenPart& part : parts)
        bytes += static_cast<int64_t>(sizeof(TakenPart)) + int64_t{part.rect.w} * part.rect.h * 4;
    return bytes;
}

// previous_ is the picture as a player has it after the frames so far. Each call gives out what
// turns it into current and brings previous_ up to date, so frames must be written in the order
// they are taken, with none dropped.
TakenFrame FrameTaker::take(const Picture& current, std::optional<Point> cursor, const std::vector<uint8_t>& icon,
                            const std::vector<Rect>* changedWithin, bool keyAllowed)
{
    TakenFrame frame;
    frame.cursor = cursor;
    // An empty icon means no change, so the last real one is remembered for key frames.
    if (!icon.empty())
        currentIcon_ = icon;
    frame.icon = icon;

    // A key frame that is due but not allowed is put off, not skipped, and the spacing then counts
    // from where it lands. With spacing 100 and the last key at 200, a key held back from 300 to
    // 304 makes 404 the next one due.
    const bool keyFrame = frame_ > 0 && indexSpacing_ > 0 && frame_ - lastKey_ >= indexSpacing_ && keyAllowed;
    if (keyFrame)
        lastKey_ = frame_;
    // Pictures of different sizes cannot be compared by tiles, so a new size sends the whole
    // picture. That alone does not make the frame an index point.
    const bool sameSize = previous_.width() == current.width() && previous_.height() == current.height();
    frame.first = frame_ == 0;
    frame.indexPoint = frame_ == 0 || keyFrame;
    if (frame_ == 0 || keyFrame || !sameSize) {
        // A seek starts at a key frame: the whole picture and the shape in force.
        if (keyFrame)
            frame.icon = currentIcon_;
        previous_ = current;
        frame.parts.push_back({current.rect(), current.copy(current.rect())});
    } else {
        // Only what changed is written, and only that is copied into what the player has.
        std::vector<Rect> changed = ChangedRectangles(previous_, current, changedWithin);
        if (grouped_)
            changed = GroupedRectangles(changed);
        // Only the pixels given out are copied into previous_. A change outside changedWithin
        // therefore still differs there and is found as soon as a later call compares that place.
        // Grouping may add unchanged pixels, which costs space but alters nothing.
        for (const Rect& r : changed) {
            TakenPart part{r, current.copy(r)};
            CopyPicture(previous_, part.pixels, r.x, r.y);
            frame.parts.push_back(std::move(part));
        }
    }
    ++frame_;
    return frame;
}

WriterFrame PackFrame(const TakenFrame& taken, const std::function<std::vector<uint8_t>(const Picture&)>& encode)
{
    WriterFrame frame;
    if (taken.cursor) {
        frame.cursorX = taken.cursor->x;
        frame.cursorY = taken.cursor->y;
    }
    frame.icon = taken.icon;
    if (taken.first) {
        // The first frame is a single whole picture, so only the front part counts. With no parts
        // the picture stays empty and is written with length 0.
        if (!taken.parts.empty())
            frame.firstPicture = encode(taken.parts.front().pixels);
        return frame;
    }
    for (const TakenPart& part : taken.parts) {
        const Rect& r = part.rect;
        // The record's right and bottom edges lie one past the last pixel, hence the + 1 on each.
        frame.updates.push_back({r.left(), r.top(), r.right() + 1, r.bottom() + 1, encode(part.pixels)});
    }
    return frame;
}

PictureRecorder::PictureRecorder(RecordingWriter& writer, int32_t pictureMode, int indexSpacing, int zlibLevel)
    : writer_(writer), pictureMode_(pictureMode), zlibLevel_(zlibLevel), taker_(indexSpacing)
{}

void PictureRecorder::addFrame(const Picture& current, std::optional<Point> cursor, const std::vector<uint8_t>& icon,
                               const std::vector<Rect>* changedWithin)
{
    const TakenFrame frame = taker_.take(current, cursor, icon, changedWithin);
    // PackFrame calls this once for each part, so every rectangle becomes a payload of its own in
    // the recorder's mode.
    const auto encode = [&](const Picture& picture) { return EncodePicture(picture, pictureMode_, zlibLevel_); };
    writer_.addFrame(PackFrame(frame, encode), frame.indexPoint);
}

namespace {

bool tileDiffers(const Picture& a, const Picture& b, int x0, int x1, int y0, int y1)
{
    // x1 and y1 lie one past the tile. All four bytes of a pixel are compared, so a difference in
    // the top byte counts as a change although the encoders leave that byte out.
    const auto bytes = static_cast<std::size_t>(x1 - x0) * 4;
    for (int y = y0; y < y1; ++y) {
        if (std::memcmp(a.row(y) + x0, b.row(y) + x0, bytes) != 0)
            return true;
    }
    return false;
}

} // namespace

std::vector<Rect> ChangedRectangles(const Picture& before, const Picture& after, const std::vector<Rect>* within)
{
    if (after.isNull())
        return {};
    // Without a common size there is nothing to compare, so the whole new picture counts as
    // changed.
    if (before.width() != after.width() || before.height() != after.height())
        return {after.rect()};
    const Picture& a = before;
    const Picture& b = after;
    const int w = b.width();
    const int h = b.height();
    // Rounded up so that a narrow last tile is counted: a width of 100 gives 115 / 16 = 7 tiles,
    // the last 4 pixels wide.
    const int tiles = (w + kTile - 1) / kTile;
    const int bands = (h + kTile - 1) / kTile;
    // The tiles to compare: all, or those that meet a rectangle of `within`.
    std::vector<uint8_t> compare(static_cast<std::size_t>(tiles) * bands, within ? 0 : 1);
    if (within) {
        for (const Rect& r : *within) {
            // Cut to the picture first, as the tile numbers below index compare directly. A
            // rectangle from column 10 to 19 then marks tiles 0 and 1, so a comparison can reach a
            // little beyond the rectangle itself.
            const Rect in = Intersection(r, after.rect());
            if (in.empty())
                continue;
            for (int ty = in.top() / kTile; ty <= in.bottom() / kTile; ++ty)
                std::fill_n(compare.begin() + static_cast<std::ptrdiff_t>(ty) * tiles + in.left() / kTile,
                            in.right() / kTile - in.left() / kTile + 1, 1);
        }
    }
    std::vector<Rect> result;
    std::vector<std::size_t> previousBand; // rectangles that end at this band's top
    for (int y0 = 0; y0 < h; y0 += kTile) {
        const int y1 = std::min(h, y0 + kTile);
        std::vector<std::size_t> band;
        int runStart = -1;
        const uint8_t* compareRow = compare.data() + static_cast<std::size_t>(y0 / kTile) * tiles;
        // Runs one step past the last tile, where changed is false, so that a run reaching the
        // right edge is closed too. The test t < tiles comes first and keeps that step from
        // reading compareRow.
        for (int t = 0; t <= tiles; ++t) {
            const int x0 = t * kTile;
            const bool changed = t < tiles && compareRow[t] && tileDiffers(a, b, x0, std::min(w, x0 + kTile), y0, y1);
            if (changed && runStart < 0)
                runStart = x0;
            if (changed || runStart < 0)
                continue;
            // A run of changed tiles ends: grow the rectangle above when it
            // spans the same columns, else start a new one.
            const Rect run{runStart, y0, std::min(w, x0) - runStart, y1 - y0};
            runStart = -1;
            auto above = std::find_if(previousBand.begin(), previousBand.end(), [&](std::size_t i) {
                return result[i].left() == run.left() && result[i].right() == run.right();
            });
            // The grown rectangle is listed for this band as well, so the next band can extend it
            // again. Columns 16 to 47 changed in two full bands give one rectangle of 32 by 32.
            if (above != previousBand.end()) {
                result[*above].setBottom(run.bottom());
                band.push_back(*above);
            } else {
                band.push_back(result.size());
                result.push_back(run);
            }
        }
        previousBand = std::move(band);
    }
    return result;
}

std::vector<Rect> GroupedRectangles(const std::vector<Rect>& rects, int gap, int spread)
{
    // Groups by union-find over the pairs that lie within the gap (a change
    // in thousands of pieces, noise all over, is left as it is).
    const std::size_t n = rects.size();
    // Every pair is compared below, about 524000 pairs at 1024 rectangles, which is why the number
    // is limited.
    if (n > 1024)
        return rects;
    std::vector<std::size_t> up(n);
    for (std::size_t i = 0; i < n; ++i)
        up[i] = i;
    // Finds a group's representative and shortens the path on the way: each entry passed is
    // pointed at its grandparent, so long chains do not build up.
    const auto root = [&](std::size_t i) {
        while (up[i] != i)
            i = up[i] = up[up[i]];
        return i;
    };
    for (std::size_t i = 0; i < n; ++i) {
        const Rect& a = rects[i];
        for (std::size_t j = i + 1; j < n; ++j) {
            const Rect& b = rects[j];
            // Both axes must be nearer than gap, and exactly gap does not count: with gap 8, a
            // rectangle ending at 16 joins one starting at 23 but not one at 24. Groups chain, so
            // two far rectangles can meet through one between them.
            if (a.x - gap < b.x + b.w && b.x - gap < a.x + a.w && a.y - gap < b.y + b.h && b.y - gap < a.y + a.h)
                up[root(i)] = root(j);
        }
    }
    std::vector<Rect> box(n);
    std::vector<int64_t> area(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t g = root(i);
        const Rect& r = rects[i];
        // An area of 0 marks a group whose first rectangle has not come yet, which relies on the
        // rectangles not being empty. Box and area are kept only at the root's index.
        if (area[g] == 0) {
            box[g] = r;
        } else {
            const int left = std::min(box[g].x, r.x), top = std::min(box[g].y, r.y);
            box[g] = {left, top, std::max(box[g].x + box[g].w, r.x + r.w) - left,
                      std::max(box[g].y + box[g].h, r.y + r.h) - top};
        }
        area[g] += int64_t{r.w} * r.h;
    }
    std::vector<Rect> result;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t g = root(i);
        // The box replaces its group only if it is at most spread times the area really covered.
        // Two 16 by 16 tiles 16 apart have a box of 48 * 16 = 768 against 512 covered, so they
        // merge at spread 2 but not at 1. The box is pushed once, at the root; a group that is too
        // sparse keeps its rectangles.
        if (int64_t{box[g].w} * box[g].h <= spread * area[g]) {
            if (g == i)
                result.push_back(box[g]);
        } else {
            result.push_back(rects[i]);
        }
    }
    return result;
}
