// SPDX-License-Identifier: GPL-3.0-or-later
#include "RecorderLeftovers.h"

#include "container/Section.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The recorder's rate when it says none.
constexpr int kDefaultSampleRate = 22050;
// A map has a line a section (at most 50): anything longer is no map of ours.
constexpr qint64 kLongestMap = 64 * 1024;

// The whole file name is kept, extension included: "/rec/lesson.selfplay" with "sound" gives
// "/rec/.lesson.selfplay.sound".
QString Beside(const QString& recording, const char* what)
{
    const QFileInfo info(recording);
    return info.dir().filePath(QStringLiteral(".") + info.fileName() + QLatin1Char('.') + QLatin1String(what));
}

// A regular file opened for reading without following a symbolic link (a
// link planted under the recorder's name must not make us read another file).
int OpenRegular(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    struct stat st {};
    // The descriptor is checked, not the path, so the file tested is the very one opened. A
    // directory also opens read-only, hence the test for a regular file.
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// lstat looks at the name itself, so a dangling link counts as present, just as remove() would
// unlink the link and not its target.
bool Exists(const QString& path)
{
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

} // namespace

// Without a readable sound file the map is not looked at either: notes_ stays empty and
// nextTrack() gives nullopt for every section.
RecorderLeftovers::RecorderLeftovers(const QString& recording)
    : sound_(Beside(recording, "sound")),
      soundMap_(Beside(recording, "soundmap")),
      reserve_(Beside(recording, "reserve")),
      assembling_(Beside(recording, "assembling"))
{
    const int fd = OpenRegular(sound_);
    if (fd < 0)
        return;
    // Once fdopen succeeds the stream owns the descriptor, and the destructor's fclose closes
    // both; until then it must be closed by hand.
    raw_ = ::fdopen(fd, "rb");
    if (!raw_) {
        ::close(fd);
        return;
    }
    struct stat st {};
    // Two bytes a sample, an odd last byte left out: 44101 bytes count as 22050 samples. This must
    // come before readSoundMap(), whose notes quote the count.
    rawSamples_ = ::fstat(fd, &st) == 0 ? st.st_size / 2 : 0;
    readSoundMap();
}

RecorderLeftovers::~RecorderLeftovers()
{
    if (raw_)
        std::fclose(raw_);
}

bool RecorderLeftovers::any() const
{
    return Exists(sound_) || Exists(soundMap_) || Exists(reserve_) || Exists(assembling_);
}

void RecorderLeftovers::readSoundMap()
{
    const int fd = OpenRegular(soundMap_);
    QFile map;
    if (fd < 0 || !map.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        if (fd >= 0)
            ::close(fd);
        notes_ << QStringLiteral("the raw sound %1 (%2 s) has no sound map beside it: it is taken as the sound of the "
                                 "sections one after the other from its start, at %3 Hz")
                      .arg(sound_)
                      .arg(rawSamples_ / kDefaultSampleRate)
                      .arg(kDefaultSampleRate);
        return;
    }
    // Set even if no line below proves usable: a section the map does not name then gets no track,
    // rather than one at a guessed place.
    mapped_ = true;
    const QList<QByteArray> lines = map.read(kLongestMap).split('\n');
    for (const QByteArray& line : lines) {
        const QList<QByteArray> words = line.simplified().split(' ');
        if (words.size() != 4 || words[0] != "section")
            continue;
        bool ok[3] = {};
        const int section = words[1].toInt(&ok[0]);
        const qlonglong first = words[2].toLongLong(&ok[1]);
        const int rate = words[3].toInt(&ok[2]);
        // Sections in order, each starting at or after the one before.
        if (!ok[0] || !ok[1] || !ok[2] || section < 0 || section >= kMaxSections || first < 0 || rate < 1000 ||
            rate > 384000 ||
            (!starts_.empty() && (section <= starts_.back().section || first < starts_.back().firstSample)))
            continue;
        // Section numbers rise strictly and starts never fall, so nextTrack() can take the
        // following entry's start as a section's end. After "section 1 44100 22050", a line for
        // section 1 again, or one starting at 40000, is skipped.
        starts_.push_back({section, first, rate});
    }
    notes_ << QStringLiteral("the raw sound %1 (%2 samples) with its sound map %3 (%4)")
                  .arg(sound_)
                  .arg(rawSamples_)
                  .arg(soundMap_)
                  .arg(starts_.size() == 1 ? QStringLiteral("1 section")
                                           : QStringLiteral("%1 sections").arg(starts_.size()));
}

std::optional<RawSoundTrack> RecorderLeftovers::nextTrack(int section, int32_t frames, int32_t frameInterval)
{
    // A section claiming more than a day is no recording of ours: no track
    // of that length is laid for it.
    if (!raw_ || frames <= 0 || frameInterval <= 0 || int64_t{frameInterval} * frames > kLongestSectionMs)
        return std::nullopt;
    int64_t first = 0;
    int64_t end = rawSamples_;
    int rate = kDefaultSampleRate;
    if (mapped_) {
        const auto at =
            std::find_if(starts_.begin(), starts_.end(), [&](const SectionStart& s) { return s.section == section; });
        if (at == starts_.end())
            return std::nullopt;
        first = at->firstSample;
        rate = at->sampleRate;
        // The file may end before the next section's start, so the smaller of the two bounds the
        // track.
        if (at + 1 != starts_.end())
            end = std::min(end, (at + 1)->firstSample);
    } else {
        first = unmappedNext_;
    }
    // Dividing last keeps the precision: 50 frames of 100 ms at 22050 Hz make 5000 * 22050 / 1000
    // = 110250 samples.
    const int64_t samples = int64_t{frameInterval} * frames * rate / 1000;
    // Moved on before the check below and whether or not the caller uses the track. A caller whose
    // section has its own sound must still call this, or later unmapped sections would start too
    // early.
    unmappedNext_ = first + samples;
    if (first >= rawSamples_)
        return std::nullopt;
    return RawSoundTrack(raw_, first, end - first, rate, samples);
}

void RecorderLeftovers::remove()
{
    // Names that do not exist just make unlink fail, which is ignored. An open raw_ stays readable
    // until it is closed.
    for (const QString& path : {sound_, soundMap_, reserve_, assembling_})
        ::unlink(QFile::encodeName(path).constData());
}
