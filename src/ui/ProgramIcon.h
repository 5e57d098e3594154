// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include <QIcon>

// The program's icon at every size the desktop installs (16 to 256 pixels),
// built into the program: the main window, the control window and the
// application show it.
QIcon ProgramIcon();
