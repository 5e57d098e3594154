// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
#include "container/Messages.h"

#include <QString>
#include <QStringList>
#include <memory>
#include <string>

class QMessageBox;

// The player's message box: modal, with the fixed text, titled with the
// application title. While a recorder is installed (tests), messages are
// appended to it instead, so that no modal loop blocks the caller.
class GuiMessageBox : public MessageSink {
public:
    void showMessage(const QString& text);
    // The core's messages (UTF-8).
    void showMessage(const std::string& text) override { showMessage(QString::fromStdString(text)); }

    // nullptr shows message boxes again. User-interface thread only.
    static void installRecorder(QStringList* recorder);
    static QStringList* recorder();
};

// The box showMessage shows for text: the application title, one OK button,
// and wide enough for its title.
std::unique_ptr<QMessageBox> MakeMessageBox(const QString& text);

// Qt's own texts (standard buttons, the file dialog) in Chinese, like the
// program's; false when the translation is not installed.
bool InstallQtTranslations();

// ShowMessage as the forms call it.
void ShowMessage(const QString& text);

// The application title (the text the task bar shows), used as the message box title.
void SetApplicationTitle(const QString& title);
QString ApplicationTitle();
