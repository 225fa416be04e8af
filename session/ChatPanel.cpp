/*
 * Builds the chat dialog's log and input row and turns each appended message into one timestamped
 * HTML line. Both the send button and Return emit sendRequested; the panel itself sends nothing.
 * Names and texts pass through texts_ before they reach the HTML, and a clicked link in the log is
 * handed to texts_.copyWhole.
 */
#include "session/ChatPanel.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QTextBrowser>
#include <QTime>
#include <QVBoxLayout>

namespace vexora {

ChatPanel::ChatPanel(const QString& peerId, QWidget* parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("聊天 — ") + peerId);
    resize(420, 480);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 8, 8, 8);
    layout->setSpacing(6);
    chatLog_ = new QTextBrowser(this);
    // Links are not followed, so a click on one only emits anchorClicked.
    chatLog_->setOpenLinks(false);
    connect(chatLog_, &QTextBrowser::anchorClicked, this,
            [this](const QUrl& link) { texts_.copyWhole(link); });
    layout->addWidget(chatLog_, 1);
    auto* row = new QHBoxLayout;
    chatInput_ = new QLineEdit(this);
    chatInput_->setPlaceholderText(QStringLiteral("输入消息，回车发送…"));
    auto* send = new QPushButton(QStringLiteral("发送"), this);
    row->addWidget(chatInput_, 1);
    row->addWidget(send);
    layout->addLayout(row);
    connect(send, &QPushButton::clicked, this, &ChatPanel::sendRequested);
    connect(chatInput_, &QLineEdit::returnPressed, this, &ChatPanel::sendRequested);
}

QString ChatPanel::lineHtml(const QString& time, const QString& who, const QString& text) {
    // Lines from localName() are blue; all others are green.
    const QString colour =
        who == localName() ? QStringLiteral("#1D4ED8") : QStringLiteral("#16A34A");
    return QStringLiteral("<span style='color:#94A3B8'>[%1]</span> <b style='color:%2'>%3</b>: %4")
        .arg(time, colour, texts_.html(who), texts_.html(text));
}

void ChatPanel::appendLine(const QString& who, const QString& text) {
    // The timestamp is the local time when the line is appended here.
    chatLog_->append(
        lineHtml(QTime::currentTime().toString(QStringLiteral("HH:mm:ss")), who, text));
}

}  // namespace vexora
