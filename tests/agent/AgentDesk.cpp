/*
 * Provides the agent suites' shared helpers: the test server's seed JSON with two install codes
 * (the second with an empty fixed password) and one grant, real X clicks routed through
 * DesktopFixture, clipboard access through xclip, the "call" message body a scripted controller
 * sends, and whole-file reads.
 */
#include "tests/agent/AgentDesk.h"

#include "tests/support/DesktopFixture.h"

#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <QTest>
#include <QWidget>

namespace vexora::test {

QJsonObject AgentDesk::seed() {
    const QJsonObject codes{
        {QString::fromLatin1(kCode),
         QJsonObject{{"cafe", "一号店"}, {"fixed_password", kPassword}, {"device_id", kDeviceId}}},
        {QString::fromLatin1(kEmptyPwCode),
         QJsonObject{{"cafe", "二号店"}, {"fixed_password", ""}, {"device_id", kEmptyPwDeviceId}}}};
    return QJsonObject{{"install_codes", codes}, {"grants", QJsonArray{kGrant}}};
}

namespace {

bool clickAt(QWidget* w, const QPoint& local) {
    // A window that cannot be activated gets no click, and the caller sees false.
    if (!DesktopFixture::activate(w))
        return false;
    return DesktopFixture::clickAt(w, local);
}

}  // namespace

bool AgentDesk::click(QWidget* w) {
    return clickAt(w, w->rect().center());
}

bool AgentDesk::clickCheck(QWidget* box) {
    // Eight pixels in from the left edge at mid height lands on the indicator.
    return clickAt(box, QPoint(8, box->height() / 2));
}

QString AgentDesk::clipboard() {
    return DesktopFixture::xclip({}, {"-o"});
}

// The text goes in as "$1" rather than into the script, so quotes in it stay literal; printf '%s'
// adds no newline.
bool AgentDesk::setClipboard(const QByteArray& input) {
    // xclip -i stays behind to serve the selection; it ends when another owner takes it.
    return QProcess::startDetached(
        "sh", {"-c", "printf '%s' \"$1\" | xclip -selection clipboard -i", "sh",
               QString::fromUtf8(input)});
}

QJsonObject AgentDesk::call(const QString& to, const QString& password, const QString& callId,
                            const QString& fromName) {
    return QJsonObject{{"to", to},
                       {"mode", "control"},
                       {"password", password},
                       {"from_name", fromName},
                       {"call_id", callId}};
}

QByteArray AgentDesk::readFile(const QString& path) {
    QFile f(path);
    // An unreadable file yields an empty array, the same result as an empty file.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace vexora::test
