// SPDX-License-Identifier: GPL-3.0-or-later
#include "Thumbnail.h"

#include "container/Section.h"
#include "container/Stream.h"
#include "engine/Overlay.h"
#include "engine/Seek.h"
#include "media/PictureCodec.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace thumbnail {
namespace {

// The index and click texts are read whole by the section reader. Real
// recordings hold a few kilobytes there; a file claiming more is refused
// before anything is allocated for it.
constexpr int32_t kMaxTextBytes = 64 << 20;

// Takes the place of a user interface for the reading functions: their messages are counted and
// the latest is kept as the reason in an error text. Comparing the count before and after a step
// shows whether that step complained.
class CountingSink final : public MessageSink {
public:
    void showMessage(const std::string& text) override
    {
        ++count;
        last = text;
    }
    void reportFault(int64_t offset, const std::string& english, const std::string&) override
    {
        ++count;
        // Only the English text is kept, with the offset added; the second text is dropped.
        last = english + " (offset " + std::to_string(offset) + ")";
    }
    // Never set back, so a caller must compare it with an earlier value and not with zero.
    int count = 0;
    std::string last;
};

// The value may be used only when this returns true. The stream is left behind the number read, so
// callers seek again before their next read.
bool ReadInt32At(Stream& file, int64_t offset, int32_t& value)
{
    return file.seek(offset) && file.readInt32(value);
}

// The lengths of the section's end texts, checked before the section reader
// allocates them.
bool TextsAreSmall(Stream& file, const SectionEntry& entry)
{
    // The lengths are found backwards from the section's end. With an end of 10000, l1 is read at
    // 9772 and hasClickList at 9868; if l1 is 500, that text starts at 9272 and l2 stands in the
    // four bytes before it, at 9268.
    int32_t hasClickList = 0;
    int32_t l1 = 0;
    const int64_t l1At = int64_t{entry.end} - 228;
    // hasClickList sits at byte 92 of the settings, 224 bytes before the end.
    if (!ReadInt32At(file, l1At, l1) || !ReadInt32At(file, int64_t{entry.end} - 224 + 92, hasClickList))
        return false;
    if (l1 > kMaxTextBytes)
        return false;
    int32_t l2 = 0;
    // The second length is looked up only when there is a click list and l1 is not negative, as
    // its place is worked out from l1. A length that cannot be read there does not refuse the
    // section; this check is only about size.
    return hasClickList != 1 || l1 < 0 || !ReadInt32At(file, l1At - l1 - 4, l2) || l2 <= kMaxTextBytes;
}

Rgb32Image FromPicture(const Picture& image)
{
    Rgb32Image out;
    out.width = image.width();
    out.height = image.height();
    out.pixels.resize(static_cast<std::size_t>(out.width) * static_cast<std::size_t>(out.height));
    // Copied row by row through row(y), so nothing is assumed about how the rows of a Picture
    // follow each other in memory. The target has no gaps between its rows.
    for (int y = 0; y < out.height; ++y)
        std::memcpy(out.pixels.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(out.width), image.row(y),
                    static_cast<std::size_t>(out.width) * 4);
    return out;
}

// One target pixel's share of the source pixels along one axis: source pixel
// `first` onwards with these weights (summing to the source length).
struct Span {
    int first = 0;
    std::vector<uint32_t> weights;
};

// Target pixel i covers [i × from, (i + 1) × from) and source pixel j covers
// [j × to, (j + 1) × to), both counted in 1/to of a source pixel.
std::vector<Span> Spans(int from, int to)
{
    // Shrinking 5 pixels to 2 gives the first target pixel the weights 2, 2, 1 from source pixel 0
    // on, and the second 1, 2, 2 from source pixel 2 on. The middle pixel is shared, and each list
    // sums to 5. Both lengths must be at least 1.
    std::vector<Span> spans(static_cast<std::size_t>(to));
    for (int i = 0; i < to; ++i) {
        const int64_t begin = int64_t{i} * from;
        const int64_t end = begin + from;
        Span& span = spans[static_cast<std::size_t>(i)];
        span.first = static_cast<int>(begin / to);
        // Each weight is the overlap of the two ranges, from the later start to the earlier end.
        // The products are 64 bits wide because j is.
        for (int64_t j = span.first; j * to < end; ++j)
            span.weights.push_back(static_cast<uint32_t>(std::min(end, (j + 1) * to) - std::max(begin, j * to)));
    }
    return spans;
}

void PutChunk(std::vector<uint8_t>& out, const char* type, const uint8_t* data, std::size_t length)
{
    // PNG stores its numbers with the highest byte first, whatever the byte order of the machine.
    const auto put32 = [&out](uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8)
            out.push_back(static_cast<uint8_t>(v >> shift));
    };
    put32(static_cast<uint32_t>(length));
    // Taken after the length was written, because the chunk's checksum covers the type and the
    // data but not the length.
    const std::size_t typeAt = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data, data + length);
    put32(static_cast<uint32_t>(crc32(0, out.data() + typeAt, static_cast<uInt>(length + 4))));
}

} // namespace

