// SPDX-License-Identifier: GPL-3.0-or-later
#include "record/SoundPlacer.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

SoundPlacer::SoundPlacer(int sampleRate, Out out, int64_t latencyUs)
    : rate_(std::max(1, sampleRate)), out_(std::move(out)), latencyUs_(latencyUs)
{}

// Positions count from the section's start, so the counters begin again; corrections_ is left
// alone and adds up over all sections.
void SoundPlacer::beginSection(int64_t startUs)
{
    startUs_ = startUs;
    first_ = true;
    captured_ = 0;
    consumed_ = 0;
    placed_ = 0;
    held_.clear();
    recent_.clear();
}

bool SoundPlacer::add(int64_t arrivalUs, const int16_t* samples, std::size_t n)
{
    if (n == 0)
        return true;
    captured_ += static_cast<int64_t>(n);
    // The arrival marks the buffer's end, so taking off all samples captured, this buffer's
    // included, gives the shift between captured and true places. At 22050 Hz without latency,
    // 1024 samples arriving 100 ms after the start end at 2205: the shift is 1181.
    const double heard = static_cast<double>(arrivalUs - latencyUs_ - startUs_) * rate_ / 1e6;
    held_.push_back({arrivalUs, heard - static_cast<double>(captured_), std::vector<int16_t>(samples, samples + n)});
    // A buffer waits until one kLookAheadUs younger is there, because placeFront() compares it
    // with those that follow.
    while (held_.back().arrivalUs - held_.front().arrivalUs >= kLookAheadUs) {
        if (!placeFront())
            return false;
    }
    return true;
}

bool SoundPlacer::endSection()
{
    while (!held_.empty()) {
        if (!placeFront())
            return false;
    }
    return true;
}

bool SoundPlacer::put(const int16_t* samples, std::size_t n)
{
    if (n == 0)
        return true;
    placed_ += static_cast<int64_t>(n);
    return out_(samples, n);
}

bool SoundPlacer::silence(int64_t n)
{
    // Written in pieces of at most 4096: 10000 samples go out as 4096, 4096 and 1808. Zero or less
    // writes nothing.
    static const std::vector<int16_t> zeros(4096, 0);
    while (n > 0) {
        const auto piece = static_cast<std::size_t>(std::min<int64_t>(n, static_cast<int64_t>(zeros.size())));
        if (!put(zeros.data(), piece))
            return false;
        n -= static_cast<int64_t>(piece);
    }
    return true;
}

bool SoundPlacer::placeFront()
{
    const Held held = std::move(held_.front());
    held_.pop_front();
    // The earliest place any buffer of the next moments gives: a late
    // buffer only ever arrives later than its sound was heard.
    double offset = held.offset;
    // With shifts of 500, 120 and 130 in a row, 120 is taken: the first buffer was merely
    // delivered late.
    for (const Held& next : held_) {
        if (next.arrivalUs > held.arrivalUs + kLookAheadUs)
            break;
        offset = std::min(offset, next.offset);
    }
    // The place the buffers of the last kGapProofUs agree on: later than that is not sure yet.
    while (!recent_.empty() && recent_.front().arrivalUs < held.arrivalUs - kGapProofUs)
        recent_.pop_front();
    // Older entries were just removed, so the front is seldom exactly kGapProofUs old; nine tenths
    // of it count as enough.
    const bool proven = !recent_.empty() && held.arrivalUs - recent_.front().arrivalUs >= kGapProofUs * 9 / 10;
    double sure = offset;
    for (const Placed& before : recent_)
        sure = std::min(sure, before.offset);
    recent_.push_back({held.arrivalUs, offset});
    // The shift the track has now: with 1500 samples placed and 1000 consumed it is 500, so an
    // offset of 620 gives an error of 120.
    const auto applied = static_cast<double>(placed_ - consumed_);
    // > 0: the track lacks samples here (its sound would come early); < 0: it has too many.
    auto error = static_cast<int64_t>(std::llround(offset - applied));
    const auto lacking = static_cast<int64_t>(std::llround(sure - applied));
    // Adding samples waits for proof and goes no further than the whole window supports: an error
    // of 120 with 80 lacking becomes 80, or 0 while unproven. Too many samples are corrected
    // without waiting.
    if (!first_ && error > 0)
        error = proven ? std::max<int64_t>(0, lacking) : 0;
    const int16_t* data = held.samples.data();
    std::size_t n = held.samples.size();
    // Counts the whole buffer before any cut, so that cutting lowers placed_ - consumed_ and the
    // next error shrinks by as much.
    consumed_ += static_cast<int64_t>(n);
    const auto cutFront = [&](int64_t& counted) {
        // No more than this buffer can go: an error of -1500 with 1024 samples cuts them all and
        // leaves -476 to the next buffer.
        const auto cut = static_cast<std::size_t>(std::min<int64_t>(-error, static_cast<int64_t>(n)));
        counted += static_cast<int64_t>(cut);
        data += cut;
        n -= cut;
    };
    if (first_) {
        first_ = false;
        if (error > 0) {
            corrections_.frontFilled += error;
            if (!silence(error))
                return false;
        } else if (error < 0) {
            cutFront(corrections_.frontCut);
        }
        return put(data, n);
    }
    const int64_t jump = samplesOf(kJumpUs);
    if (error > jump) {
        corrections_.gapsFilled += error;
        return silence(error) && put(data, n);
    }
    if (error < -jump) {
        cutFront(corrections_.cut);
        return put(data, n);
    }
    // The lower bound of 1 catches an error of 0 here, so the code below has at least one sample
    // to repeat or drop.
    if (std::llabs(error) < std::max<int64_t>(1, samplesOf(kDeadBandUs)))
        return put(data, n);
    // The drift: a few samples repeated (or dropped), each where its part of the buffer is quietest.
    const auto edits = static_cast<std::size_t>(
        std::min<int64_t>(std::llabs(error), std::max<int64_t>(1, static_cast<int64_t>(n) / kMostSamplesPerEdit)));
    const bool repeat = error > 0;
    scratch_.clear();
    scratch_.reserve(n + edits);
    const std::size_t part = n / edits;
    for (std::size_t j = 0; j < edits; ++j) {
        const std::size_t begin = j * part;
        // The last part takes the remainder: 1024 samples with 3 edits make parts of 341, 341 and
        // 342.
        const std::size_t end = j + 1 == edits ? n : begin + part;
        std::size_t quiet = begin;
        for (std::size_t i = begin; i < end; ++i) {
            if (std::abs(int{data[i]}) < std::abs(int{data[quiet]}))
                quiet = i;
        }
        // Copies up to the quietest sample, then that sample twice or not at all, then the rest:
        // the part grows or shrinks by one. Error beyond these edits is left to later buffers.
        scratch_.insert(scratch_.end(), data + begin, data + quiet);
        if (repeat)
            scratch_.insert(scratch_.end(), 2, data[quiet]);
        scratch_.insert(scratch_.end(), data + quiet + 1, data + end);
    }
    (repeat ? corrections_.repeated : corrections_.dropped) += static_cast<int64_t>(edits);
    return put(scratch_.data(), scratch_.size());
}
