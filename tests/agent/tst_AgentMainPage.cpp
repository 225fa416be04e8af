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

// The cursor's x in the field: the centre of its rectangle. The field scrolls
// its text when it paints.
int cursorX(QLineEdit* edit, int position) {
    edit->setCursorPosition(position);
    edit->repaint();
    return edit->inputMethodQuery(Qt::ImCursorRectangle).toRect().center().x();
}

// The line edit's text shows from its first character to its end: the field
// does not scroll it. With the cursor at the start the text starts at the
// field's own left edge; a text that does not fit scrolls by what it lacks
// once the cursor is at the end (where the window leaves it), so the end lies
// closer to that start than the text is wide. (The field's padding comes from
// the style sheet, so its contents rectangle does not tell where text may go.)
bool wholeTextShows(QLineEdit* edit, QString* why) {
    const int start = cursorX(edit, 0);
    const int end = cursorX(edit, int(edit->text().size()));
    const int width = edit->fontMetrics().horizontalAdvance(edit->displayText());
    *why = QStringLiteral("mask U+%4: text %1 px wide, shown from %2 to %3 (%5 px scrolled out)")
               .arg(width)
               .arg(start)
               .arg(end)
               .arg(edit->displayText().isEmpty() ? 0 : int(edit->displayText().at(0).unicode()), 0,
                    16)
               .arg(width - (end - start));
    // One pixel for rounding: the advance is whole pixels, the layout is not.
    return end - start >= width - 1;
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
    // At its size: a field that lost its font fits anything.
    QCOMPARE(page->passwordEdit->font().pointSize(), 20);
    QCOMPARE(page->passwordEdit->fontInfo().pointSize(), 20);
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
