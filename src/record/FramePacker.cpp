// SPDX-License-Identifier: GPL-3.0-or-later
#include "record/FramePacker.h"

#include "authoring/PictureEncoder.h"

#include <algorithm>

// Passes frames from the thread calling put() to one packing thread, through a queue bounded in
// bytes and in frames. put() appends under mutex_; run() takes from the front, packs and writes
// with the lock released, then reports back through the atomics. Both sides sleep on the one
// condition changed_, so a change to the state they share is followed by notify_all().
FramePacker::FramePacker(RecordingWriter& writer, int32_t pictureMode, int64_t budgetBytes, int maxFrames,
                         Encode encode)
    : writer_(writer),
      pictureMode_(pictureMode),
      budget_(std::max<int64_t>(1, budgetBytes)),
      maxFrames_(static_cast<std::size_t>(std::max(1, maxFrames))),
      encode_(std::move(encode)),
      bytes_(writer.size())
{
    if (!encode_)
        encode_ = [mode = pictureMode_](const Picture& picture, int level) {
            return EncodePictureIndexed(picture, mode, level);
        };
    // Started last, since run() uses encode_ and the queue at once.
    thread_ = std::thread([this] { run(); });
}

FramePacker::~FramePacker()
{
    {
        // Set under the lock, so that run() cannot test its condition, miss the change and then
        // sleep through the notify.
        const std::lock_guard<std::mutex> lock(mutex_);
        ending_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

int FramePacker::LevelFor(int64_t waiting, int64_t budgetBytes)
{
    // The budget in quarters: an empty or short queue (a quarter of it)
    // gets the smallest packing, each further quarter a quicker one.
    static constexpr int kLevels[] = {kMostLevel, 9, 6, kLeastLevel};
    // At least 1, as a budget under 4 would make the division below one by zero. With a budget of
    // 4000, 999 bytes waiting give level 12, 1000 give 9, 2500 give 6, and 3000 or more give 3.
    const int64_t quarter = std::max<int64_t>(1, budgetBytes / 4);
    return kLevels[std::clamp<int64_t>(waiting / quarter, 0, 3)];
}

bool FramePacker::full() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return queuedBytes_ >= budget_ || queue_.size() >= maxFrames_;
}

void FramePacker::put(TakenFrame frame)
{
    const bool pictures = !frame.parts.empty();
    std::unique_lock<std::mutex> lock(mutex_);
    // The bytes tested are those already waiting, without this frame's own: a frame larger than
    // the whole budget still gets in once the queue is below it.
    changed_.wait(lock, [&] { return queue_.size() < maxFrames_ && (!pictures || queuedBytes_ < budget_); });
    queuedBytes_ += frame.heldBytes();
    queue_.push_back(std::move(frame));
    lock.unlock();
    changed_.notify_all();
}

void FramePacker::drain()
{
    std::unique_lock<std::mutex> lock(mutex_);
    // An empty queue is not enough: run() takes a frame out before packing it, and packing_ stands
    // for that one.
    changed_.wait(lock, [&] { return queue_.empty() && !packing_; });
}

void FramePacker::run()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return ending_ || !queue_.empty(); });
        if (queue_.empty())
            return; // ending, and everything written
        TakenFrame frame = std::move(queue_.front());
        queue_.pop_front();
        queuedBytes_ -= frame.heldBytes();
        // Counted after this frame's own bytes are taken off, so a large frame with nothing behind
        // it still gets the smallest packing.
        const int level = LevelFor(queuedBytes_, budget_);
        packing_ = true;
        lock.unlock();
        changed_.notify_all(); // room for the taker
        // After a failed write frames are still taken out, only not written; otherwise the queue
        // would stay full and put() and drain() would wait forever.
        if (!failed_.load()) {
            const WriterFrame packed =
                PackFrame(frame, [&](const Picture& picture) { return encode_(picture, level); });
            const bool indexPoint = frame.indexPoint;
            frame = {}; // the pixels given back before the write
            writer_.addFrame(packed, indexPoint);
            if (!writer_.flush())
                failed_.store(true);
            bytes_.store(writer_.size());
        }
        lock.lock();
        packing_ = false;
        changed_.notify_all();
    }
}
