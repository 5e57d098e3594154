// SPDX-License-Identifier: GPL-3.0-or-later
#include "Cli.h"

#include "container/Gbk.h"
#include "media/Icon.h"
#include "media/PictureCodec.h"
#include "media/SoundExtract.h"

#include <algorithm>
#include <limits>
#include <map>

namespace {

// Checks a whole recording and prints a line for each fault it finds, then a summary. RunVerify
// opens the file, compares the section table with the sections' ends, and runs a new
// SectionVerifier over each section that loads. The verifier first checks the settings and end
// texts, then the sound, and last walks the frame records in file order, comparing them with the
// index points it gathered before. Faults go through one shared ToolMessages, whose place and
// context are set ahead of each step and whose count decides the exit code. A fault ends the walk
// of a section only where the start of the next field can no longer be known.
constexpr char kHelp[] = "Usage: selfplay-tool verify FILE\n"
                         "\n"
                         "Walks every record of every section and decodes everything: the end\n"
                         "records, the frame index and click list, the sound block, the cursor\n"
                         "icons and every picture payload. Checks that each frame's end marker is\n"
                         "minus its frame number, that the records end exactly where the end texts\n"
                         "begin and that every index point names the record of its frame.\n"
                         "Prints one line per fault on stdout, \"offset N (section S, frame F): what\n"
                         "is wrong\" (the frame left out where the fault lies in no frame's record),\n"
                         "then a summary line. A JPEG picture (mode 0) that libjpeg decodes only with a\n"
                         "warning (corrupt data, extraneous bytes, premature end) is a fault, though\n"
                         "the player shows what was decoded. A frame interval of 0 or less, with\n"
                         "which the player cannot start its timers, is a fault, and so are pictures\n"
                         "that claim to last longer than a day, a sound block with bytes behind its\n"
                         "track (written in another sound mode), a track that runs on more than a\n"
                         "few seconds past the pictures (the player cuts it there), click kinds\n"
                         "outside 1 to 3, and bytes between the last section and the section table\n"
                         "that no section holds.\n"
                         "\n"
                         "What cannot be found: the format carries no checksum. Lossless pictures\n"
                         "(modes 1 to 3) are checked as far as their coding goes: zlib data (modes 2\n"
                         "and 3) carries its own check, but run-length data (mode 1) is caught only\n"
                         "when it does not expand to a picture of its rectangle's size; a changed\n"
                         "byte that still expands to the right size (another colour, a shifted run)\n"
                         "cannot be told from the recorded picture. Likewise changed bytes of a\n"
                         "stored or Huffman-coded track (sound modes 1 and 3) that still unpack, a\n"
                         "changed cursor position or a changed setting that is still valid read as\n"
                         "what was recorded.\n"
                         "\n"
                         "A section whose end records 'selfplay-tool repair' rebuilt is named in a\n"
                         "line of its own; that is no fault.\n"
                         "\n"
                         "Examples:\n"
                         "  selfplay-tool verify lesson.exe\n"
                         "  selfplay-tool verify lesson.exe > faults.txt || echo \"lesson.exe has faults\"\n"
                         "\n"
                         "Exit codes: 0 no fault, 1 faults found, 2 usage.\n";

QString Quoted(std::string_view line)
{
    // Cuts the text to 24 bytes so that a damaged list cannot flood the report; a line of 30 bytes
    // shows its first 24. Latin-1 gives every byte a character, whatever the line holds.
    return QStringLiteral("\"%1\"").arg(
        QString::fromLatin1(line.data(), static_cast<qsizetype>(std::min<std::size_t>(line.size(), 24))));
}

// Walks one section's records; every fault goes to the sink with its offset.
class SectionVerifier {
public:
    // Only references to the stream, section, messages and progress bar are kept, so all four must
    // outlive the verifier.
    SectionVerifier(Stream& file, const SectionData& s, int index, cli::ToolMessages& messages,
                    cli::ProgressBar& progress)
        : file_(file), s_(s), index_(index), messages_(messages), progress_(progress)
    {}

