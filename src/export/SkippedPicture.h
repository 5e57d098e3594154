#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

// A coded H.264 picture that shows the reference picture before it again:
// one P slice in which every macroblock is skipped. A screen recording shown
// at a higher output rate repeats most pictures unchanged; such a picture
// costs a few bytes and no encoder time, yet the video keeps one picture
// per output period.
//
// It is a non-reference picture numbered after the reference before it, so
// the encoder's own numbering of the pictures that follow stays valid. That
// holds only for streams whose picture order is derived from the picture
// numbers (no reordering) and that are coded with CAVLC, in frames, without
// weighted prediction; fromParameterSets refuses any other stream. Two
// non-reference pictures must not follow one another in such a stream: the
// caller puts an encoded picture between any two of these.
class SkippedPicture {
public:
    // From the encoder's sequence and picture parameter sets, Annex B (as
    // libavcodec puts them in the extradata). nullopt when the stream does
    // not allow these pictures.
    static std::optional<SkippedPicture> fromParameterSets(const uint8_t* data, std::size_t size);

    // The frame_num of a coded picture (Annex B), when it is a reference
    // picture of this stream; nullopt otherwise.
    std::optional<uint32_t> referenceFrameNum(const uint8_t* data, std::size_t size) const;

    // The picture (Annex B, one NAL unit) that repeats the reference picture
    // whose frame_num is given.
    std::vector<uint8_t> after(uint32_t frameNum) const;

private:
    SkippedPicture() = default;

    uint32_t spsId_ = 0;
    uint32_t ppsId_ = 0;
    uint32_t frameNumBits_ = 0;
    bool colourPlanes_ = false; // separate colour planes: a colour_plane_id follows the pps id
    bool deblockingControl_ = false;
    uint32_t macroblocks_ = 0;
};
