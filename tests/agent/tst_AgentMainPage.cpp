// The agent's main page as the program shows it: in the agent window's fixed
// width, under the program's style sheet, on the real X platform. The device id
// and the fixed password are drawn at 20 pt; both must show whole.
#include "agent/AgentMainPage.h"
#include "tests/support/DesktopFixture.h"
#include "tests/support/TestEnv.h"

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QVBoxLayout>

using namespace vexora;
using vexora::test::DesktopFixture;

namespace {

// The agent window's fixed size; its pages fill it edge to edge below the banner.
constexpr int kWindowWidth = 460;

// The line edit's text, from its first character to its end, lies inside the
// field: nothing scrolled out on the left. The cursor sits at the end, as after
// the window sets the text.
bool wholeTextShows(QLineEdit* edit, QString* why) {
    edit->setCursorPosition(int(edit->text().size()));
    const int end = edit->inputMethodQuery(Qt::ImCursorRectangle).toRect().center().x();
    const int start = end - edit->fontMetrics().horizontalAdvance(edit->displayText());
    *why = QStringLiteral("mask U+%5 text from %1 to %2, field %3 to %4")
               .arg(start)
               .arg(end)
               .arg(edit->contentsRect().left())
               .arg(edit->contentsRect().right())
               .arg(edit->displayText().isEmpty() ? 0 : int(edit->displayText().at(0).unicode()), 0, 16);
    return start >= edit->contentsRect().left() && end <= edit->contentsRect().right();
}

}  // namespace

class TestAgentMainPage : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void passwordShowsWhole_data();
    void passwordShowsWhole();
};

void TestAgentMainPage::initTestCase() {
    Q_INIT_RESOURCE(styles);
    QFile qss(QStringLiteral(":/styles.qss"));
    QVERIFY(qss.open(QIODevice::ReadOnly));
    qApp->setStyleSheet(QString::fromUtf8(qss.readAll()));
}

void TestAgentMainPage::passwordShowsWhole_data() {
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("masked");
    QTest::newRow("9 characters, masked") << "Pw-123456" << true;
    QTest::newRow("9 characters, shown") << "Pw-123456" << false;
    QTest::newRow("10 characters, masked") << "8hQ2xk7Lm4" << true;
}

void TestAgentMainPage::passwordShowsWhole() {
    QFETCH(QString, password);
    QFETCH(bool, masked);
    QWidget window;
    window.setFixedWidth(kWindowWidth);
    auto* col = new QVBoxLayout(&window);
    col->setContentsMargins(0, 0, 0, 0);
    auto* page = new AgentMainPage(&window);
    col->addWidget(page);
    page->infoLabel->setText(QStringLiteral("企业:一号店    设备:收银台(办公电脑)"));
    page->deviceIdLabel->setText(QStringLiteral("123 456 789"));
    page->passwordEdit->setText(password);
    page->passwordEdit->setEchoMode(masked ? QLineEdit::Password : QLineEdit::Normal);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QTest::qWait(300);
    DesktopFixture::screenshot(QStringLiteral("password-%1").arg(QTest::currentDataTag()));
    QString why;
    QVERIFY2(wholeTextShows(page->passwordEdit, &why), qPrintable(why));
    QLabel* id = page->deviceIdLabel;
    QVERIFY2(id->fontMetrics().horizontalAdvance(id->text()) <= id->contentsRect().width(),
             qPrintable(QStringLiteral("id %1 px in %2 px")
                            .arg(id->fontMetrics().horizontalAdvance(id->text()))
                            .arg(id->contentsRect().width())));
}

VEXORA_TEST_DESKTOP_MAIN(TestAgentMainPage)
#include "tst_AgentMainPage.moc"
