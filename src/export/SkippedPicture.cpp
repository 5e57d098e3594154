// SPDX-License-Identifier: GPL-3.0-or-later
#include "export/SkippedPicture.h"

#include <algorithm>

namespace {

// Reads and writes just enough H.264 syntax to put pictures of its own between an encoder's.
// fromParameterSets() keeps the ids, field widths and flags that a slice header depends on;
// renumber() and after() then rely on them. Incoming units are split, freed of escapes and read
// bit by bit, and slices go out again through AppendNal, which escapes them anew. No running count
// is kept here: the caller passes in the skipped pictures so far and the last frame_num.
enum NalType : uint8_t {
    kSlice = 1,
    kIdrSlice = 5,
    kSequenceParameters = 7,
    kPictureParameters = 8,
};

// A view into the caller's buffer, which must outlive it. SplitNals drops empty units, so the
// header byte can be read without a size test.
struct Nal {
    const uint8_t* data = nullptr; // from the header byte on
    std::size_t size = 0;
    uint8_t type() const { return data[0] & 0x1F; }
    uint8_t refIdc() const { return static_cast<uint8_t>((data[0] >> 5) & 3); }
};

// The NAL units of an Annex B byte stream (start codes 00 00 01, with or
// without a leading zero byte).
std::vector<Nal> SplitNals(const uint8_t* data, std::size_t size)
{
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i + 2 < size; ++i)
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            starts.push_back(i + 3);
            i += 2;
        }
    std::vector<Nal> nals;
    for (std::size_t n = 0; n < starts.size(); ++n) {
        // In 00 00 00 01 67 AA 00 00 00 01 68 the starts are 4 and 10. The first unit's end is 10
        // - 3 = 7, then 6 once the zero is trimmed, which leaves 67 AA.
        std::size_t end = n + 1 < starts.size() ? starts[n + 1] - 3 : size;
        while (end > starts[n] && data[end - 1] == 0) // the zero byte of the next start code, trailing zeros
            --end;
        if (end > starts[n])
            nals.push_back({data + starts[n], end - starts[n]});
    }
    return nals;
}

// The payload of a NAL unit without its emulation prevention bytes, up to limit bytes.
std::vector<uint8_t> Unescape(const Nal& nal, std::size_t limit = SIZE_MAX)
{
    std::vector<uint8_t> out;
    int zeros = 0;
    for (std::size_t i = 1; i < nal.size && out.size() < limit; ++i) {
        const uint8_t b = nal.data[i];
        // 00 00 03 01 becomes 00 00 01. The dropped 3 breaks the run of zeros, so the count starts
        // again.
        if (zeros >= 2 && b == 3) {
            zeros = 0;
            continue;
        }
        zeros = b == 0 ? zeros + 1 : 0;
        out.push_back(b);
    }
    return out;
}

// Exp-Golomb and fixed-width fields of a payload; reading past its end
// sets failed and yields zeros.
class BitReader {
public:
    // Only a reference is kept: the vector must outlive the reader.
    explicit BitReader(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}
    bool failed() const { return failed_; }

    uint32_t bit()
    {
        if (pos_ >= bytes_.size() * 8) {
            failed_ = true;
            return 0;
        }
        const uint32_t b = (bytes_[pos_ / 8] >> (7 - pos_ % 8)) & 1;
        ++pos_;
        return b;
    }
    uint32_t bits(uint32_t n)
    {
        uint32_t v = 0;
        for (uint32_t i = 0; i < n; ++i)
            v = (v << 1) | bit();
        return v;
    }
    // Counts the zeros before the first 1 bit, then reads as many bits again: 00101 has two zeros,
    // so 3 + 1 = 4. More than 31 zeros count as failure, which keeps the result within 32 bits.
    // Past the end bit() keeps giving 0, so the loop needs its failed_ test to stop.
    uint32_t ue()
    {
        uint32_t zeros = 0;
        while (bit() == 0 && !failed_)
            if (++zeros > 31) {
                failed_ = true;
                return 0;
            }
        if (failed_)
            return 0;
        return static_cast<uint32_t>((uint64_t{1} << zeros) - 1 + bits(zeros));
    }
    // A signed code is as long as an unsigned one, which is enough to get past it; the value is
    // dropped.
    void se() { ue(); }
    std::size_t pos() const { return pos_; }

private:
    const std::vector<uint8_t>& bytes_;
    std::size_t pos_ = 0;
    bool failed_ = false;
};