    // The order matters: checkIndex fills indexPoints_, which walkRecords looks up for each frame.
    // The place is set to the section alone here; walkRecords narrows it to single frames and sets
    // it back.
    void run()
    {
        if (s_.extras.text1 == kRebuiltMark)
            cli::PrintLine(stdout, QStringLiteral("section %1: its end records were rebuilt by 'selfplay-tool repair' "
                                                  "from its frame records (frame count, frame index, settings; its "
                                                  "click list and name were lost)")
                                       .arg(index_));
        messages_.setPlace(index_);
        checkSettings();
        checkLength();
        checkIndex();
        checkClicks();
        checkSound();
        walkRecords();
        messages_.setPlace(std::nullopt);
    }

private:
    void fault(int64_t offset, const QString& text)
    {
        messages_.reportFault(offset, text.toStdString(), std::string());
    }

    // Reads the length of the frame index text, which ends right before this word at end - 228.
    // With end 10000 and a length of 500 the word is at 9772 and the text begins at 9272. As a
    // side effect the stream's window is cleared, which checkClicks relies on for its own reads.
    int32_t l1() const
    {
        int32_t v = 0;
        file_.clearWindow();
        file_.seek(s_.end - 228);
        file_.readInt32(v);
        return v;
    }

    // Settings with which the player cannot play the section.
    void checkSettings()
    {
        if (s_.header.frameInterval <= 0)
            fault(s_.streamStart + 20, QStringLiteral("frameInterval is %1 ms: the player cannot start its frame and "
                                                      "cursor timers, so the section never gets past its first picture")
                                           .arg(s_.header.frameInterval));
    }

    // The pictures of a section are not taken to last longer than a day.
    void checkLength()
    {
        // Widened before multiplying, since the product can exceed 32 bits. A header claiming
        // 1000000 frames of 100 ms gives 100000000 ms, reported as 27.8 hours.
        const int64_t ms = static_cast<int64_t>(s_.header.frameCount) * s_.header.frameInterval;
        if (ms > kLongestSectionMs)
            fault(s_.streamStart + 12,
                  QStringLiteral("%1 frames of %2 ms claim %3 hours of pictures, more than a day: the interval or the "
                                 "frame count is broken")
                      .arg(s_.header.frameCount)
                      .arg(s_.header.frameInterval)
                      .arg(static_cast<double>(ms) / 3600000.0, 0, 'f', 1));
    }

    void checkIndex()
    {
        const int64_t textAt = s_.end - 228 - l1();
        // A point takes two lines, its frame and its offset, so 7 lines make three points and
        // leave one line over.
        if (s_.frameIndexLineCount % 2 != 0)
            fault(textAt, QStringLiteral("frame index has %1 lines, an odd number: the last line is no point")
                              .arg(s_.frameIndexLineCount));
        // Returning here also keeps front() below from being called on an empty list.
        if (s_.frameIndex.empty()) {
            fault(textAt, QStringLiteral("frame index has no valid point: no frame can be sought"));
            return;
        }
        const FrameIndexPoint& first = s_.frameIndex.front();
        if (first.frame != 0 || first.offset != kFirstRecordOffset)
            fault(textAt, QStringLiteral("index point 0 is frame %1 at offset %2, not frame 0 at offset %3")
                              .arg(first.frame)
                              .arg(first.offset)
                              .arg(kFirstRecordOffset));
        // Keyed by frame for the lookup during the walk. If two points name the same frame, the
        // later one replaces the earlier. The point number is kept because point 0 is treated
        // differently from the others.
        for (std::size_t k = 0; k < s_.frameIndex.size(); ++k)
            indexPoints_[s_.frameIndex[k].frame] = {static_cast<int>(k), s_.frameIndex[k].offset};
    }