// On failure error holds the reason and picture is left as it was, since it is assigned only at
// the very end.
bool ReadFirstPicture(const std::string& path, Rgb32Image& picture, std::string& error)
{
    const std::unique_ptr<FileStream> file = FileStream::open(path);
    if (!file) {
        error = "cannot open the file";
        return false;
    }
    if (!LooksLikeRecording(*file)) {
        error = "not a recording";
        return false;
    }
    CountingSink messages;
    ContainerLayout layout;
    if (!ReadContainer(*file, layout, messages) || layout.sections.empty()) {
        error = "no playable section: " + messages.last;
        return false;
    }
    const SectionEntry& entry = layout.sections.front();
    SectionData section;
    // Must stay ahead of ReadSection, which allocates room for these texts by the lengths in the
    // file.
    if (!TextsAreSmall(*file, entry)) {
        error = "the section's index texts are implausibly long";
        return false;
    }
    if (!ReadSection(*file, entry.start, entry.end, section, messages)) {
        error = "the first section is unreadable: " + messages.last;
        return false;
    }

    // Frame 0's record: the cursor block when the stream has one, then the picture.
    PictureDecoder decoder;
    const FrameReader reader{*file, section, decoder, messages};
    file->setWindow(section.streamStart, section.recordsEnd);
    CursorState cursor;
    const bool hasCursor = section.header.hasCursor == 1;
    // The cursor block lies in front of the picture, so it has to be read to bring the stream to
    // the picture's start. The seek must come first, which the order of the conditions ensures.
    if (!file->seek(section.streamStart + kFirstRecordOffset) || (hasCursor && !ReadCursorBlock(reader, cursor))) {
        error = "the first frame record is cut short";
        return false;
    }
    // A broken cursor icon only leaves the cursor out; the picture must decode.
    const int faultsBefore = messages.count;
    Picture canvas;
    // The leading :: calls the global function and not this one of the same name. Its return value
    // alone is not enough: a fault reported during decoding also rejects the picture, while those
    // from the cursor block came before the count was taken.
    if (!::ReadFirstPicture(reader, canvas) || messages.count != faultsBefore || canvas.isNull()) {
        error = "the first picture does not decode: " + messages.last;
        return false;
    }
    // Drawn before any scaling, as the cursor's position counts in pixels of the full picture.
    if (hasCursor)
        DrawCursor(canvas, TruncToPixel(cursor.x), TruncToPixel(cursor.y), cursor.icon);
    picture = FromPicture(canvas);
    return true;
}

// Keeps the proportions and never enlarges: 1920x1080 into 256 gives 256x144, and 100x50 stays as
// it is.
Size FitInto(int width, int height, int size)
{
    if (width <= size && height <= size)
        return {width, height};
    const auto scaled = [size](int64_t shortSide, int64_t longSide) {
        // Adding half the divisor rounds to the nearest pixel. A very flat picture would come out
        // with no height: 5000x3 into 128 gives 0 for the short side, which is raised to 1.
        return static_cast<int>(std::max<int64_t>(1, (shortSide * size + longSide / 2) / longSide));
    };
    if (width >= height)
        return {size, scaled(height, width)};
    return {scaled(width, height), size};
}

