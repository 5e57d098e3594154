#include "platform/GuiMessageBox.h"

#include <QApplication>
#include <QMessageBox>

namespace {
QStringList* installedRecorder = nullptr;
QString applicationTitle;
}

void GuiMessageBox::showMessage(const QString& text)
{
    if (installedRecorder) {
        installedRecorder->append(text);
        return;
    }
    QMessageBox box(QMessageBox::NoIcon, ApplicationTitle(), text, QMessageBox::Ok, QApplication::activeWindow());
    box.exec();
}

void GuiMessageBox::installRecorder(QStringList* recorder)
{
    installedRecorder = recorder;
}

QStringList* GuiMessageBox::recorder()
{
    return installedRecorder;
}

void ShowMessage(const QString& text)
{
    GuiMessageBox().showMessage(text);
}

void SetApplicationTitle(const QString& title)
{
    applicationTitle = title;
}

QString ApplicationTitle()
{
    return applicationTitle.isEmpty() ? QStringLiteral("selfplay") : applicationTitle;
}
