/*
 * Schedules a one-time report on standard output for the first pass of the event loop: the
 * window's title, a hash of the application style sheet and the quit-on-last-window flag, then the
 * texts of Qt's standard buttons and headers. The texts come from widgets built only to be read,
 * so they are what the running program's Qt shows, translations included.
 */
#include "tests/app/WindowUpReport.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QDialogButtonBox>
#include <QFileSystemModel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <cstdio>

namespace vexora::test {

namespace {

// The message box, button box and model are locals, built only for their texts and destroyed on
// return.
QByteArray standardTexts() {
    QStringList texts;
    QMessageBox question(QMessageBox::Question, QStringLiteral("退出"), QStringLiteral("退出?"),
                         QMessageBox::Yes | QMessageBox::No);
    texts << question.button(QMessageBox::Yes)->text() << question.button(QMessageBox::No)->text();
    QDialogButtonBox box(QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::Close);
    for (const auto which :
         {QDialogButtonBox::Ok, QDialogButtonBox::Cancel, QDialogButtonBox::Close})
        texts << box.button(which)->text();
    QFileSystemModel files;
    // The model's first four column headers.
    for (int column = 0; column < 4; ++column)
        texts << files.headerData(column, Qt::Horizontal).toString();
    return "qt texts: " + texts.join(QLatin1Char('|')).toUtf8() + '\n';
}

}  // namespace

void reportWindowUp(const QWidget& window) {
    // The pointer goes null if the window is destroyed before the timer fires, and then nothing is
    // printed.
    QPointer<const QWidget> guard(&window);
    // A zero timeout runs once the event loop has started, after the entry's set-up and show.
    QTimer::singleShot(0, [guard] {
        if (!guard)
            return;
        const QString sheet = qApp->styleSheet();
        const QByteArray digest =
            sheet.isEmpty()
                ? QByteArrayLiteral("none")
                : QCryptographicHash::hash(sheet.toUtf8(), QCryptographicHash::Sha1).toHex();
        const QByteArray line =
            "window up: " + guard->windowTitle().toUtf8() + " styleSheet=" + digest +
            " quitOnLastWindowClosed=" + (QApplication::quitOnLastWindowClosed() ? "1" : "0") +
            '\n';
        const QByteArray texts = standardTexts();
        // Writing to stdout and flushing there lets a test reading the pipe see both lines at once
        // instead of waiting for a buffer to fill.
        std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stdout);
        std::fwrite(texts.constData(), 1, static_cast<size_t>(texts.size()), stdout);
        std::fflush(stdout);
    });
}

}  // namespace vexora::test