    void checkClicks()
    {
        if (s_.settings.hasClickList != 1)
            return;
        // The click list lies before the frame index text, followed by its own 4-byte length,
        // hence 232 instead of 228. With end 10000, an index length of 500 and a list length of
        // 300, the length word is at 9268 and the list runs from 8968 up to it.
        const int32_t indexLength = l1();
        int32_t l2 = 0;
        file_.seek(s_.end - 232 - indexLength);
        file_.readInt32(l2);
        // The loader refused a list longer than the records can justify (and
        // said so); what is read here is within that bound.
        const int64_t at = s_.end - 232 - int64_t{indexLength} - l2;
        // A negative length becomes an empty string here; converted straight to size_t it would
        // ask for an enormous one.
        std::string text(static_cast<std::size_t>(std::max(l2, 0)), '\0');
        if (!file_.seek(at) || !file_.readExact(text.data(), text.size()))
            return;
        // The lines are counted in a pass of their own, because the second pass must know the
        // total to tell whether a line belongs to a whole record of 8.
        std::size_t count = 0;
        ForEachLine(text, [&count](std::string_view, std::size_t) { return ++count, true; });
        if (count % 8 != 0)
            fault(at, QStringLiteral("click list has %1 lines, not a multiple of 8: the last %2 are no mark")
                          .arg(count)
                          .arg(count % 8));
        std::size_t i = 0;
        ForEachLine(text, [&](std::string_view line, std::size_t from) {
            const int64_t lineAt = at + static_cast<int64_t>(from);
            const std::size_t n = i++;
            // Every line has to be a number, even one in an incomplete last record, so this test
            // comes before the one for whole records.
            const auto value = ParseInt32(line);
            if (!value) {
                fault(lineAt, QStringLiteral("click list line %1 %2 is not a number").arg(n).arg(Quoted(line)));
                return true;
            }
            if (n + 8 - n % 8 > count)
                return true; // the lines of no whole record
            // The player matches the frame line as text against the frame's decimal form.
            if (n % 8 == 0 && std::to_string(*value) != line)
                fault(lineAt,
                      QStringLiteral("click mark %1: frame line %2 is not plain decimal and never matches a frame")
                          .arg(n / 8)
                          .arg(Quoted(line)));
            else if (n % 8 == 0 && (*value < 0 || *value >= s_.header.frameCount))
                fault(lineAt, QStringLiteral("click mark %1 names frame %2, outside 0 … %3")
                                  .arg(n / 8)
                                  .arg(*value)
                                  .arg(s_.header.frameCount - 1));
            // Recordings and pack write kinds 1 to 3; the player draws any other as 1.
            if (n % 8 == 3 && (*value < kClickKindFirst || *value > kClickKindLast))
                fault(lineAt, QStringLiteral("click mark %1 is of kind %2, not one of %3 to %4 (drawn as kind 1)")
                                  .arg(n / 8)
                                  .arg(*value)
                                  .arg(kClickKindFirst)
                                  .arg(kClickKindLast));
            return true;
        });
    }

    void checkSound()
    {
        if (!s_.hasSound())
            return;
        messages_.setContext(s_.soundBlockStart);
        cli::SoundProgressBar bar(QStringLiteral("section %1: sound").arg(index_));
        // The general fault below is added only if unpacking failed without reporting anything
        // itself, so that one broken block does not get a second, vaguer line.
        const int faultsBefore = messages_.count();
        const bool unpacked = cli::ReadTrackHead(file_, s_, messages_, &bar).has_value();
        messages_.setContext(std::nullopt);
        if (!unpacked && messages_.count() == faultsBefore)
            fault(s_.soundBlockStart,
                  QStringLiteral("sound block (mode %1) does not unpack").arg(s_.settings.soundMode));
    }

    // Reads an int32; a short read is reported as the record cut short.
    bool readInt(int32_t& v, const char* what)
    {
        // Taken before the read, so that the fault names the offset where the value should begin.
        const int64_t at = file_.pos();
        if (file_.readInt32(v))
            return true;
        fault(at, QStringLiteral("record cut short where its %1 should be (the records end at %2)")
                      .arg(QLatin1String(what))
                      .arg(s_.recordsEnd));
        return false;
    }

    // A length word must fit the bytes before the end texts.
    bool checkLength(int32_t length, int64_t at, const char* what)
    {
        // The length word has been read already, so remaining() counts the bytes behind it, up to
        // the window's end that walkRecords set. A length of 0 passes. Callers size buffers and
        // seek by this length, so it must be checked before it is used.
        if (length >= 0 && length <= file_.remaining())
            return true;
        fault(at, QStringLiteral("%1 length %2 does not fit the %3 bytes left before the end texts")
                      .arg(QLatin1String(what))
                      .arg(length)
                      .arg(file_.remaining()));
        return false;
    }

