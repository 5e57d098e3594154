// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <QString>
#include <QStringList>
#include <cstddef>
#include <cstdint>
#include <optional>

// Outputs that appear under their names only when they are complete: written
// under hidden temporary names in the same folder, renamed at the end, and
// removed on every other path (also when an interrupted command unwinds).
// Every command that writes a file goes through these.

// Whether output may be written: it is none of the inputs (the same file by
// device and inode, whatever the names), no folder, and, unless overwrite is
// set, no file that exists already. Empty when it may; else why not.
QString CheckOutput(const QString& output, const QStringList& inputs, bool overwrite);

// Writes all n bytes to the file descriptor fd; false with the system's
// reason (such as "No space left on device") in error.
bool WriteAll(int fd, const void* data, std::size_t n, QString& error);

// A file written under a hidden temporary name beside its final name (see
// above), through a descriptor of its own so that a failing write reports
// the system's reason.
class PendingFile {
public:
    PendingFile() = default;
    ~PendingFile();
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    // Creates the temporary file beside finalPath. False with the reason.
    bool create(const QString& finalPath, QString& error);
    const QString& tempPath() const { return temp_; }
    // Opens the temporary file for writing (the descriptor is closed by
    // commit or the destructor); -1 with the reason in error.
    int openForWriting(QString& error);
    // Gives the file the permissions a new file (or, executable, a new
    // program) gets and renames it into place.
    bool commit(QString& error, bool executable = false);

private:
    QString final_;
    QString temp_;
    int fd_ = -1;
};

// A PNG pattern: one decimal conversion (%d or %0Nd) in the file name, %% for
// a percent sign, ending in ".png".
struct PngPattern {
    QString folder; // "." when the pattern names none
    QString before; // file name text before the number
    int width = 0;  // zero-padded width, 0 for none
    QString after;  // file name text after it, ending in ".png"

    static std::optional<PngPattern> parse(const QString& pattern, QString& error);
    QString fileName(int64_t n) const;
};

// The images of a PNG sequence, gathered in a hidden folder inside the
// pattern's folder (made when missing) and moved into place at the end.
class PendingSequence {
public:
    PendingSequence() = default;
    ~PendingSequence();
    PendingSequence(const PendingSequence&) = delete;
    PendingSequence& operator=(const PendingSequence&) = delete;

    bool create(const PngPattern& pattern, QString& error);
    // Where image n is written for now.
    QString tempPath(int64_t n);
    bool commit(QString& error);

private:
    PngPattern pattern_;
    QString temp_;
    QStringList names_;
    bool madeFolder_ = false;
    bool committed_ = false;
};
