// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

// Coded H.264 pictures that show the picture before them again: one P slice
// in which every macroblock is skipped. A screen recording shown at a higher
// output rate repeats most pictures unchanged; such a picture costs a few
// bytes and no encoder time, yet the video keeps one picture per output period.
//
// They are reference pictures like the encoder's own, so any number may
// follow one another. Each one takes a picture number (frame_num), and the
// encoder does not know of them: renumber() moves the numbers of the
// encoder's later pictures up by the skipped pictures written since its last
// IDR picture. With a single reference picture the encoder's next picture
// then refers to the last skipped picture, whose pixels are those of the
// encoder's own reference. fromParameterSets therefore accepts only streams
// with one reference picture, picture order derived from the picture numbers
// (no reordering), CAVLC, frames, no weighted prediction.
class SkippedPicture {
public:
    // From the encoder's sequence and picture parameter sets, Annex B (as
    // libavcodec puts them in the extradata). nullopt when the stream does
    // not allow these pictures.
    static std::optional<SkippedPicture> fromParameterSets(const uint8_t* data, std::size_t size);

    struct Renumbered {
        std::vector<uint8_t> data; // Annex B
        uint32_t frameNum = 0;     // after renumbering
        bool idr = false;          // the count of skipped pictures starts again after it
    };
    // One of the encoder's pictures (Annex B) with its frame_num moved up by
    // skipped, modulo the largest picture number; nullopt when it is not a
    // reference picture of this stream.
    std::optional<Renumbered> renumber(const uint8_t* data, std::size_t size, uint32_t skipped) const;

    // The skipped picture (Annex B, one NAL unit) after the reference
    // picture whose frame_num is given, and its own frame_num.
    std::vector<uint8_t> after(uint32_t frameNum) const;
    uint32_t next(uint32_t frameNum) const { return (frameNum + 1) & frameNumMask(); }

private:
    SkippedPicture() = default;
    uint32_t frameNumMask() const { return (1u << frameNumBits_) - 1; }

    uint32_t spsId_ = 0;
    uint32_t ppsId_ = 0;
    uint32_t frameNumBits_ = 0;
    bool colourPlanes_ = false; // separate colour planes: a colour_plane_id follows the pps id
    bool deblockingControl_ = false;
    uint32_t macroblocks_ = 0;
};
