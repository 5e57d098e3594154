// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// What every fuzz target sets up once: an application object, so that Qt's
// image readers and text conversions behave as in the player and the tool.
#include <QCoreApplication>

namespace fuzzentry {

inline void InitApplication()
{
    static int argc = 1;
    static char name[] = "selfplay-fuzz";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
}

} // namespace fuzzentry
