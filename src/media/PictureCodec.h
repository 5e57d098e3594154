// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include "container/Messages.h"
#include "container/Records.h"
#include "container/Stream.h"

#include "media/Picture.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// Picture payloads: mode 0 is a JPEG file image; modes 1–3 are the lossless
// family (word run-length data, zlib-wrapped in modes 2 and 3) that expands to
// a BMP file image. Here they are read; the writer codes them with
// authoring/PictureEncoder.h.

// A run in word run-length data is four words 0, 0, count, value; count is an
// unsigned 16-bit number.
inline constexpr std::size_t kRunWords = 4;
inline constexpr int64_t kMaxRunCount = 65535;

// A BMP file image opens with a 14-byte file header and, in every form we
// read, an information header of at least 40 bytes.
inline constexpr std::size_t kBmpFileHeader = 14;
inline constexpr std::size_t kBmpInfoHeader = 40;

// Row length of a 16-bit picture padded to four bytes, and the most words the
// run-length expansion may produce for a width × height picture.
int64_t RowBytes16(int32_t width);
int64_t CapacityWords(int32_t width, int32_t height);

// Recorders leave update rectangles up to one pixel beyond the picture's
// right and bottom edges; that much is decoded as the rectangle stands.
inline constexpr int32_t kUpdateOverhang = 1;
// The most pixels a clipped update rectangle can cover: a section's largest
// picture with the overhang on its right and bottom edges, (w + 1) × (h + 1)
// = w × h + w + h + 1, where a side is at most 32 767 and the other then at
// most 512.
inline constexpr int64_t kMaxUpdatePixels = kMaxPicturePixels + 32767 + 512 + 1;

// The size an update rectangle (left, top, right, bottom) of a pictureWidth ×
// pictureHeight picture is decoded at: the rectangle clipped to the picture
// (with the overhang above), so that what a payload may expand to is bounded
// by the pixels it can change, never by the rectangle's claim. A rectangle
// without a size (right <= left or bottom <= top) is broken (sized false);
// one that covers none of the picture changes nothing (visible false) and
// is not decoded at all.
struct UpdateArea {
    bool sized = false;
    bool visible = false;
    int32_t width = 0;
    int32_t height = 0;
};
UpdateArea ClipUpdate(int32_t left, int32_t top, int32_t right, int32_t bottom, int32_t pictureWidth,
                      int32_t pictureHeight);

// A vector whose growth leaves the new elements unwritten: the decoder's
// buffers are overwritten whole right after they grow (a payload read, an
// inflate, an expansion), so zeroing them first would only cost a pass over
// every picture's bytes.
template <class T>
struct UninitializedAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UninitializedAllocator<U>;
    };
    UninitializedAllocator() = default;
    template <class U>
    UninitializedAllocator(const UninitializedAllocator<U>&) noexcept
    {}
    template <class U>
    void construct(U* p) noexcept
    {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args)
    {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};
template <class T>
using GrowBuffer = std::vector<T, UninitializedAllocator<T>>;

// Expands word run-length data (n little-endian words) into out. False, with
// out unspecified, when more than capacityWords words would be needed. A
// trailing odd byte is no word and is ignored.
bool ExpandWordRuns(const uint8_t* data, std::size_t byteLength, std::vector<uint16_t>& out, int64_t capacityWords);
bool ExpandWordRuns(const uint8_t* data, std::size_t byteLength, GrowBuffer<uint16_t>& out, int64_t capacityWords);

// A BMP file image as recordings carry it: 16-bit 5-6-5 bit fields, widened to
// 8 bits per channel by bit replication (white stays white); the other
// uncompressed forms (1, 4, 8, 24 and 32 bits) too. Null when the bytes are no
// BMP we read.
Picture LoadBmpImage(const uint8_t* data, std::size_t size);

// libjpeg(-turbo) at full size, 24 bits; null image and a reason on failure.
Picture DecodeJpeg(const uint8_t* data, std::size_t size, std::string* error = nullptr);

struct JpegSession;
struct JpegSessionFree {
    void operator()(JpegSession* session) const;
};

// Decodes picture payloads, keeping its buffers from one payload to the next
// so that a frame's many small rectangles cost no allocation each.
class PictureDecoder {
public:
    // Reads payloadLength bytes from source and decodes them as a width × height
    // picture of pictureMode into target. On failure the fixed message of the
    // fault is shown ("高度无损解压缩出错", "解压缩1出错", or a clear one for a
    // broken JPEG or BMP) and target is unchanged. The stream always ends up
    // behind the payload (or at the end of the readable window when the payload
    // is cut short, which is reported too). True when target was replaced.
    bool decode(Stream& source, int32_t payloadLength, int32_t pictureMode, int32_t width, int32_t height,
                Picture& target, MessageSink& messages);

    // The same as decode followed by drawing the picture onto canvas with its
    // top-left corner at (x, y), clipped; the faults are the same. A 16-bit
    // lossless picture goes straight into the canvas (Drawn), with no
    // picture of its own in between; any other is left in piece() for the
    // caller to draw (InPiece). On Failed the canvas is untouched.
    enum class Placed { Failed, Drawn, InPiece };
    Placed decodeOnto(Stream& source, int32_t payloadLength, int32_t pictureMode, int32_t width, int32_t height,
                      Picture& canvas, int x, int y, MessageSink& messages);
    // The picture of the last InPiece. A JPEG's is a view of the decoder's
    // own pixels, overwritten by the next JPEG: draw it, or copy it to keep it.
    const Picture& piece() const { return piece_; }

    // The warnings libjpeg gave about the last payload (corrupt or missing
    // data it made up for; the picture is still shown) and the first of
    // them; 0 and empty for a payload that is no JPEG or decoded cleanly.
    int jpegWarnings() const;
    std::string jpegWarning() const;

private:
    // Reads the payload; a JPEG is decoded into rows that `jpeg` provides
    // (its own pixels, or the decoder's when it is null), a lossless payload
    // expanded into words_. False, with the fault shown, otherwise.
    bool prepare(Stream& source, int32_t payloadLength, int32_t pictureMode, int32_t width, int32_t height,
                 Picture* jpeg, MessageSink& messages);
    int64_t at_ = 0; // where the payload started, for the faults
    Picture piece_;

    GrowBuffer<uint8_t> payload_;
    GrowBuffer<uint8_t> inflated_;
    GrowBuffer<uint16_t> words_;
    std::vector<uint32_t> jpegPixels_; // grows to the largest JPEG rectangle seen
    std::unique_ptr<struct JpegSession, JpegSessionFree> jpeg_;
};

// The one-call form the rest of the player uses.
void DecodeFramePicture(Picture& target, Stream& source, int32_t payloadLength, int32_t pictureMode, int32_t width,
                        int32_t height, MessageSink& messages);