    // Returns false only when a field is cut short or the icon length does not fit, because the
    // next field's position is then unknown. An icon that does not load is reported and the walk
    // goes on, since its length still tells where it ends.
    bool readCursorBlock(bool& hasIcon)
    {
        int32_t x = 0, y = 0, iconLength = 0;
        if (!readInt(x, "cursor x") || !readInt(y, "cursor y"))
            return false;
        const int64_t at = file_.pos();
        if (!readInt(iconLength, "icon length") || !checkLength(iconLength, at, "icon"))
            return false;
        // A length of 0 is valid and means that this frame brings no icon; readRecord accepts that
        // except at an index point.
        hasIcon = iconLength > 0;
        if (!hasIcon)
            return true;
        icon_.resize(static_cast<std::size_t>(iconLength));
        file_.readExact(icon_.data(), icon_.size());
        std::string why;
        // The icon's bytes begin 4 bytes after at, behind the length word.
        if (!LoadIcon(icon_.data(), icon_.size(), &why))
            fault(at + 4,
                  QStringLiteral("cursor icon (%1 bytes) does not load: %2").arg(iconLength).arg(ToQString(why)));
        return true;
    }

    // Decodes one payload as a width × height picture (its place on the
    // picture, ClipUpdate's size) that should be placeWidth × placeHeight
    // (its rectangle); the stream ends behind it.
    bool readPayload(int32_t width, int32_t height, int64_t placeWidth, int64_t placeHeight)
    {
        // False is returned only if the payload's length cannot be read or does not fit. A picture
        // that fails to decode is a fault, but its end is known, so the walk continues behind it.
        const int64_t at = file_.pos();
        int32_t length = 0;
        if (!readInt(length, "payload length") || !checkLength(length, at, "payload"))
            return false;
        const int64_t payloadAt = file_.pos();
        // An unknown picture mode is one fault of the section, not one a payload.
        if (!KnownPictureMode(s_.settings.pictureMode))
            return file_.seek(payloadAt + length);
        // Remembers the count so that the general fault at the end is left out when the decoder
        // has already reported its own reason.
        const int faultsBefore = messages_.count();
        messages_.setContext(payloadAt);
        const bool decoded =
            decoder_.decode(file_, length, s_.settings.pictureMode, width, height, scratch_, messages_);
        messages_.setContext(std::nullopt);
        // Moves to the payload's end however much the decoder consumed; otherwise a failed or
        // short decode would make the next marker be read from the middle of picture data.
        file_.seek(payloadAt + length);
        // The decoded size is compared with the unclipped rectangle. One from x 90 to 101 on a
        // picture 100 wide must hold 11 columns, although not all of them can be shown.
        if (decoded && (scratch_.width() != placeWidth || scratch_.height() != placeHeight))
            fault(payloadAt, QStringLiteral("picture is %1 x %2, its place is %3 x %4")
                                 .arg(scratch_.width())
                                 .arg(scratch_.height())
                                 .arg(placeWidth)
                                 .arg(placeHeight));
        // Warnings do not make the decode fail, so they are looked at separately. With three of
        // them the line quotes one and adds "and 2 more warnings".
        if (decoded && decoder_.jpegWarnings() > 0)
            fault(payloadAt, QStringLiteral("JPEG data of %1 bytes is corrupt (libjpeg: %2%3); the player "
                                            "shows what libjpeg makes of it")
                                 .arg(length)
                                 .arg(QString::fromStdString(decoder_.jpegWarning()))
                                 .arg(decoder_.jpegWarnings() > 1
                                          ? QStringLiteral(", and %1 more warnings").arg(decoder_.jpegWarnings() - 1)
                                          : QString()));
        else if (!decoded && messages_.count() == faultsBefore && s_.settings.pictureMode >= 0)
            fault(payloadAt, QStringLiteral("picture payload of %1 bytes does not decode").arg(length));
        return true;
    }

