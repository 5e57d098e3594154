// SPDX-License-Identifier: GPL-3.0-or-later
#include "export/OutputFiles.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The permissions a newly created file gets here (0666, or 0777 for a
// program, less the umask); the temporary names are private (0600) while
// they are written.
mode_t NewFileMode(bool executable = false)
{
    // The umask can only be read by setting it, so it is set to 0 and put straight back. With a
    // umask of 022 the result is 0644, or 0755 for a program.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return (executable ? 0777 : 0666) & ~mask;
}

// rename replaces an existing file at the new name in one step, so a reader finds the old file or
// the new one, never half of one. Both names must be on one file system, which holds because the
// temporaries are made inside the target's folder.
bool RenameInto(const QString& from, const QString& to, QString& error)
{
    if (std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0) {
        error =
            QStringLiteral("cannot rename %1 to %2: %3").arg(from, to, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    return true;
}

} // namespace

// write may take fewer bytes than asked, so the loop goes on from where it stopped: of 10 bytes
// with 4 taken, the next call offers the other 6. With n at 0 nothing is written and the result is
// true.
bool WriteAll(int fd, const void* data, std::size_t n, QString& error)
{
    const auto* bytes = static_cast<const char*>(data);
    while (n > 0) {
        const ssize_t written = ::write(fd, bytes, n);
        // A signal that arrives before a byte was written is no failure; the same bytes are
        // offered again.
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            // A result of 0 sets no errno, so it is reported as a full disk; trying again could
            // loop without end.
            error = QString::fromLocal8Bit(std::strerror(written < 0 ? errno : ENOSPC));
            return false;
        }
        bytes += written;
        n -= static_cast<std::size_t>(written);
    }
    return true;
}

QString CheckOutput(const QString& output, const QStringList& inputs, bool overwrite)
{
    struct stat target {};
    if (::stat(QFile::encodeName(output).constData(), &target) != 0)
        return {}; // nothing there yet (a folder that cannot be written in is found when writing)
    // The inputs are compared before the overwrite test, so an output that is an input is refused
    // even with overwrite set. stat follows symbolic links, so a link to an input is caught as
    // well.
    for (const QString& input : inputs) {
        struct stat source {};
        if (::stat(QFile::encodeName(input).constData(), &source) == 0 && source.st_dev == target.st_dev &&
            source.st_ino == target.st_ino)
            return input == output
                       ? QStringLiteral("the output %1 is the input itself; give another name").arg(output)
                       : QStringLiteral("the output %1 is the input %2 under another name; give another name")
                             .arg(output, input);
    }
    if (S_ISDIR(target.st_mode))
        return QStringLiteral("the output %1 is a folder").arg(output);
    if (!overwrite)
        return QStringLiteral("%1 exists; give -y (--overwrite) to replace it").arg(output);
    return {};
}

// After a successful commit both members are already reset and nothing happens here; on an earlier
// exit this closes the descriptor and deletes the temporary file.
PendingFile::~PendingFile()
{
    if (fd_ >= 0)
        ::close(fd_);
    if (!temp_.isEmpty())
        QFile::remove(temp_);
}

