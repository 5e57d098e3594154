// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <QString>

// True when path is a file that carries a recording (appended to a player or
// on its own).
bool IsRecording(const QString& path);

// The start of a player that has no recording to play: says so when
// `rejected` names a file that is no recording, then asks for one with the
// file dialog. Returns the chosen recording; empty when the dialog was
// cancelled or the chosen file is no recording either (which is said too).
QString ChooseRecording(const QString& rejected);
