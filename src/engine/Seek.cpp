// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/Seek.h"

#include "container/Text.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace {

void fault(const FrameReader& r, int64_t at, const std::string& english, const std::string& chinese)
{
    r.messages.reportFault(at, english, chinese);
}

// A broken record cannot be stepped over: the stream goes to the end of the
// record area, where playback sees the end of the section.
void stopReading(const FrameReader& r)
{
    r.file.seek(r.file.windowEnd());
}

// Records are read only inside their own section's record area, so that a
// broken length can never lead into the end texts or another section.
void enterRecordArea(const FrameReader& r)
{
    if (r.file.windowBegin() != r.section.streamStart || r.file.windowEnd() != r.section.recordsEnd)
        r.file.setWindow(r.section.streamStart, r.section.recordsEnd);
}

bool readWord(const FrameReader& r, int32_t& value, const char* what)
{
    const int64_t at = r.file.pos();
    if (r.file.readInt32(value))
        return true;
    fault(r, at, Format("frame record cut short: %1 missing", what), "帧数据不完整");
    stopReading(r);
    return false;
}

// Reads a payload length and decodes the payload as a width × height picture
// onto canvas at (x, y); a full picture of the canvas's size replaces it.
// The canvas is unchanged when the payload does not decode, which the decoder
// reports. False when the length does not fit the record area.
bool readPayloadLength(const FrameReader& r, int32_t& length)
{
    const int64_t at = r.file.pos();
    if (!readWord(r, length, "payload length"))
        return false;
    if (length < 0 || length > r.file.remaining()) {
        fault(r, at, Format("picture payload length %1 does not fit the %2 bytes left", length, r.file.remaining()),
              "图像数据长度错误");
        stopReading(r);
        return false;
    }
    return true;
}

bool readPayload(const FrameReader& r, int32_t width, int32_t height, Picture& canvas, int x, int y)
{
    int32_t length = 0;
    if (!readPayloadLength(r, length))
        return false;
    const int64_t payloadStart = r.file.pos();
    // A picture mode no decoder knows was reported when the section loaded;
    // its payloads are passed over without a message each.
    if (!KnownPictureMode(r.section.settings.pictureMode))
        return r.file.seek(payloadStart + length);
    const auto placed =
        r.decoder.decodeOnto(r.file, length, r.section.settings.pictureMode, width, height, canvas, x, y, r.messages);
    // The piece may be the decoder's own pixels: copied, never shared.
    if (placed == PictureDecoder::Placed::InPiece)
        DrawPicture(canvas, r.decoder.piece(), x, y);
    // Whatever the decoder did, the next record starts behind the payload.
    r.file.seek(payloadStart + length);
    return true;
}

// Passes over the payload of an update that changes nothing of the picture.
bool skipPayload(const FrameReader& r)
{
    int32_t length = 0;
    return readPayloadLength(r, length) && r.file.seek(r.file.pos() + length);
}

void prepareCanvas(Picture& canvas, const StreamHeader& h)
{
    if (canvas.width() != h.width || canvas.height() != h.height)
        canvas = Picture(h.width, h.height, 0xFF000000u);
}

// The full picture of a frame-0 or key-frame record, then its end marker.
std::optional<int32_t> readFullPicture(const FrameReader& r, Picture& canvas)
{
    const StreamHeader& h = r.section.header;
    prepareCanvas(canvas, h);
    if (!readPayload(r, h.width, h.height, canvas, 0, 0))
        return std::nullopt;
    int32_t marker = 0;
    if (!readWord(r, marker, "frame end marker"))
        return std::nullopt;
    return marker;
}

std::string pointName(const FrameIndexPoint& p)
{
    return Format("index point at frame %1", p.frame);
}

} // namespace

void DrawPicture(Picture& canvas, const Picture& picture, int x, int y)
{
    CopyPicture(canvas, picture, x, y);
}