int PendingFile::openForWriting(QString& error)
{
    // create normally leaves a descriptor here, and this hands it out; the name is opened only
    // when there is none. The caller must not close it, since commit or the destructor does.
    if (fd_ < 0)
        fd_ = ::open(QFile::encodeName(temp_).constData(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
    if (fd_ < 0)
        error = QStringLiteral("cannot write %1: %2").arg(final_, QString::fromLocal8Bit(std::strerror(errno)));
    return fd_;
}

bool PendingFile::create(const QString& finalPath, QString& error)
{
    final_ = finalPath;
    const QFileInfo info(finalPath);
    if (info.isDir()) {
        error = QStringLiteral("%1 is a folder").arg(finalPath);
        return false;
    }
    QTemporaryFile file(info.absolutePath() + QStringLiteral("/.") + info.fileName() + QStringLiteral(".XXXXXX"));
    // The file has to outlive this local object, so removing it becomes the task of the
    // destructor, through temp_.
    file.setAutoRemove(false);
    if (!file.open()) {
        error = QStringLiteral("cannot write in %1: %2").arg(info.absolutePath(), file.errorString());
        return false;
    }
    temp_ = file.fileName();
    // The descriptor of the file just made (O_EXCL, 0600): writing through
    // it never looks the name up again.
    fd_ = ::fcntl(file.handle(), F_DUPFD_CLOEXEC, 0);
    return true;
}

bool PendingFile::commit(QString& error, bool executable)
{
    if (fd_ >= 0) {
        const int closed = ::close(fd_);
        // Reset before the result is checked, so that the destructor does not close the same
        // number again after a failed close.
        fd_ = -1;
        if (closed != 0) {
            error = QStringLiteral("cannot write %1: %2").arg(final_, QString::fromLocal8Bit(std::strerror(errno)));
            return false;
        }
    }
    ::chmod(QFile::encodeName(temp_).constData(), NewFileMode(executable));
    if (!RenameInto(temp_, final_, error))
        return false;
    temp_.clear();
    return true;
}

// Text is collected in before until the number is met, and in after from then on. For
// "a%%b%06d.png" that gives before "a%b", width 6 and after ".png".
std::optional<PngPattern> PngPattern::parse(const QString& pattern, QString& error)
{
    const QFileInfo info(pattern);
    const QString name = info.fileName();
    if (info.path().contains(QLatin1Char('%'))) {
        error = QStringLiteral("the frame number goes in the file name, not in the folder: %1").arg(pattern);
        return std::nullopt;
    }
    if (!name.endsWith(QLatin1String(".png"), Qt::CaseInsensitive)) {
        error = QStringLiteral("a PNG pattern ends in .png: %1").arg(pattern);
        return std::nullopt;
    }
    PngPattern p;
    p.folder = info.path();
    bool seen = false;
    QString* text = &p.before;
    for (qsizetype i = 0; i < name.size(); ++i) {
        if (name[i] != QLatin1Char('%')) {
            text->append(name[i]);
            continue;
        }
        if (i + 1 < name.size() && name[i + 1] == QLatin1Char('%')) {
            text->append(QLatin1Char('%'));
            ++i;
            continue;
        }
        // %d or %0Nd with N from 1 to 9.
        qsizetype j = i + 1;
        int width = 0;
        // The bound j + 2 guarantees a character after the width digit. "%0d" and "%6d" do not
        // match here and are refused below, because no d stands right after the percent sign.
        if (j + 2 < name.size() && name[j] == QLatin1Char('0') && name[j + 1] >= QLatin1Char('1') &&
            name[j + 1] <= QLatin1Char('9')) {
            width = name[j + 1].unicode() - '0';
            j += 2;
        }
        if (seen || j >= name.size() || name[j] != QLatin1Char('d')) {
            // Concatenated: the text's own percent signs are no place markers.
            error = QStringLiteral("a PNG pattern has one frame number, %d or %0Nd (N 1 to 9), and %% for a "
                                   "percent sign: ") +
                    pattern;
            return std::nullopt;
        }
        seen = true;
        p.width = width;
        text = &p.after;
        i = j;
    }
    if (!seen) {
        error = QStringLiteral("a PNG pattern needs a frame number such as %06d: ") + pattern;
        return std::nullopt;
    }
    return p;
}

// before and after are joined on rather than put through arg, so a "%1" in them stays as it is.
// With width 6, 42 becomes 000042; a number longer than the width is kept whole.
QString PngPattern::fileName(int64_t n) const
{
    return before + QStringLiteral("%1").arg(n, width, 10, QLatin1Char('0')) + after;
}

PendingSequence::~PendingSequence()
{
    if (!temp_.isEmpty())
        QDir(temp_).removeRecursively();
    // rmdir removes only an empty folder, so the hidden one inside has to go first.
    if (madeFolder_ && !committed_)
        QDir().rmdir(pattern_.folder);
}

bool PendingSequence::create(const PngPattern& pattern, QString& error)
{
    pattern_ = pattern;
    const QFileInfo folder(pattern.folder);
    if (folder.exists() && !folder.isDir()) {
        error = QStringLiteral("%1 is not a folder").arg(pattern.folder);
        return false;
    }
    if (!folder.exists()) {
        std::error_code why;
        std::filesystem::create_directories(QFile::encodeName(pattern.folder).toStdString(), why);
        if (why) {
            error = QStringLiteral("cannot make the folder %1: %2")
                        .arg(pattern.folder, QString::fromLocal8Bit(why.message()));
            return false;
        }
        madeFolder_ = true;
    }
    QTemporaryDir dir(QDir(pattern.folder).absoluteFilePath(QStringLiteral(".selfplay-export-XXXXXX")));
    if (!dir.isValid()) {
        error = QStringLiteral("cannot write in %1: %2").arg(pattern.folder, dir.errorString());
        return false;
    }
    dir.setAutoRemove(false);
    temp_ = dir.path();
    return true;
}

// Each call also records the name for commit, so ask once per image and have the file written
// there before commit, or its rename fails.
QString PendingSequence::tempPath(int64_t n)
{
    const QString name = pattern_.fileName(n);
    names_.append(name);
    return temp_ + QLatin1Char('/') + name;
}

bool PendingSequence::commit(QString& error)
{
    const QDir folder(pattern_.folder);
    const mode_t mode = NewFileMode();
    for (const QString& name : names_) {
        const QString from = temp_ + QLatin1Char('/') + name;
        ::chmod(QFile::encodeName(from).constData(), mode);
        if (!RenameInto(from, folder.filePath(name), error))
            return false;
    }
    committed_ = true;
    return true;
}
