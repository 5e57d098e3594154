// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include "container/Messages.h"
#include "container/Section.h"
#include "container/Stream.h"
#include "media/Icon.h"
#include "media/PictureCodec.h"

#include <functional>
#include <string>

// Reading frame records and rebuilding the picture of any frame. Widget-free:
// the player, the tool and the tests share it. Every reader below narrows the
// stream's window to the section's frame records (streamStart … recordsEnd)
// and leaves it so; a broken record is reported and leaves the stream at the
// end of that window, where playback sees the end of the section.

// The cursor as the records leave it.
struct CursorState {
    float x = 0; // the position read last (cursorFromX / cursorFromY)
    float y = 0;
    CursorIcon icon; // the icon in force
};

// What a frame reader needs: the section, its stream and a decoder.
struct FrameReader {
    Stream& file;
    const SectionData& section;
    PictureDecoder& decoder;
    MessageSink& messages;
};

// Draws picture onto canvas with its top-left corner at (x, y), clipped.
void DrawPicture(Picture& canvas, const Picture& picture, int x, int y);

// Reads the cursor position that heads a record (its cursorX, cursorY) into
// x and y. False, with x, y and the stream unchanged, when the pair is not
// there, as behind the last frame.
bool ReadCursorPosition(Stream& file, float& x, float& y);

// Reads a CursorBlock (x, y, iconLength and the icon). A new icon replaces
// cursor.icon when it loads; a broken icon is reported and the old one kept.
// False when the block is cut short.
bool ReadCursorBlock(const FrameReader& r, CursorState& cursor);
// The same after x and y were read already (the stream at iconLength).
bool ReadCursorIcon(const FrameReader& r, CursorState& cursor);

// Reads the picture part of frame f >= 1 (update entries up to the end
// marker) and draws each rectangle onto canvas. Returns the end marker, or
// nullopt when the record is cut short or malformed (reported; the stream is
// then left at the end of the record area, so that playback stops cleanly).
// changed, when given, grows by each rectangle drawn (clipped to the canvas).
std::optional<int32_t> ComposeUpdates(const FrameReader& r, Picture& canvas, Rect* changed = nullptr);

// Reads frame 0's picture part (payload length and payload) into canvas,
// then its end marker. False when cut short.
bool ReadFirstPicture(const FrameReader& r, Picture& canvas);

// Positions the stream at index point k, reads its cursor and icon, decodes
// its full picture into target and leaves the stream behind the record.
// False (nothing read) when k is not a point of the index.
bool LoadIndexPoint(const FrameReader& r, int k, Picture& target, CursorState& cursor);

// Rebuilds the picture of frame a (−1 … frameCount − 1) from the last index
// point at or before it into composedFrame, and leaves the stream at the
// record of frame a + 1. progress(f, fromFrame) is called after each replayed
// frame f (for the control window's progress strip). False when nothing was done.
bool SeekToFrame(const FrameReader& r, int32_t a, Picture& composedFrame, CursorState& cursor,
                 const std::function<void(int32_t frame, int32_t fromFrame)>& progress = {});

// The index point SeekToFrame starts from for frame a.
int ChooseIndexPoint(const std::vector<FrameIndexPoint>& index, int32_t a);
