// SPDX-License-Identifier: GPL-3.0-or-later
#include "export/PngPool.h"

#include <QFile>
#include <QImageWriter>
#include <algorithm>

PngPool::PngPool(QSize size) : size_(size)
{
    const int workers = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    capacity_ = 2 * static_cast<std::size_t>(workers);
    for (int i = 0; i < workers; ++i)
        workers_.emplace_back(&PngPool::work, this);
}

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
            ++busy_;
        }
        finished_.notify_all(); // room in the queue
        QString why;
        const bool written = write(job, why);
        {
            const std::lock_guard lock(mutex_);
            --busy_;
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
    QFile file(job.path);
    if (!file.open(QIODevice::WriteOnly)) {
        error = QStringLiteral("cannot write %1: %2").arg(job.shownName, file.errorString());
        return false;
    }
    QImageWriter writer(&file, "png");
    const bool written = writer.write(picture) && file.flush();
    // The file's own error names the system's reason (a full disk, a size
    // limit); the image writer's would only say that writing failed.
    if (file.error() != QFileDevice::NoError) {
        error = QStringLiteral("cannot write %1: %2").arg(job.shownName, file.errorString());
        return false;
    }
    if (!written) {
        error = QStringLiteral("cannot write %1: %2").arg(job.shownName, writer.errorString());
        return false;
    }
    return true;
}
