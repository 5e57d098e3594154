// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include "container/Messages.h"
#include "container/Records.h"
#include "container/Stream.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The smallest section: streamHeaderPos, stream header and extras, frame 0's
// payload length and end marker, L1, settings and trailer.
inline constexpr int64_t kMinSectionSize = 4 + kFirstRecordOffset + 4 + 4 + 4 + kPlaySettingsSize + kSectionTrailerSize;

// The end records of a whole recording file.
struct ContainerLayout {
    bool multiSection = false;
    ContainerTrailer containerTrailer;
    SectionTrailer singleTrailer;       // the last 44 bytes, for a single-section file
    std::vector<SectionEntry> sections; // at most kMaxSections; single-section: one entry
};

// Reads the container end records as the player does: the tag of the last 68
// bytes decides between one section and several. Every offset is checked
// against the file: a table of more than 50 entries is cut to 50, a negative
// count, a table outside the file or a section outside the file is reported
// and that section dropped. False when no section can be played at all.
bool ReadContainer(Stream& file, ContainerLayout& layout, MessageSink& messages);

// True when the file's end looks like a recording at all: the trailer tag of
// several sections, or a single section whose records fit together (its
// offsets, settings, index text and stream header, as loading it checks
// them; its own tag is not required). A bare player binary fails this.
bool LooksLikeRecording(Stream& file);

// The stream header at `at` when it is one a recorder could have written (its
// first word 1, a picture size and frame interval a player shows); with
// `extras`, the extras behind it too (which must then be there). nullopt otherwise.
std::optional<StreamHeader> PlausibleStreamHeader(Stream& file, int64_t at, HeaderExtras* extras = nullptr);

// A file that does not end in end records was cut short when it holds a
// section's end records elsewhere (found by their tag in the file's last
// GiB), or when a recording's first section begins right after the program
// in front of it (or at its start) without any end records: the player would
// take garbage for its trailer. Reports that, at the file's end, and returns
// where the last section's end records end (nullopt when there are none).
std::optional<int64_t> ReportTruncatedFile(Stream& file, const ContainerLayout& layout, MessageSink& messages);

struct FrameIndexPoint {
    int32_t frame = 0;
    int32_t offset = 0; // from streamStart
};

// One record of a click list (eight lines) as playback reads it.
struct ClickRecord {
    // The frame its first line names when that line is the plain decimal form
    // of a frame (playback matches it as text: no sign, leading zero or
    // blank); −1 when it matches no frame.
    int64_t frame = -1;
    int32_t x = 0; // 0 when the line is no number
    int32_t y = 0;
    // The kind line ("2" yellow, "3" two rings, anything else one red ring),
    // its first kClickKindKept characters: no kind is longer.
    std::string kind;
};
inline constexpr std::size_t kClickKindKept = 15;
// The kinds recorders and pack write: 1 a red ring, 2 a yellow ring, 3 two red rings.
inline constexpr int32_t kClickKindFirst = 1;
inline constexpr int32_t kClickKindLast = 3;

// What the end texts may cost at most, checked against their lengths before
// a byte of them is parsed: an index point is two decimal lines of at most
// eleven characters with their CR LFs, a click record eight; twice that
// leaves room for blanks. Points can be no more than the key frames the
// records can hold (an update entry of the whole picture takes at least
// kSmallestKeyFrame bytes), click records no more than two a frame (a frame
// record is at least 4 bytes, 16 with its cursor block).
inline constexpr int64_t kIndexBytesPerPoint = 48;
inline constexpr int64_t kClickBytesPerRecord = 8 * 24;
inline constexpr int64_t kSmallestKeyFrame = 28;
inline constexpr int64_t kClicksPerFrame = 2;

// Everything the loader reads about one section before its frame records.
struct SectionData {
    int32_t start = 0;
    int32_t end = 0;
    SectionTrailer trailer;
    PlaySettings settings;
    std::size_t frameIndexLineCount = 0;     // lines of the index text (0 when it was refused)
    std::vector<FrameIndexPoint> frameIndex; // the well-formed pairs of the lines
    std::vector<ClickRecord> clicks;         // only when settings.hasClickList == 1
    int32_t streamHeaderPos = 0;
    int64_t streamStart = 0;
    int64_t soundBlockStart = 0; // start + 4
    int64_t recordsEnd = 0;      // first byte after the last frame record (the end texts)
    StreamHeader header;
    HeaderExtras extras;

    bool hasSound() const { return streamHeaderPos != 0; }
    int64_t soundBlockEnd() const { return streamStart; }
    int indexPointCount() const { return static_cast<int>(frameIndex.size()); }
};

// How long the pictures of a section last: its frames times its interval,
// with no more frames than its records can hold (a frame record is at least
// its end marker, 16 bytes with its cursor block).
int64_t PicturesDurationMs(const SectionData& section);
// Recordings are lessons of minutes to hours; a section whose pictures claim
// to last longer than a day is taken for what it is, a broken or made-up
// interval: the video export refuses it unless told where to stop, and
// verify reports it.
inline constexpr int64_t kLongestSectionMs = int64_t{24} * 3600 * 1000;

// Reads the section's trailer, settings and index texts (the loader's steps
// before the sound), works out streamStart, and reads the stream header and
// its extras. Faults are reported with their offsets; false when the section
// cannot be played (its records do not fit in start … end).
bool ReadSection(Stream& file, int32_t start, int32_t end, SectionData& section, MessageSink& messages);

// The lines of a CR LF text block (the last line also ends in CR LF; a
// missing final CR LF still gives the last line) handed to fn one by one,
// each with its offset in text, without a copy; fn returns false to stop.
void ForEachLine(std::string_view text, const std::function<bool(std::string_view line, std::size_t at)>& fn);

// Decimal conversion of an index or click line: optional blanks and sign, then digits.
std::optional<int32_t> ParseInt32(std::string_view line);