    // The update entries of frame_ and its end marker; false when the walk must stop.
    bool readUpdates(bool isKeyFrame)
    {
        int entries = 0;
        int32_t v = 0;
        // Holds the offset of the marker read last and moves along with each entry, so that a
        // fault in the end marker is placed at that marker and not at the start of the updates.
        int64_t at = file_.pos();
        if (!readInt(v, "update entry or end marker"))
            return false;
        // The sign tells the two kinds of marker apart: frame 7 with two updates holds 7, 7 and
        // then -7. A zero also ends the loop and is then reported by checkEndMarker, as this
        // method is called only for frames above 0.
        while (v > 0) {
            // A wrong positive marker is still read as an entry, because the layout behind it does
            // not depend on its value.
            if (v != frame_)
                fault(at, QStringLiteral("update entry marker is %1, not the frame number").arg(v));
            uint8_t rect[16];
            if (!file_.readExact(rect, sizeof rect)) {
                fault(file_.pos(), QStringLiteral("record cut short in an update rectangle"));
                return false;
            }
            const int32_t left = loadInt32(rect), top = loadInt32(rect + 4), right = loadInt32(rect + 8),
                          bottom = loadInt32(rect + 12);
            const bool whole = left == 0 && top == 0 && right == s_.header.width && bottom == s_.header.height;
            // An index point above 0 must bring exactly one update that covers the whole picture.
            // entries still counts only the earlier ones here, so a second update is reported even
            // if it is whole itself.
            if (isKeyFrame && (entries > 0 || !whole))
                fault(at,
                      QStringLiteral(
                          "the frame is an index point but its update (%1, %2, %3, %4) is not the one whole picture")
                          .arg(left)
                          .arg(top)
                          .arg(right)
                          .arg(bottom));
            ++entries;
            const UpdateArea area = ClipUpdate(left, top, right, bottom, s_.header.width, s_.header.height);
            // A rectangle may reach beyond the picture (recorders leave them one
            // pixel beyond it); the player draws it clipped. Only one without a size is broken.
            if (area.visible) {
                // The edges are widened before subtracting, since damaged ones such as -1 and
                // 2147483647 would overflow an int32.
                if (!readPayload(area.width, area.height, int64_t{right} - left, int64_t{bottom} - top))
                    return false;
            } else if (area.sized) {
                // As the player does: nothing of the picture changes, nothing is decoded.
                const int64_t lengthAt = file_.pos();
                int32_t length = 0;
                if (!readInt(length, "payload length") || !checkLength(length, lengthAt, "payload"))
                    return false;
                // The payload is stepped over by its length so that the next marker is read from
                // the right place.
                file_.skip(length);
            } else {
                fault(
                    at + 4,
                    QStringLiteral("rectangle (%1, %2, %3, %4) has no size").arg(left).arg(top).arg(right).arg(bottom));
                // Even a rectangle without a size has a length word and payload behind it;
                // skipping them lets the walk go on after the fault.
                const int64_t lengthAt = file_.pos();
                int32_t length = 0;
                if (!readInt(length, "payload length") || !checkLength(length, lengthAt, "payload"))
                    return false;
                file_.skip(length);
            }
            at = file_.pos();
            if (!readInt(v, "update entry or end marker"))
                return false;
        }
        // A frame without updates is accepted elsewhere, when nothing in the picture changed, but
        // not at an index point.
        if (isKeyFrame && entries == 0)
            fault(at, QStringLiteral("the frame is an index point but carries no picture"));
        return checkEndMarker(v, at);
    }

    bool checkEndMarker(int32_t v, int64_t at)
    {
        // A wrong end marker is reported, yet true is returned all the same: the marker has its
        // fixed size, so the next record can still be read. For frame 0 the expected value is 0.
        if (v != -frame_)
            fault(at, QStringLiteral("end marker is %1, not %2").arg(v).arg(-frame_));
        return true;
    }

