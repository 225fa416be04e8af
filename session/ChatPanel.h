#pragma once

#include "widgets/OutsideText.h"

#include <QDialog>
#include <QString>
#include <QTextBrowser>

class QLineEdit;

namespace vexora {

// The chat dialog of a session window: the conversation (read-only, rich text
// built here with every name and text escaped and bounded, a cut text a click
// away on the clipboard) and an input line with a send button. It only shows;
// the window decides what is sent.
class ChatPanel : public QDialog {
    Q_OBJECT
public:
    ChatPanel(const QString& peerId, QWidget* parent);

    // One line "[HH:mm:ss] who: text"; "我" is the local user.
    void appendLine(const QString& who, const QString& text);

    QTextEdit* chatLog() const { return chatLog_; }
    QLineEdit* chatInput() const { return chatInput_; }

    static QString localName() { return QStringLiteral("我"); }

signals:
    // The send button or Return in the input line.
    void sendRequested();

private:
    QString lineHtml(const QString& time, const QString& who, const QString& text);

    QTextBrowser* chatLog_ = nullptr;
    QLineEdit* chatInput_ = nullptr;
    OutsideText texts_;
};

}  // namespace vexora
