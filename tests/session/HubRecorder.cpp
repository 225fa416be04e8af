/*
 * Records each signal of one session hub into public lists in arrival order, for tests to inspect
 * or poll. The recorder is a child of the hub and the connections use it as context, so recording
 * stops when the hub goes. clear empties all lists between steps, and the log helpers search the
 * lines list.
 */
#include "tests/session/HubRecorder.h"

#include "session/SessionHub.h"

#include <QTest>

namespace vexora::test {

HubRecorder::HubRecorder(SessionHub* hub) : QObject(hub) {
    connect(hub, &SessionHub::sessionStarted, this,
            [this](const QString& peer, const QString& name, const QString& mode) {
                // Each entry keeps the signal's three strings as a list.
                started.append({peer, name, mode});
            });
    connect(hub, &SessionHub::sessionEnded, this,
            [this](const QString& reason) { ended.append(reason); });
    connect(hub, &SessionHub::callRejected, this,
            [this](const QString& peer, const QString& reason) {
                rejected.append({peer, reason});
            });
    connect(hub, &SessionHub::inviteRequested, this,
            [this](const QString& peer) { invites.append(peer); });
    connect(hub, &SessionHub::serverMessage, this,
            [this](const QString& type, const QJsonObject& payload) {
                serverMessages.append({type, payload});
            });
    connect(hub, &SessionHub::logLine, this, [this](const QString& line) { lines.append(line); });
}

int HubRecorder::logCount(const QString& part) const {
    // Counts lines that contain part as a substring, so one line counts once however often part
    // appears in it.
    int n = 0;
    for (const QString& l : lines) {
        if (l.contains(part))
            ++n;
    }
    return n;
}

bool HubRecorder::waitLogged(const QString& part, int ms) const {
    return QTest::qWaitFor([&] { return logged(part); }, ms);
}

bool HubRecorder::waitPushLogged(const QString& from, const QString& text, int ms) const {
    // The second form uses the length of text in UTF-16 code units and a dash for an empty sender.
    const QString shown = QStringLiteral("💬 %1: %2").arg(from, text);
    const QString byLength = QStringLiteral("🚫 忽略非会话对端 %1 的 push_msg (%2 字)")
                                 .arg(from.isEmpty() ? QStringLiteral("-") : from)
                                 .arg(text.size());
    // Either form ends the wait.
    return QTest::qWaitFor([&] { return logged(shown) || logged(byLength); }, ms);
}

void HubRecorder::clear() {
    started.clear();
    ended.clear();
    rejected.clear();
    invites.clear();
    serverMessages.clear();
    lines.clear();
}

}  // namespace vexora::test
