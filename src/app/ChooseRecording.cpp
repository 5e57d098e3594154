// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/ChooseRecording.h"

#include "app/Termination.h"
#include "container/Section.h"
#include "container/Stream.h"
#include "platform/GuiMessageBox.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHeaderView>
#include <QScreen>
#include <QTreeView>

namespace {

// Wide enough for the name, size, type and date columns of the detail view.
QSize DialogSize()
{
    QSize wanted(820, 520);
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        wanted = wanted.boundedTo(screen->availableGeometry().size());
    return wanted;
}

// The file the user picks; empty when the dialog was cancelled.
QString AskForRecording()
{
    QFileDialog dialog(nullptr, QStringLiteral("打开录像"), QString(),
                       QStringLiteral("录像 (*.selfplay *.exe *.rec *.*);;所有文件 (*)"));
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setViewMode(QFileDialog::Detail);
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.resize(DialogSize());
    // The name takes what the size, type and date leave.
    if (auto* list = dialog.findChild<QTreeView*>()) {
        QHeaderView* header = list->header();
        header->setStretchLastSection(false);
        header->setSectionResizeMode(QHeaderView::ResizeToContents);
        header->setSectionResizeMode(0, QHeaderView::Stretch);
    }
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return {};
    return dialog.selectedFiles().constFirst();
}

// A first argument that is not the range text names a file the user wants
// played, even when it is not there.
bool NamesAFile(const QString& argument)
{
    const QString text = argument.trimmed().toLower();
    return !text.isEmpty() && !text.startsWith(QLatin1String("playfromto("));
}

} // namespace

QString WhyNoRecording(const QString& path)
{
    const QFileInfo info(path);
    if (!info.exists())
        return QStringLiteral("“%1”不存在。").arg(path);
    const QString noRecording = QStringLiteral("“%1”不是录像文件。").arg(path);
    if (!info.isFile())
        return noRecording;
    std::string why;
    auto file = FileStream::open(path.toStdString(), &why);
    if (!file)
        return QStringLiteral("无法读取“%1”：%2。").arg(path, QString::fromLocal8Bit(why.c_str()));
    if (LooksLikeRecording(*file))
        return {};
    // A recording whose recorder never finished it is said to be one.
    ContainerLayout layout;
    NullMessageSink quiet;
    ReadContainer(*file, layout, quiet);
    RecordingMessageSink cut;
    ReportTruncatedFile(*file, layout, cut);
    return cut.faults.empty()
               ? noRecording
               : QStringLiteral("“%1”不完整：它被截断了，录制没有正常结束。“selfplay-tool repair”可以修复它。")
                     .arg(path);
}

QString ChooseRecording(const QString& rejected)
{
    if (!rejected.isEmpty())
        ShowMessage(WhyNoRecording(rejected));
    while (!TerminationRequested()) {
        const QString chosen = AskForRecording();
        if (chosen.isEmpty())
            return {};
        const QString why = WhyNoRecording(chosen);
        if (why.isEmpty())
            return chosen;
        ShowMessage(why);
    }
    return {};
}

QString StartingRecording(const QString& program, const QStringList& arguments, int* rangeFrom)
{
    *rangeFrom = 1;
    if (arguments.size() > 1 && QFileInfo(arguments[1]).isFile()) {
        *rangeFrom = 2;
        return IsRecording(arguments[1]) ? arguments[1] : ChooseRecording(arguments[1]);
    }
    if (IsRecording(program))
        return program;
    // A bare player (nothing appended); a name given to it that is no file
    // is said before the dialog opens.
    const bool named = arguments.size() > 1 && NamesAFile(arguments[1]);
    return ChooseRecording(named ? arguments[1] : QString());
}
