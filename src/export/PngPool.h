// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <QImage>
#include <QString>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

// Writes PNG images on worker threads, one per core, while the caller goes
// on composing the next pictures: PNG's deflate takes several times as long
// as composing a frame. The queue holds a few pictures per worker, so that
// memory stays bounded however fast the caller is.
class PngPool {
public:
    // Pictures are scaled to `size` first when it is valid and differs.
    explicit PngPool(QSize size = QSize());
    ~PngPool();
    PngPool(const PngPool&) = delete;
    PngPool& operator=(const PngPool&) = delete;

    // Queues picture for path, waiting for room. False once a write failed;
    // error() then says which and why.
    bool add(QImage picture, const QString& path, const QString& shownName);
    // Waits until every queued picture is written. False when one failed.
    bool finish();
    QString error() const;

private:
    struct Job {
        QImage picture;
        QString path;      // where it is written
        QString shownName; // how messages name it
    };
    void work();
    bool write(const Job& job, QString& error) const;

    QSize size_;
    mutable std::mutex mutex_;
    std::condition_variable queued_;   // a job, or the end, for the workers
    std::condition_variable finished_; // room in the queue, or all done
    std::deque<Job> jobs_;
    std::size_t capacity_;
    int busy_ = 0;
    bool stop_ = false;
    bool failed_ = false;
    QString error_;
    std::vector<std::thread> workers_;
};
