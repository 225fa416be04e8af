#include "tests/app/WindowUpReport.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <cstdio>

namespace vexora::test {

void reportWindowUp(const QWidget& window) {
    QPointer<const QWidget> guard(&window);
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
        std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stdout);
        std::fflush(stdout);
    });
}

}  // namespace vexora::test
