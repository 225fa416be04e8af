#pragma once

#include <QString>
#include <QUrl>

#include <memory>

class QMainWindow;
class QObject;
class QWidget;

namespace vexora {
class CtlWindow;
class SessionHub;
class Signaling;
}  // namespace vexora

namespace vexora::test {

class TestServerFixture;

// The two programs' real main windows as the session suites, the session peer
// and the session benchmarks run them: the controller window signed in as an
// operator whose controller identity is the test's id, the agent window
// enrolled under the test's id and in standby. Neither is shown: the session
// windows they open are what the tests look at.
class ProgramWindows {
public:
    // Ends a window's session before the window goes, as closing the program
    // does: the session window has no parent and would otherwise outlive the
    // signalling client it uses.
    struct Closer {
        void operator()(QMainWindow* window) const;
    };

    static QString operatorPassword(const QString& ctrlId);
    static QString deviceToken(const QString& deviceId);

    // The server learns an operator account named `ctrlId` with that controller
    // identity and signalling at `signalUrl`, or an enrolled device `deviceId`
    // with deviceToken(deviceId).
    static bool seedOperator(TestServerFixture& server, const QString& ctrlId,
                             const QUrl& signalUrl);
    static bool seedDevice(TestServerFixture& server, const QString& deviceId);

    // The account and its password typed into the login page, then its login
    // button: the window signs in through the REST API.
    static void logIn(CtlWindow* window, const QString& ctrlId);
    // Where no REST API is reachable: the window takes the same account's
    // login reply, signalling at `signalUrl`.
    static void logInWithoutServer(CtlWindow* window, const QString& ctrlId, const QUrl& signalUrl);

    // The settings that enrolment leaves for `deviceId`, with the tray hidden so
    // that starting the window shows nothing. Before the window starts.
    static void enrol(const QString& deviceId, const QUrl& signalUrl, const QString& fixedPassword,
                      bool allowControl);

    static SessionHub* hub(const QObject* window);
    static Signaling* signaling(const QObject* window);

    // Answers the window's own message boxes (a refused call's warning, a
    // question) at once with their escape button, so no dialog blocks the
    // test's event loop; what they said goes to the process log.
    static void dismissMessageBoxes(QWidget* window);
};

template <class W>
using ProgramWindow = std::unique_ptr<W, ProgramWindows::Closer>;

// The hub and signalling client of a window held by pointer or unique_ptr.
template <class P>
SessionHub* hubOf(const P& window) {
    return ProgramWindows::hub(&*window);
}
template <class P>
Signaling* signalingOf(const P& window) {
    return ProgramWindows::signaling(&*window);
}

}  // namespace vexora::test
