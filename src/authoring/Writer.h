// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include "container/Records.h"
#include "container/Stream.h"

#include "media/Picture.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// Writes recordings in exactly the layout the player reads: a program-image
// prefix, one or more sections back to back, and for several sections the
// section table and container trailer. The low-level RecordingWriter writes
// the records it is given (tests use it to build broken files too);
// PictureRecorder turns whole pictures into the records a recorder makes.

struct WriterUpdate {
    int32_t left = 0, top = 0, right = 0, bottom = 0;
    std::vector<uint8_t> payload; // coded in the section's pictureMode
};

struct WriterFrame {
    // Cursor block, written when the section's header has hasCursor == 1.
    int32_t cursorX = kNoCursor;
    int32_t cursorY = kNoCursor;
    std::vector<uint8_t> icon;         // ICO file image; empty = shape unchanged
    std::vector<uint8_t> firstPicture; // frame 0 only: the full picture's payload
    std::vector<WriterUpdate> updates; // frames 1 and later
    std::optional<int32_t> endMarker;  // default −frame
};

struct ClickMark {
    int32_t frame = 0;
    int32_t x = 0;
    int32_t y = 0;
    int32_t kind = 1; // 1 red ring, 2 yellow ring, 3 two red rings
};

struct SectionSpec {
    std::string name; // GBK, shown in the sections menu
    PlaySettings settings;
    StreamHeader header; // frameCount is filled in from the frames written
    HeaderExtras extras;
    std::vector<uint8_t> wav;      // the WAV file; empty = no sound (settings.soundMode codes it)
    std::vector<ClickMark> clicks; // written when settings.hasClickList == 1
};

// Where the writer put things, for tests that patch bytes and for verify's tests.
struct SectionOffsets {
    int64_t start = 0;
    int64_t end = 0;
    int64_t streamStart = 0;
    int64_t soundBlockStart = 0;
    std::vector<int64_t> frameRecords;                    // file offset of each frame's record
    std::vector<std::pair<int32_t, int64_t>> indexPoints; // frame, offset from streamStart
    int64_t clickListText = 0;
    int64_t frameIndexText = 0;
};

class RecordingWriter {
public:
    // Writes to path (created or truncated); the prefix (program image, or any
    // bytes) goes first.
    RecordingWriter(const std::string& path, const std::vector<uint8_t>& prefix);
    // Writes to out, a file the caller has just created at path (and gives
    // to the writer, which closes it).
    RecordingWriter(const std::string& path, std::FILE* out, const std::vector<uint8_t>& prefix);
    ~RecordingWriter();
    RecordingWriter(const RecordingWriter&) = delete;
    RecordingWriter& operator=(const RecordingWriter&) = delete;

    bool ok() const { return error_.empty(); }
    std::string error() const { return error_; }

    void beginSection(const SectionSpec& sectionSpec);
    // A section whose sound block is too long to hold (a recorder's track):
    // soundBlockSize bytes, coded by settings.soundMode, that the caller gives
    // to putSoundBlock in pieces before the first frame; sectionSpec.wav is
    // not used.
    void beginSection(const SectionSpec& sectionSpec, int64_t soundBlockSize);
    void putSoundBlock(const uint8_t* data, std::size_t n);
    // Frames in order, frame 0 first. A frame named by markIndexPoint is an
    // index point (frame 0 always is): it must be a key frame with one update
    // covering the whole picture and, with a cursor, its icon.
    void addFrame(const WriterFrame& frame, bool markIndexPoint = false);
    // The frame records of a section written before, copied as they are from
    // source (the file that holds them; section: where its writer put them),
    // with their index points, as the section's first frames: a recorder
    // writes its pictures as it records and puts them behind the sound block
    // once the sound is complete.
    void copyFrames(Stream& source, const SectionOffsets& section);
    // A whole section of source (start … end), copied as it is to the place
    // it has there: its records count from the file's start, so the bytes in
    // front must be the same (repair keeps the sections a cut recording
    // finished before the one it was cut in).
    void copySection(Stream& source, int64_t start, int64_t end, const std::string& name);
    // A click mark of the section being written, for clicks that become known
    // while its frames are written (settings.hasClickList must be 1).
    void addClick(const ClickMark& click);
    // Flushes what was written to the file (a recorder's file then holds
    // every frame written so far). What a successful flush leaves is the
    // point rollBack() returns to.
    bool flush();
    // After a failed write (a full disk): the file is cut back to what the
    // last successful flush() left, the fault is forgotten and the writer
    // goes on from there, so that the sections can be ended and the file
    // finished with the frames written whole. The section's clicks are
    // forgotten: the caller adds those of the frames kept again. False, with error() saying why, when the file cannot
    // be opened again or nothing was ever flushed.
    bool rollBack();
    // Frames written into the section being written (or the last one).
    int32_t framesWritten() const { return framesWritten_; }
    void endSection();

    // Ends the file. With more than one section (or forceContainer) the
    // section table and container trailer are written; every section then
    // carries section 0's start as its dataStart, as recordings do.
    bool finish(bool forceContainer = false);

    const std::vector<SectionOffsets>& offsets() const { return offsets_; }
    // The bytes written so far, the prefix included.
    int64_t size() const { return written_; }

private:
    void put(const void* data, std::size_t n);
    void putInt32(int32_t v);
    void putText(const std::string& text);
    void patchInt32(int64_t at, int32_t v);
    void fail(const std::string& why);
    void startSection(const SectionSpec& sectionSpec, int64_t soundBlockSize);
    void putStreamHeader();
    bool fitsOffset(int64_t offset, const char* what);
    int64_t tell() const { return written_; }

