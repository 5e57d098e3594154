// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/GuiMessageBox.h"

#include <QApplication>
#include <QGridLayout>
#include <QLibraryInfo>
#include <QMessageBox>
#include <QSpacerItem>
#include <QTranslator>

namespace {
QStringList* installedRecorder = nullptr;
QString applicationTitle;
} // namespace

void GuiMessageBox::showMessage(const QString& text)
{
    if (shown_.contains(text))
        return;
    shown_.insert(text);
    if (installedRecorder) {
        installedRecorder->append(text);
        return;
    }
    const std::unique_ptr<QMessageBox> box = MakeMessageBox(text);
    box->exec();
}

std::unique_ptr<QMessageBox> MakeMessageBox(const QString& text)
{
    auto box = std::make_unique<QMessageBox>(QMessageBox::NoIcon, ApplicationTitle(), text, QMessageBox::Ok,
                                             QApplication::activeWindow());
    // A box sized to a short text gets its title cut by the window manager:
    // it is made wide enough for the title, the window's icon and its buttons
    // (QMessageBox keeps no minimum width of its own, its layout does).
    constexpr int kTitleBarExtras = 120;
    const int titleWidth = box->fontMetrics().horizontalAdvance(box->windowTitle()) + kTitleBarExtras;
    if (auto* grid = qobject_cast<QGridLayout*>(box->layout()))
        grid->addItem(new QSpacerItem(titleWidth, 0, QSizePolicy::Minimum, QSizePolicy::Minimum), grid->rowCount(), 0,
                      1, grid->columnCount());
    return box;
}

bool InstallQtTranslations()
{
    // Parented to the application, so it lives exactly as long.
    auto* translator = new QTranslator(QCoreApplication::instance());
    if (!translator->load(QStringLiteral("qtbase_zh_CN"), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        delete translator;
        return false;
    }
    return QCoreApplication::installTranslator(translator);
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
