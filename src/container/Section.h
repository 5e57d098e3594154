// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include "container/Messages.h"
#include "container/Records.h"
#include "container/Stream.h"

#include <optional>
#include <string>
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

// Everything the loader reads about one section before its frame records.
struct SectionData {
    int32_t start = 0;
    int32_t end = 0;
    SectionTrailer trailer;
    PlaySettings settings;
    std::vector<std::string> frameIndexLines;
    std::vector<FrameIndexPoint> frameIndex; // the well-formed pairs of the lines
    // The lines of the well-formed pairs only: what the player's slider and
    // jumps use, so that slider position k is index point k of frameIndex.
    std::vector<std::string> playableIndexLines;
    std::vector<std::string> clickLines; // only when settings.hasClickList == 1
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

// Reads the section's trailer, settings and index texts (Parts of the loader
// before the sound), works out streamStart, and reads the stream header and
// its extras. Faults are reported with their offsets; false when the section
// cannot be played (its records do not fit in start … end).
bool ReadSection(Stream& file, int32_t start, int32_t end, SectionData& section, MessageSink& messages);

// The lines of a CR LF text block (the last line also ends in CR LF; a
// missing final CR LF still gives the last line).
std::vector<std::string> SplitLines(const std::string& text);

// Decimal conversion of an index or click line: optional blanks and sign, then digits.
std::optional<int32_t> ParseInt32(const std::string& line);
