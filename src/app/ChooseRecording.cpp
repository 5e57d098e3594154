// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/ChooseRecording.h"

#include "container/Section.h"
#include "container/Stream.h"
#include "platform/GuiMessageBox.h"

#include <QFileDialog>

namespace {

void SayNoRecording(const QString& path)
{
    ShowMessage(QStringLiteral("“%1”不是录像文件。").arg(path));
}

} // namespace

bool IsRecording(const QString& path)
{
    auto file = FileStream::open(path.toStdString());
    return file && LooksLikeRecording(*file);
}

QString ChooseRecording(const QString& rejected)
{
    if (!rejected.isEmpty())
        SayNoRecording(rejected);
    const QString chosen = QFileDialog::getOpenFileName(nullptr, QStringLiteral("打开录像"), QString(),
                                                        QStringLiteral("录像 (*.exe *.rec *.*)"));
    if (chosen.isEmpty() || IsRecording(chosen))
        return chosen;
    SayNoRecording(chosen);
    return {};
}