bool ReadCursorPosition(Stream& file, float& x, float& y)
{
    const int64_t at = file.pos();
    int32_t px = 0;
    int32_t py = 0;
    if (!file.readInt32(px) || !file.readInt32(py)) {
        file.seek(at);
        return false;
    }
    x = static_cast<float>(px);
    y = static_cast<float>(py);
    return true;
}

bool ReadCursorBlock(const FrameReader& r, CursorState& cursor)
{
    enterRecordArea(r);
    int32_t x = 0;
    int32_t y = 0;
    if (!readWord(r, x, "cursor x") || !readWord(r, y, "cursor y"))
        return false;
    cursor.x = static_cast<float>(x);
    cursor.y = static_cast<float>(y);
    return ReadCursorIcon(r, cursor);
}

bool ReadCursorIcon(const FrameReader& r, CursorState& cursor)
{
    enterRecordArea(r);
    const int64_t at = r.file.pos();
    int32_t length = 0;
    if (!readWord(r, length, "cursor icon length"))
        return false;
    if (length < 0) {
        // Only a positive length carries an icon; the record goes on behind the word.
        fault(r, at, Format("cursor icon length %1 is negative", length), "光标数据错误");
        return true;
    }
    if (length == 0)
        return true;
    if (length > r.file.remaining()) {
        fault(r, at, Format("cursor icon length %1 does not fit the %2 bytes left", length, r.file.remaining()),
              "光标数据错误");
        stopReading(r);
        return false;
    }
    std::vector<uint8_t> bytes(static_cast<std::size_t>(length));
    if (!r.file.readExact(bytes.data(), bytes.size())) {
        fault(r, at, "cursor icon cut short", "光标数据错误");
        stopReading(r);
        return false;
    }
    std::string why;
    if (auto icon = LoadIcon(bytes.data(), bytes.size(), &why))
        cursor.icon = std::move(*icon);
    else
        fault(r, at + 4, Format("cursor icon does not load (%1); the previous cursor stays", why), "光标图标错误");
    return true;
}

std::optional<int32_t> ComposeUpdates(const FrameReader& r, Picture& canvas, Rect* changed)
{
    enterRecordArea(r);
    int32_t v = 0;
    if (!readWord(r, v, "update marker or frame end marker"))
        return std::nullopt;
    while (v > 0) {
        const int64_t at = r.file.pos() - 4;
        uint8_t rect[16];
        if (!r.file.readExact(rect, sizeof rect)) {
            fault(r, at, Format("update rectangle of frame %1 cut short", v), "帧数据不完整");
            stopReading(r);
            return std::nullopt;
        }
        const int32_t left = loadInt32(rect);
        const int32_t top = loadInt32(rect + 4);
        const int32_t right = loadInt32(rect + 8);
        const int32_t bottom = loadInt32(rect + 12);
        // A rectangle must have a size; where it lies does not matter, since it
        // is decoded and drawn clipped to the picture (ClipUpdate).
        const UpdateArea area = ClipUpdate(left, top, right, bottom, r.section.header.width, r.section.header.height);
        if (!area.sized) {
            fault(r, at,
                  Format("update rectangle (%1, %2, %3, %4) of frame %5 has no size", left, top, right, bottom, v),
                  "帧数据错误");
            stopReading(r);
            return std::nullopt;
        }
        if (!area.visible) {
            if (!skipPayload(r))
                return std::nullopt;
        } else {
            if (!readPayload(r, area.width, area.height, canvas, left, top))
                return std::nullopt;
            if (changed)
                *changed =
                    Union(*changed, Intersection(Rect{std::max(left, 0), std::max(top, 0), area.width, area.height},
                                                 canvas.rect()));
        }
        if (!readWord(r, v, "update marker or frame end marker"))
            return std::nullopt;
    }
    return v;
}

