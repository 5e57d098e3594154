// SPDX-License-Identifier: GPL-3.0-or-later
#include "export/PngPool.h"

#include "export/OutputFiles.h"

#include <QBuffer>
#include <QFile>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

PngPool::PngPool(QSize size) : size_(size)
{
    // hardware_concurrency may return 0 when the count is unknown; max then still gives one
    // worker. With 8 there are 8 workers and room for 16 waiting pictures.
    const int workers = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    capacity_ = 2 * static_cast<std::size_t>(workers);
    // Threads start running at once, so capacity_ is set before this loop, and workers_ is
    // declared last so that the members they use exist already.
    for (int i = 0; i < workers; ++i)
        workers_.emplace_back(&PngPool::work, this);
}

// Pictures still queued are dropped, not written; one being written is completed, since join waits
// for it. Call finish first to have them all written.
PngPool::~PngPool()
{
    {
        const std::lock_guard lock(mutex_);
        stop_ = true;
        jobs_.clear();
    }
    queued_.notify_all();
    for (std::thread& worker : workers_)
        worker.join();
}

bool PngPool::add(QImage picture, const QString& path, const QString& shownName)
{
    {
        std::unique_lock lock(mutex_);
        finished_.wait(lock, [&] { return failed_ || jobs_.size() < capacity_; });
        if (failed_)
            return false;
        jobs_.push_back({std::move(picture), path, shownName});
    }
    queued_.notify_one();
    return true;
}

bool PngPool::finish()
{
    std::unique_lock lock(mutex_);
    // An empty queue is not enough, as a worker may still hold a picture it took; busy_ counts
    // those. After a failure this returns without waiting for the other workers.
    finished_.wait(lock, [&] { return failed_ || (jobs_.empty() && busy_ == 0); });
    return !failed_;
}

QString PngPool::error() const
{
    const std::lock_guard lock(mutex_);
    return error_;
}

void PngPool::work()
{
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mutex_);
            queued_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
            if (stop_)
                return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
            // Counted under the same lock as the pop, so finish never sees an empty queue and
            // busy_ at 0 while this job is in hand.
            ++busy_;
        }
        finished_.notify_all(); // room in the queue
        QString why;
        const bool written = write(job, why);
        {
            const std::lock_guard lock(mutex_);
            --busy_;
            // The first failure is the one reported; dropping the waiting jobs spares work on a
            // sequence that has already failed.
            if (!written && !failed_) {
                failed_ = true;
                error_ = why;
                jobs_.clear();
            }
        }
        finished_.notify_all();
    }
}

bool PngPool::write(const Job& job, QString& error) const
{
    const QImage picture = size_.isValid() && job.picture.size() != size_
                               ? job.picture.scaled(size_, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                               : job.picture;
    // Encoded in memory, then written through a descriptor of our own: a
    // failing write (a full disk) then gives the system's reason, where the
    // image writer would only say that writing failed.
    QByteArray png;
    QBuffer buffer(&png);
    if (!buffer.open(QIODevice::WriteOnly) || !picture.save(&buffer, "PNG")) {
        error = QStringLiteral("cannot encode %1 as PNG").arg(job.shownName);
        return false;
    }
    const int fd =
        ::open(QFile::encodeName(job.path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    QString why;
    bool written = fd >= 0 && WriteAll(fd, png.constData(), static_cast<std::size_t>(png.size()), why);
    if (fd < 0)
        why = QString::fromLocal8Bit(std::strerror(errno));
    // close runs even after a failed write, but its error counts only when the write worked, so
    // the first reason is kept.
    if (fd >= 0 && ::close(fd) != 0 && written) {
        written = false;
        why = QString::fromLocal8Bit(std::strerror(errno));
    }
    if (!written)
        error = QStringLiteral("cannot write %1: %2").arg(job.shownName, why);
    return written;
}