// Averages by area: each source pixel counts in a target pixel by the part of it that is covered,
// the row weight times the column weight. Both sides of the target must be at least 1.
Rgb32Image ScaleDown(const Rgb32Image& source, Size target)
{
    Rgb32Image out;
    out.width = target.width;
    out.height = target.height;
    out.pixels.resize(static_cast<std::size_t>(target.width) * static_cast<std::size_t>(target.height));
    const std::vector<Span> columns = Spans(source.width, target.width);
    const std::vector<Span> rows = Spans(source.height, target.height);
    // The row weights sum to the source height and the column weights to its width, so this
    // product is the total weight of each target pixel and the divisor below.
    const uint64_t total = uint64_t(source.width) * uint64_t(source.height);
    std::vector<uint64_t> sums(static_cast<std::size_t>(target.width) * 3);
    for (int ty = 0; ty < target.height; ++ty) {
        // The sums belong to one target row and are reused, so they must be cleared before the
        // next.
        std::fill(sums.begin(), sums.end(), 0);
        const Span& rowSpan = rows[static_cast<std::size_t>(ty)];
        for (std::size_t r = 0; r < rowSpan.weights.size(); ++r) {
            const uint32_t* line =
                source.pixels.data() + static_cast<std::size_t>(rowSpan.first + static_cast<int>(r)) * source.width;
            const uint64_t wy = rowSpan.weights[r];
            for (int tx = 0; tx < target.width; ++tx) {
                const Span& colSpan = columns[static_cast<std::size_t>(tx)];
                uint64_t red = 0, green = 0, blue = 0;
                for (std::size_t c = 0; c < colSpan.weights.size(); ++c) {
                    const uint32_t p = line[colSpan.first + static_cast<int>(c)];
                    const uint64_t wx = colSpan.weights[c];
                    red += wx * ((p >> 16) & 0xff);
                    green += wx * ((p >> 8) & 0xff);
                    blue += wx * (p & 0xff);
                }
                uint64_t* s = &sums[static_cast<std::size_t>(tx) * 3];
                s[0] += wy * red;
                s[1] += wy * green;
                s[2] += wy * blue;
            }
        }
        uint32_t* outLine = out.pixels.data() + static_cast<std::size_t>(ty) * target.width;
        for (int tx = 0; tx < target.width; ++tx) {
            const uint64_t* s = &sums[static_cast<std::size_t>(tx) * 3];
            // Rounds to nearest: two pixels with red 10 and 13 merged into one give (23 + 1) / 2 =
            // 12. The result cannot exceed 255, so the shifted channels below do not run into each
            // other.
            const auto channel = [total](uint64_t sum) { return static_cast<uint32_t>((sum + total / 2) / total); };
            outLine[tx] = channel(s[0]) << 16 | channel(s[1]) << 8 | channel(s[2]);
        }
    }
    return out;
}

// Returns an empty vector when the compression fails, so the caller has to check for that before
// writing.
std::vector<uint8_t> EncodePng(const Rgb32Image& image)
{
    // Rows of filter byte 0 (none) and RGB triples.
    const std::size_t rowBytes = 1 + static_cast<std::size_t>(image.width) * 3;
    std::vector<uint8_t> raw(rowBytes * static_cast<std::size_t>(image.height));
    for (int y = 0; y < image.height; ++y) {
        uint8_t* row = raw.data() + static_cast<std::size_t>(y) * rowBytes;
        row[0] = 0;
        const uint32_t* pixel = image.pixels.data() + static_cast<std::size_t>(y) * image.width;
        for (int x = 0; x < image.width; ++x) {
            row[1 + 3 * x] = static_cast<uint8_t>(pixel[x] >> 16);
            row[2 + 3 * x] = static_cast<uint8_t>(pixel[x] >> 8);
            row[3 + 3 * x] = static_cast<uint8_t>(pixel[x]);
        }
    }
    // The buffer is made for the worst case. compress2 then sets packedLength to the length really
    // used, and only that many bytes may go into the chunk.
    uLongf packedLength = compressBound(static_cast<uLong>(raw.size()));
    std::vector<uint8_t> packed(packedLength);
    if (compress2(packed.data(), &packedLength, raw.data(), static_cast<uLong>(raw.size()), 6) != Z_OK)
        return {};

    std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    uint8_t header[13] = {};
    for (int i = 0; i < 4; ++i) {
        // Width and height are written highest byte first: a width of 300 becomes 0, 0, 1, 44. The
        // last three header bytes stay 0: deflate, the standard filters and no interlacing.
        header[i] = static_cast<uint8_t>(static_cast<uint32_t>(image.width) >> (24 - 8 * i));
        header[4 + i] = static_cast<uint8_t>(static_cast<uint32_t>(image.height) >> (24 - 8 * i));
    }
    header[8] = 8; // bits per channel
    header[9] = 2; // colour type: RGB
    PutChunk(png, "IHDR", header, sizeof header);
    PutChunk(png, "IDAT", packed.data(), packedLength);
    PutChunk(png, "IEND", nullptr, 0);
    return png;
}

} // namespace thumbnail