class BitWriter {
public:
    void bit(uint32_t b)
    {
        if (used_ == 0)
            bytes_.push_back(0);
        if (b)
            bytes_.back() = static_cast<uint8_t>(bytes_.back() | (0x80 >> used_));
        used_ = (used_ + 1) % 8;
    }
    void bits(uint32_t v, uint32_t n)
    {
        for (uint32_t i = n; i-- > 0;)
            bit((v >> i) & 1);
    }
    // ue(5) codes 6, binary 110: two zeros, then 110. The 64-bit sum keeps the largest v from
    // wrapping to 0.
    void ue(uint32_t v)
    {
        const uint64_t code = uint64_t{v} + 1;
        uint32_t length = 0;
        while ((code >> length) > 1)
            ++length;
        bits(0, length);
        for (uint32_t i = length + 1; i-- > 0;)
            bit(static_cast<uint32_t>((code >> i) & 1));
    }
    // The stop bit and the zeros up to the next byte.
    void trailing()
    {
        bit(1);
        while (used_ != 0)
            bit(0);
    }
    const std::vector<uint8_t>& bytes() const { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
    uint32_t used_ = 0;
};

// A NAL unit behind a 4-byte start code, its payload with emulation prevention bytes put in.
void AppendNal(std::vector<uint8_t>& out, uint8_t header, const std::vector<uint8_t>& payload)
{
    out.insert(out.end(), {0, 0, 0, 1, header});
    int zeros = 0;
    for (const uint8_t b : payload) {
        // Two zeros followed by a byte of 0 to 3 could be taken for a start code or an escape, so
        // 00 00 01 goes out as 00 00 03 01.
        if (zeros >= 2 && b <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
}

// Replaces n bits in place, highest first, so that nothing behind them moves. The bytes must be an
// unescaped payload: pos counts payload bits, and the new value may need other escapes than the
// old one.
void OverwriteBits(std::vector<uint8_t>& bytes, std::size_t pos, uint32_t value, uint32_t n)
{
    for (uint32_t i = 0; i < n; ++i, ++pos) {
        const auto mask = static_cast<uint8_t>(0x80 >> (pos % 8));
        if ((value >> (n - 1 - i)) & 1)
            bytes[pos / 8] = static_cast<uint8_t>(bytes[pos / 8] | mask);
        else
            bytes[pos / 8] = static_cast<uint8_t>(bytes[pos / 8] & ~mask);
    }
}

bool HasChromaFields(uint32_t profile)
{
    constexpr uint32_t kProfiles[] = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135};
    return std::find(std::begin(kProfiles), std::end(kProfiles), profile) != std::end(kProfiles);
}

} // namespace

std::optional<SkippedPicture> SkippedPicture::fromParameterSets(const uint8_t* data, std::size_t size)
{
    std::optional<Nal> sps;
    std::optional<Nal> pps;
    for (const Nal& nal : SplitNals(data, size)) {
        if (nal.type() == kSequenceParameters && !sps)
            sps = nal;
        else if (nal.type() == kPictureParameters && !pps)
            pps = nal;
    }
    if (!sps || !pps)
        return std::nullopt;

    SkippedPicture p;
    // The fields wanted lie near the front. Should they run past 256 bytes, the reader fails and
    // the stream is refused.
    const std::vector<uint8_t> s = Unescape(*sps, 256);
    BitReader r(s);
    const uint32_t profile = r.bits(8);
    r.bits(16); // constraint flags, level
    p.spsId_ = r.ue();
    if (HasChromaFields(profile)) {
        if (r.ue() == 3) // chroma_format_idc
            p.colourPlanes_ = r.bit() == 1;
        r.ue(); // bit depths
        r.ue();
        r.bit();
        if (r.bit() == 1) // scaling matrices: not worth reading past
            return std::nullopt;
    }
    p.frameNumBits_ = r.ue() + 4;
    const uint32_t pocType = r.ue();
    // This field follows directly only for picture order type 2. Other types put fields in
    // between; what is misread then does no harm, because the test below refuses them.
    const uint32_t references = r.ue();
    r.bit(); // gaps_in_frame_num_value_allowed_flag
    const uint32_t widthMbs = r.ue() + 1;
    const uint32_t heightMbs = r.ue() + 1;
    const bool frames = r.bit() == 1;
    if (r.failed() || pocType != 2 || references != 1 || !frames || p.frameNumBits_ > 16 || widthMbs > 1024 ||
        heightMbs > 1024)
        return std::nullopt;
    // The height counts macroblock rows only because frames was required above. 1920 x 1088 gives
    // 120 * 68 = 8160.
    p.macroblocks_ = widthMbs * heightMbs;

    const std::vector<uint8_t> q = Unescape(*pps, 256);
    BitReader rp(q);
    p.ppsId_ = rp.ue();
    const uint32_t ppsSps = rp.ue();
    const bool cabac = rp.bit() == 1;
    rp.bit(); // bottom_field_pic_order_in_frame_present_flag
    const uint32_t sliceGroups = rp.ue() + 1;
    rp.ue(); // num_ref_idx defaults
    rp.ue();
    const bool weighted = rp.bit() == 1;
    rp.bits(2);
    rp.se(); // initial qp, qs, chroma offset
    rp.se();
    rp.se();
    p.deblockingControl_ = rp.bit() == 1;
    rp.bit(); // constrained_intra_pred_flag
    const bool redundant = rp.bit() == 1;
    // CABAC codes skipped macroblocks in another way, and weighted prediction and redundant
    // pictures add slice header fields; after() writes none of these.
    if (rp.failed() || ppsSps != p.spsId_ || cabac || sliceGroups != 1 || weighted || redundant)
        return std::nullopt;
    return p;
}

std::optional<SkippedPicture::Renumbered> SkippedPicture::renumber(const uint8_t* data, std::size_t size,
                                                                   uint32_t skipped) const
{
    Renumbered out;
    out.data.reserve(size + 16);
    bool slice = false;
    for (const Nal& nal : SplitNals(data, size)) {
        if (nal.type() != kSlice && nal.type() != kIdrSlice) {
            out.data.insert(out.data.end(), {0, 0, 0, 1});
            out.data.insert(out.data.end(), nal.data, nal.data + nal.size);
            continue;
        }
        if (nal.refIdc() == 0)
            return std::nullopt;
        std::vector<uint8_t> payload = Unescape(nal);
        BitReader r(payload);
        r.ue(); // first_mb_in_slice
        r.ue(); // slice_type
        const uint32_t pps = r.ue();
        if (colourPlanes_)
            r.bits(2);
        // The fields before frame_num vary in length, so its position has to be noted for each
        // slice before it is read.
        const std::size_t at = r.pos();
        const uint32_t frameNum = r.bits(frameNumBits_);
        if (r.failed() || pps != ppsId_)
            return std::nullopt;
        out.idr = nal.type() == kIdrSlice;
        // With 4 bits, 14 and 3 skipped pictures make 17, which wraps to 1. An IDR picture
        // restarts the numbering and keeps its own number.
        out.frameNum = out.idr ? frameNum : (frameNum + skipped) & frameNumMask();
        OverwriteBits(payload, at, out.frameNum, frameNumBits_);
        AppendNal(out.data, nal.data[0], payload);
        slice = true;
    }
    if (!slice)
        return std::nullopt;
    return out;
}

// The fields must stand in the order of the slice header syntax, and the conditional ones must
// match the flags from the parameter sets, or a decoder misreads all that follows. Nothing is
// remembered: for a further skipped picture the caller passes next(frameNum).
std::vector<uint8_t> SkippedPicture::after(uint32_t frameNum) const
{
    BitWriter w;
    w.ue(0); // first_mb_in_slice
    w.ue(0); // slice_type P
    w.ue(ppsId_);
    if (colourPlanes_)
        w.bits(0, 2);
    w.bits(next(frameNum), frameNumBits_);
    // Written out so that the parameter set's default number of references does not matter.
    w.bit(1); // num_ref_idx_active_override_flag:
    w.ue(0);  // one reference, the picture before
    w.bit(0); // ref_pic_list_modification_flag_l0
    w.bit(0); // adaptive_ref_pic_marking_mode_flag: the sliding window, as the encoder's own
    w.ue(0);  // slice_qp_delta (se 0)
    if (deblockingControl_)
        w.ue(1);        // no deblocking: nothing changes at any edge
    w.ue(macroblocks_); // mb_skip_run: the whole picture
    w.trailing();

    std::vector<uint8_t> out;
    AppendNal(out, 0x41, w.bytes()); // nal_ref_idc 2, a non-IDR slice
    return out;
}