    void checkIndexPoint(int64_t recordAt, bool& isKeyFrame)
    {
        isKeyFrame = false;
        const auto point = indexPoints_.find(frame_);
        if (point == indexPoints_.end())
            return;
        // Point 0 does not count as a key frame here, because frame 0 has a record layout of its
        // own and never goes through readUpdates. The flag is set even if the point's offset turns
        // out to be wrong.
        isKeyFrame = point->second.first > 0;
        // Index offsets count from the start of the section's stream. With a stream start of 1000,
        // a record at 51000 must be listed as 50000.
        const int64_t offset = recordAt - s_.streamStart;
        if (offset != point->second.second)
            fault(recordAt, QStringLiteral("index point %1 says frame %2 starts at offset %3, its record starts at %4")
                                .arg(point->second.first)
                                .arg(frame_)
                                .arg(point->second.second)
                                .arg(offset));
    }

    // One frame's record; false when the walk cannot go on.
    bool readRecord()
    {
        // Reads the parts in file order: the cursor block if the section has one, then the picture
        // data, then the end marker. The record's start is kept because both index point faults
        // are placed relative to it.
        const int64_t recordAt = file_.pos();
        bool isKeyFrame = false;
        checkIndexPoint(recordAt, isKeyFrame);
        bool hasIcon = false;
        if (s_.header.hasCursor == 1 && !readCursorBlock(hasIcon))
            return false;
        // The icon length lies 8 bytes into the record, behind the two int32 cursor coordinates.
        if (isKeyFrame && s_.header.hasCursor == 1 && !hasIcon)
            fault(recordAt + 8, QStringLiteral("the frame is an index point but carries no cursor icon"));
        // Frame 0 is one whole picture with neither entry marker nor rectangle before it, so its
        // payload is read directly at the header's size. Later frames hold a list of updates,
        // which may be empty.
        if (frame_ > 0)
            return readUpdates(isKeyFrame);
        if (!readPayload(s_.header.width, s_.header.height, s_.header.width, s_.header.height))
            return false;
        const int64_t at = file_.pos();
        int32_t v = 0;
        return readInt(v, "end marker") && checkEndMarker(v, at);
    }

    void walkRecords()
    {
        // The window ends where the end texts begin. That makes remaining() the number of record
        // bytes left, on which the length checks and the tests below depend.
        file_.setWindow(s_.streamStart, s_.recordsEnd);
        if (!file_.seek(s_.streamStart + kFirstRecordOffset)) {
            fault(s_.streamStart, QStringLiteral("no room for frame records"));
            return;
        }
        const int64_t span = s_.recordsEnd - s_.streamStart;
        progress_.setTotal(span);
        // The loop counter is a member, because the methods below it compare markers and index
        // points with it. A break leaves it short of frameCount, which the test after the loop
        // uses.
        for (frame_ = 0; frame_ < s_.header.frameCount; ++frame_) {
            messages_.setPlace(index_, frame_);
            // Running out exactly between two records means that the header counts too many
            // frames, so it gets one fault for the section and none for each absent frame. Frame 0
            // is let through and its first read reports the lack of data.
            if (frame_ > 0 && file_.remaining() == 0) {
                messages_.setPlace(index_);
                fault(file_.pos(), QStringLiteral("the records end after frame %1, but the header counts %2 frames")
                                       .arg(frame_ - 1)
                                       .arg(s_.header.frameCount));
                break;
            }
            if (!readRecord())
                break;
            progress_.set(file_.pos() - s_.streamStart);
        }
        messages_.setPlace(index_);
        // Bytes left over are reported only after all frames were walked. After a break they
        // merely follow from the fault that stopped the walk.
        if (frame_ == s_.header.frameCount && file_.remaining() > 0)
            fault(file_.pos(), QStringLiteral("%1 bytes lie between the last frame's record and the end texts")
                                   .arg(file_.remaining()));
        progress_.finish();
        file_.clearWindow();
    }