    // What the last successful flush() left in the file.
    struct Checkpoint {
        bool set = false;
        int64_t written = 0;
        int32_t frames = 0;
        int64_t frameCountAt = 0;
        bool inSection = false;
        int64_t soundPending = 0;
        std::size_t sections = 0;
        std::size_t frameRecords = 0;
        std::size_t indexPoints = 0;
        std::size_t entries = 0;
        SectionSpec section; // of the section then being written, without its clicks
    };

    std::string path_;
    std::FILE* out_ = nullptr;
    Checkpoint checkpoint_;
    std::string error_;
    int64_t written_ = 0;
    int64_t prefixSize_ = 0;
    SectionSpec section_;
    bool inSection_ = false;
    int64_t soundPending_ = 0; // bytes of the sound block still to come
    int32_t framesWritten_ = 0;
    int64_t frameCountAt_ = 0; // where the header's frameCount must be patched
    std::vector<SectionOffsets> offsets_;
    std::vector<SectionEntry> entries_;
    // Recordings carry section 0's start as every section's dataStart; in a
    // single-section file that is the section's own start.
    int64_t dataStart_ = 0;
};

// A frame as a recorder took it, before its pictures are coded: the
// rectangles that changed (each with a copy of its pixels of its own), the
// cursor and the icon. Taking a frame is quick (a comparison and a copy);
// coding its pictures (PackFrame) can be done later, on another thread.
struct TakenPart {
    Rect rect;
    Picture pixels;
};

struct TakenFrame {
    bool first = false;      // frame 0: parts holds the whole first picture
    bool indexPoint = false; // frame 0 or a key frame
    std::optional<Point> cursor;
    std::vector<uint8_t> icon; // empty: the shape is unchanged
    std::vector<TakenPart> parts;
    // The bytes the frame holds while it waits to be coded.
    int64_t heldBytes() const;
};

// Takes whole pictures as frames: frame 0 as the full first picture, later
// frames as the rectangles that changed since the frame before, key frames at
// every indexSpacing frames (one full-picture update and the icon).
class FrameTaker {
public:
    // grouped: the changed rectangles of a frame gathered as GroupedRectangles
    // does (fewer, larger pictures, which pack smaller).
    explicit FrameTaker(int indexSpacing = 100, bool grouped = false) : indexSpacing_(indexSpacing), grouped_(grouped)
    {}
    // cursor: top-left corner of the icon, or nullopt for NO_CURSOR. icon: a
    // new ICO image when the shape changes (required for frame 0 with a cursor).
    // changedWithin: where the picture may differ from the frame before (a
    // screen's damaged areas), so that only there is compared; nullptr
    // compares everything.
    // keyAllowed false: the frame is no key frame even when one is due (the
    // next frame taken is one then).
    TakenFrame take(const Picture& picture, std::optional<Point> cursor = std::nullopt,
                    const std::vector<uint8_t>& icon = {}, const std::vector<Rect>* changedWithin = nullptr,
                    bool keyAllowed = true);

private:
    int indexSpacing_;
    bool grouped_;
    int32_t frame_ = 0;
    int32_t lastKey_ = 0; // the last key frame (or frame 0)
    Picture previous_;    // the picture a player has composed after the frame before
    std::vector<uint8_t> currentIcon_;
};

// The record of a taken frame, each of its pictures coded by encode.
WriterFrame PackFrame(const TakenFrame& frame, const std::function<std::vector<uint8_t>(const Picture&)>& encode);

// Records whole pictures (a FrameTaker's frames, packed and written at once).
class PictureRecorder {
public:
    // zlibLevel: how hard modes 2 and 3 are packed (EncodePicture: 1 fastest ... 12 smallest).
    PictureRecorder(RecordingWriter& writer, int32_t pictureMode, int indexSpacing = 100, int zlibLevel = 1);
    // As FrameTaker::take.
    void addFrame(const Picture& picture, std::optional<Point> cursor = std::nullopt,
                  const std::vector<uint8_t>& icon = {}, const std::vector<Rect>* changedWithin = nullptr);
    // How hard the frames from now on are packed (as zlibLevel above).
    void setZlibLevel(int level) { zlibLevel_ = level; }
    int zlibLevel() const { return zlibLevel_; }

private:
    RecordingWriter& writer_;
    int32_t pictureMode_;
    int zlibLevel_;
    FrameTaker taker_;
};

// The rectangles in which two pictures of the same size differ: bounding
// boxes of changed tiles, merged along rows. With `within`, only the tiles
// that meet one of its rectangles are compared (the others count as unchanged).
std::vector<Rect> ChangedRectangles(const Picture& before, const Picture& after,
                                    const std::vector<Rect>* within = nullptr);

// Rectangles gathered into fewer, larger ones: those that lie within `gap`
// pixels of each other form a group, and a group whose bounding box is at
// most `spread` times the area of its rectangles becomes that box (which
// covers them all); another group keeps its rectangles. A change spread
// over a window (a scrolling text, whose lines change by different lengths)
// becomes one picture, which packs to a fraction of its pieces.
std::vector<Rect> GroupedRectangles(const std::vector<Rect>& rects, int gap = 32, int spread = 4);
