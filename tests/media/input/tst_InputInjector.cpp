/*
 * Checks which backend InputInjector::create() returns here and what it prints on standard error
 * while choosing. Each test first probes uinput with a throwaway injector and skips when that
 * answer rules the case out. DISPLAY is either unset or pointed at a private Xvfb to steer the
 * fallback, and standard error is captured around create() alone.
 */
#include "media/input/InputInjector.h"
#include "media/input/UinputInjector.h"
#include "media/input/XTestInjector.h"
#include "tests/support/StderrCapture.h"
#include "tests/support/TestMain.h"
#include "tests/support/XvfbFixture.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QTest>

#include <cstdio>
#include <memory>

#include <fcntl.h>
#include <unistd.h>

using namespace vexora;
using vexora::test::StderrCapture;
using vexora::test::XvfbFixture;

namespace {

// Whether the kernel's uinput device can be set up here, and the text when it cannot.
bool uinputUsable(std::string* text) {
    // init() tries the real device, and the text it leaves behind is what the factory must quote
    // in its fallback line.
    UinputInjector probe;
    const bool ok = probe.init();
    *text = probe.takeDiagnostics();
    return ok;
}

}  // namespace

// The injector chain as this machine offers it: uinput when its device can be set up,
// else XTest on the X display with one line on standard error, else nothing.
class InputInjectorTest : public QObject {
    Q_OBJECT

private slots:
    void picksXTestWithItsLine() {
        std::string uinputText;
        if (uinputUsable(&uinputText))
            QSKIP("this machine has a usable /dev/uinput, so the chain ends there");
        XvfbFixture xvfb;
        QVERIFY2(xvfb.start(), qPrintable(xvfb.error()));

        StderrCapture capture;
        std::unique_ptr<InputInjector> injector = InputInjector::create();
        const QString printed = QString::fromUtf8(capture.finish());

        QVERIFY(injector);
        QVERIFY(dynamic_cast<XTestInjector*>(injector.get()));
        // The uinput failure text is quoted verbatim inside the parentheses, followed by the XTest
        // self-test result.
        const QString prefix = QStringLiteral("[vexora][input] uinput unavailable (") +
                               QString::fromStdString(uinputText) +
                               QStringLiteral("), using XTest: ");
        QVERIFY2(printed.startsWith(prefix), qPrintable(printed));
        const QRegularExpression selfTest(QStringLiteral(
            "^XTest \\d+\\.\\d+ ext=\\d+ err=\\d+; motion \\(\\d+,\\d+\\)->\\(\\d+,\\d+\\) got "
            "\\(\\d+,\\d+\\) ✓motion\\n$"));
        // The pattern is anchored at both ends and closed by one newline, so exactly one line may
        // be printed.
        QVERIFY2(selfTest.match(printed.mid(prefix.size())).hasMatch(), qPrintable(printed));
        // The factory has taken the text for its line.
        QCOMPARE(injector->takeDiagnostics(), std::string());
        injector.reset();
    }

    void nullAndSilentWithoutBackend_data() {
        QTest::addColumn<bool>("withServer");
        QTest::newRow("no display") << false;
        QTest::newRow("display without XTEST") << true;
    }

    void nullAndSilentWithoutBackend() {
        QFETCH(bool, withServer);
        std::string uinputText;
        if (uinputUsable(&uinputText))
            QSKIP("this machine has a usable /dev/uinput, so the chain ends there");
        XvfbFixture xvfb;
        const QByteArray savedDisplay = qgetenv("DISPLAY");
        if (withServer) {
            XvfbFixture::Options opts;
            // Passing -extension XTEST starts the server with that extension disabled, so a
            // display exists but XTest cannot work.
            opts.extraArgs = QStringList{QStringLiteral("-extension"), QStringLiteral("XTEST")};
            QVERIFY2(xvfb.start(opts), qPrintable(xvfb.error()));
        } else {
            qunsetenv("DISPLAY");
        }

        StderrCapture capture;
        std::unique_ptr<InputInjector> injector = InputInjector::create();
        const QByteArray printed = capture.finish();
        // DISPLAY is restored before the checks, because a failing QVERIFY returns from the
        // function and would leave it unset for later tests.
        if (!withServer)
            qputenv("DISPLAY", savedDisplay);

        QVERIFY(!injector);
        QCOMPARE(printed, QByteArray());
    }

    void picksUinputWhenUsable() {
        // Only existence is checked, so a node that exists but cannot be set up makes this test
        // fail rather than skip.
        if (!QFileInfo::exists(QStringLiteral("/dev/uinput")))
            QSKIP("/dev/uinput does not exist here (uinput kernel module absent)");
        StderrCapture capture;
        std::unique_ptr<InputInjector> injector = InputInjector::create();
        const QByteArray printed = capture.finish();
        QVERIFY(injector);
        QVERIFY(dynamic_cast<UinputInjector*>(injector.get()));
        // Unlike the XTest fallback, choosing uinput prints nothing and leaves its success text on
        // the injector.
        QCOMPARE(injector->takeDiagnostics(),
                 std::string("uinput virtual device created at /dev/uinput ✓"));
        QCOMPARE(printed, QByteArray());
    }
};

VEXORA_TEST_MAIN(InputInjectorTest)
#include "tst_InputInjector.moc"