    Stream& file_;
    const SectionData& s_;
    int index_;
    cli::ToolMessages& messages_;
    cli::ProgressBar& progress_;
    PictureDecoder decoder_;
    // Receives each decoded picture in turn, so its size is that of the current payload only after
    // a successful decode.
    Picture scratch_;
    std::vector<uint8_t> icon_;
    std::map<int32_t, std::pair<int, int32_t>> indexPoints_; // frame → point number, offset
    // The frame being walked; walkRecords sets it before any method that reads records is called.
    int32_t frame_ = 0;
};

// The section table is written right behind the last section: bytes between
// them belong to no section the table reaches (a section count made smaller
// leaves a section and its entry out).
void CheckTableReach(const cli::Recording& rec, cli::ToolMessages& messages)
{
    if (!rec.layout.multiSection || rec.layout.sections.empty())
        return;
    // The table's start is worked out backwards from the end of the file: first the trailer, then
    // as many entries as the trailer counts. A count lowered by one therefore moves the computed
    // start one entry towards the end.
    const int64_t tableStart = rec.file->size() - kContainerTrailerSize -
                               static_cast<int64_t>(rec.layout.containerTrailer.sectionCount) * kSectionEntrySize;
    int64_t lastEnd = 0;
    // Takes the largest end instead of the last entry's, so the result does not depend on the
    // order of the entries.
    for (const SectionEntry& e : rec.layout.sections)
        lastEnd = std::max<int64_t>(lastEnd, e.end);
    // Since the table's start comes from the section count, a gap is reported only while that
    // count is within kMaxSections.
    if (lastEnd < tableStart && rec.layout.containerTrailer.sectionCount <= kMaxSections)
        messages.reportFault(lastEnd,
                             QStringLiteral("%1 bytes between the last section's end (%2) and the section table (%3) "
                                            "belong to no section: the section count %4 leaves out what they hold")
                                 .arg(tableStart - lastEnd)
                                 .arg(lastEnd)
                                 .arg(tableStart)
                                 .arg(rec.layout.containerTrailer.sectionCount)
                                 .toStdString(),
                             std::string());
}

} // namespace

int RunVerify(const QStringList& argList)
{
    int exitCode = cli::kOk;
    const auto parsed = cli::ParseCommand(argList, {}, "verify", kHelp, 1, exitCode);
    if (!parsed)
        return exitCode;
    const cli::ParsedArgs& args = *parsed;

    // One object gathers the faults of the whole file, so its count at the end covers every
    // section. They go to stdout, where they can be redirected as the help text shows.
    cli::ToolMessages messages(stdout);
    cli::Recording rec;
    const bool opened = cli::OpenRecording(args.positionals[0], rec, messages);
    // Without an open file there is nothing to sum up. If opening failed but the file is there,
    // the checks are skipped and the summary line is still printed.
    if (!rec.file)
        return cli::kFaulty;
    int64_t frames = 0;
    if (opened) {
        CheckTableReach(rec, messages);
        for (std::size_t i = 0; i < rec.layout.sections.size(); ++i) {
            SectionData section;
            messages.setPlace(static_cast<int>(i));
            // The place is set around the load so that its messages name the section. A section
            // that does not load is passed over, and the next ones are still checked.
            const bool loaded = cli::LoadSection(rec, static_cast<int>(i), section, messages);
            messages.setPlace(std::nullopt);
            if (!loaded)
                continue;
            cli::ProgressBar progress(QStringLiteral("section %1").arg(i), 1);
            // A new verifier for each section starts with an empty indexPoints_, so no index point
            // carries over into the next section.
            SectionVerifier(*rec.file, section, static_cast<int>(i), messages, progress).run();
            // Adds the number of frames the header claims, even if the walk stopped before
            // reaching them all.
            frames += section.header.frameCount;
        }
    }
    const QString checked = QStringLiteral("%1, %2").arg(
        cli::Count(static_cast<int64_t>(rec.layout.sections.size()), "section", "sections"),
        cli::Count(frames, "frame", "frames"));
    if (messages.count() == 0) {
        cli::PrintLine(stdout, QStringLiteral("%1: no faults (%2)").arg(rec.path, checked));
        return cli::kOk;
    }
    cli::PrintLine(
        stdout, QStringLiteral("%1: %2 (%3)").arg(rec.path, cli::Count(messages.count(), "fault", "faults"), checked));
    return cli::kFaulty;
}
