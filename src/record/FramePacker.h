// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include "authoring/Writer.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Codes and writes a recorder's frames on a thread of its own, so that the
// thread that takes the pictures never waits for the packing: frames are
// handed over as taken (their changed rectangles copied), wait in a queue
// bounded in bytes and in frames, and are coded and written in the order
// they were taken, each flushed to the file once written. Each frame is
// packed at libdeflate's smallest level (12) while the queue behind it is
// short, and at lower (quicker) levels the further the queue has backed up;
// the level comes back up as the queue drains.
//
// The writer belongs to the packing thread from the first put() until
// drain() returns: in between, nothing else may use it.
class FramePacker {
public:
    // Codes a picture at a zlib level (EncodePicture's 1 ... 12).
    using Encode = std::function<std::vector<uint8_t>(const Picture& picture, int zlibLevel)>;

    // budgetBytes: what the frames waiting may hold (TakenFrame::heldBytes);
    // maxFrames: how many may wait. encode: EncodePictureIndexed in pictureMode when empty.
    FramePacker(RecordingWriter& writer, int32_t pictureMode, int64_t budgetBytes, int maxFrames, Encode encode = {});
    // Packs and writes what is queued, then ends the thread.
    ~FramePacker();
    FramePacker(const FramePacker&) = delete;
    FramePacker& operator=(const FramePacker&) = delete;

    // Queues a frame. Waits only while maxFrames frames wait, or while the
    // frames waiting hold budgetBytes and this one holds pictures; full()
    // says beforehand whether a frame with pictures would wait.
    void put(TakenFrame frame);
    bool full() const;
    // Waits until every frame put is written and flushed (or dropped after a
    // failed write); the writer is the caller's again.
    void drain();

    // A write failed: the frames from there on are not written (drain(),
    // then the writer says why).
    bool failed() const { return failed_.load(); }
    // The output's size after the last frame written.
    int64_t bytes() const { return bytes_.load(); }
    // The level a frame is packed at with `waiting` bytes queued behind it.
    static int LevelFor(int64_t waiting, int64_t budgetBytes);

    // The least and most levels used.
    static constexpr int kMostLevel = 12;
    static constexpr int kLeastLevel = 3;

private:
    void run();

    RecordingWriter& writer_;
    int32_t pictureMode_;
    int64_t budget_;
    std::size_t maxFrames_;
    Encode encode_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<TakenFrame> queue_;
    int64_t queuedBytes_ = 0;
    bool packing_ = false; // a frame taken from the queue is being packed
    bool ending_ = false;
    std::atomic<bool> failed_{false};
    std::atomic<int64_t> bytes_{0};
    std::thread thread_;
};
