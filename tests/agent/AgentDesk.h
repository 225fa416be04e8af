#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

class QWidget;

namespace vexora::test {

class TestServerFixture;

// What the agent suites share: the test server's seed (two deployment codes
// and a grant) and real X input and clipboard on the private desktop.
struct AgentDesk {
    static constexpr const char* kCode = "KTRM4096ZP";
    static constexpr const char* kDeviceId = "123456789";
    static constexpr const char* kPassword = "Pw-1234";
    static constexpr const char* kEmptyPwCode = "EMPTYPW001";
    static constexpr const char* kEmptyPwDeviceId = "987654321";
    static constexpr const char* kGrant = "grant-ok";

    static QJsonObject seed();
    // A left click in the middle of `w`, through the window manager and X.
    static bool click(QWidget* w);
    // A left click on a check box's indicator (its empty right part takes no clicks).
    static bool clickCheck(QWidget* box);
    // xclip on the test's display: reads the clipboard, or sets it to `input`.
    static QString clipboard();
    static bool setClipboard(const QByteArray& input);
    // A "call" from a scripted controller to the agent `to`.
    static QJsonObject call(const QString& to, const QString& password, const QString& callId,
                            const QString& fromName = QStringLiteral("值班"));
    static QByteArray readFile(const QString& path);
};

}  // namespace vexora::test
