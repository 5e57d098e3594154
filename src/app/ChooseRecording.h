// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <QString>
#include <QStringList>

// Empty when path is a file that carries a recording (appended to a player
// or on its own); otherwise the player's message that says why it cannot be
// played: the file does not exist, cannot be read (with the system's
// reason), or holds no recording.
QString WhyNoRecording(const QString& path);

inline bool IsRecording(const QString& path)
{
    return WhyNoRecording(path).isEmpty();
}

// The start of a player that has no recording to play: says why when
// `rejected` names a file that cannot be played, then asks for one with the
// file dialog, again after each file that cannot be played either (saying
// why), until a recording is chosen or the dialog is cancelled. Returns the
// chosen recording; empty when the dialog was cancelled.
QString ChooseRecording(const QString& rejected);

// The recording a player started with these arguments (the program's name
// first) plays: the file the first argument names when it is a file, else
// the recording appended to `program`. When that cannot be played, says why
// (a named file that is missing or unreadable too) and asks with the file
// dialog as ChooseRecording does; empty when none was chosen. *rangeFrom is
// the first argument the range parser reads.
QString StartingRecording(const QString& program, const QStringList& arguments, int* rangeFrom);
