// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/ProgramIcon.h"

#include <QDir>
#include <QDirIterator>

QIcon ProgramIcon()
{
    static const QIcon icon = [] {
        QIcon sizes;
        // One file per size, as the desktop's icon theme lays them out.
        QDirIterator files(QStringLiteral(":/icons/hicolor"), {QStringLiteral("selfplay.png")}, QDir::Files,
                           QDirIterator::Subdirectories);
        while (files.hasNext())
            sizes.addFile(files.next());
        return sizes;
    }();
    return icon;
}