bool ReadFirstPicture(const FrameReader& r, Picture& canvas)
{
    enterRecordArea(r);
    const int64_t at = r.file.pos();
    const auto marker = readFullPicture(r, canvas);
    if (!marker)
        return false;
    if (*marker != 0)
        fault(r, at, Format("frame 0 ends with marker %1 instead of 0", *marker), "帧数据错误");
    return true;
}

bool LoadIndexPoint(const FrameReader& r, int k, Picture& target, CursorState& cursor)
{
    const auto& index = r.section.frameIndex;
    if (k < 0 || static_cast<std::size_t>(k) >= index.size())
        return false;
    enterRecordArea(r);
    const FrameIndexPoint point = index[static_cast<std::size_t>(k)];
    const int64_t at = r.section.streamStart + point.offset;
    if (!r.file.seek(at)) {
        fault(r, at, Format("%1 lies outside the frame records", pointName(point)), "索引数据错误");
        return false;
    }
    if (r.section.header.hasCursor == 1 && !ReadCursorBlock(r, cursor))
        return false;
    if (point.frame > 0) {
        // A key frame: one update entry whose rectangle is the whole picture.
        uint8_t entry[20];
        if (!r.file.readExact(entry, sizeof entry) || loadInt32(entry) <= 0) {
            fault(r, at, Format("%1 is not a key frame", pointName(point)), "索引数据错误");
            stopReading(r);
            return false;
        }
    }
    const auto marker = readFullPicture(r, target);
    if (!marker)
        return false;
    if (*marker != -point.frame) {
        fault(r, r.file.pos() - 4,
              Format("%1 ends with marker %2 instead of %3", pointName(point), *marker, -point.frame), "索引数据错误");
        stopReading(r);
        return false;
    }
    return true;
}

int ChooseIndexPoint(const std::vector<FrameIndexPoint>& index, int32_t a)
{
    // The last point at or before a (the index rises frame by frame).
    int chosen = -1;
    for (std::size_t k = 0; k < index.size() && index[k].frame <= a; ++k)
        chosen = static_cast<int>(k);
    return chosen;
}

bool SeekToFrame(const FrameReader& r, int32_t a, Picture& composedFrame, CursorState& cursor,
                 const std::function<void(int32_t frame, int32_t fromFrame)>& progress)
{
    const StreamHeader& h = r.section.header;
    if (a >= h.frameCount || a < -1)
        return false;
    enterRecordArea(r);
    if (a == -1)
        return r.file.seek(r.section.streamStart + kFirstRecordOffset);

    const int k = ChooseIndexPoint(r.section.frameIndex, a);
    if (k < 0) {
        fault(r, r.section.streamStart, Format("the frame index holds no point at or before frame %1", a),
              "索引数据错误");
        return false;
    }
    // The cursor changes only when the whole seek succeeds.
    CursorState work = cursor;
    Picture scratch;
    if (!LoadIndexPoint(r, k, scratch, work))
        return false;

    const int32_t from = r.section.frameIndex[static_cast<std::size_t>(k)].frame;
    for (int32_t f = from + 1; f <= a; ++f) {
        if (h.hasCursor == 1 && !ReadCursorBlock(r, work))
            return false;
        const auto marker = ComposeUpdates(r, scratch);
        if (!marker)
            return false;
        if (*marker != -f) {
            // Without the right marker the seek cannot know which frame it holds.
            fault(r, r.file.pos() - 4, Format("frame %1 ends with marker %2 instead of %3", f, *marker, -f),
                  "帧数据错误");
            stopReading(r);
            return false;
        }
        if (progress)
            progress(f, from);
    }
    // The rebuilt pixels replace the frame's own; pixels borrowed from
    // someone else are written over instead.
    const bool sameSize = composedFrame.width() == scratch.width() && composedFrame.height() == scratch.height();
    if (composedFrame.isNull() || (sameSize && composedFrame.ownsPixels()))
        composedFrame = std::move(scratch);
    else
        DrawPicture(composedFrame, scratch, 0, 0);
    cursor = std::move(work);
    return true;
}
