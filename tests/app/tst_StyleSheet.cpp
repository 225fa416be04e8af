// The programs' style sheet as stored in their resources: compressed, the same
// bytes as the source file, and its rules in effect on the real X platform.
#include "tests/support/DesktopFixture.h"
#include "tests/support/TestEnv.h"

#include <QComboBox>
#include <QFile>
#include <QGroupBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QResource>
#include <QStatusBar>
#include <QTest>
#include <QToolBar>
#include <QTreeView>

#include <functional>
#include <memory>

using WidgetMaker = std::function<QWidget*()>;
Q_DECLARE_METATYPE(WidgetMaker)

class StyleSheetRules : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void storedCompressed();
    void backgrounds_data();
    void backgrounds();
};

void StyleSheetRules::initTestCase() {
    Q_INIT_RESOURCE(styles);
    QFile qss(QStringLiteral(":/styles.qss"));
    QVERIFY(qss.open(QIODevice::ReadOnly));
    qApp->setStyleSheet(QString::fromUtf8(qss.readAll()));
}

void StyleSheetRules::storedCompressed() {
    QResource resource(QStringLiteral(":/styles.qss"));
    QVERIFY(resource.isValid());
    QVERIFY(resource.compressionAlgorithm() != QResource::NoCompression);
    QVERIFY(resource.size() < resource.uncompressedSize());
    QFile source(qEnvironmentVariable("VEXORA_SOURCE_DIR") +
                 QStringLiteral("/resources/styles.qss"));
    QVERIFY(source.open(QIODevice::ReadOnly));
    QCOMPARE(resource.uncompressedData(), source.readAll());
}

void StyleSheetRules::backgrounds_data() {
    QTest::addColumn<WidgetMaker>("make");
    QTest::addColumn<QColor>("expected");

    auto button = [](const char* name, bool enabled) {
        return WidgetMaker([name, enabled] {
            auto* b = new QPushButton;
            b->setObjectName(QLatin1String(name));
            b->setEnabled(enabled);
            return b;
        });
    };
    QTest::newRow("plain widget") << WidgetMaker([] { return new QWidget; }) << QColor("#FAFAFC");
    QTest::newRow("button") << button("", true) << QColor("#FFFFFF");
    QTest::newRow("primary button") << button("primary", true) << QColor("#6366F1");
    QTest::newRow("disabled button") << button("", false) << QColor("#F1F5F9");
    QTest::newRow("line edit") << WidgetMaker([] {
        auto* e = new QLineEdit;
        e->setFocusPolicy(Qt::NoFocus);
        return e;
    }) << QColor("#F8FAFC");
    QTest::newRow("focused line edit")
        << WidgetMaker([] { return new QLineEdit; }) << QColor("#FFFFFF");
    QTest::newRow("read-only line edit") << WidgetMaker([] {
        auto* e = new QLineEdit;
        e->setReadOnly(true);
        return e;
    }) << QColor("#F1F5F9");
    QTest::newRow("combo box") << WidgetMaker([] { return new QComboBox; }) << QColor("#FFFFFF");
    QTest::newRow("text editor") << WidgetMaker([] { return new QPlainTextEdit; })
                                 << QColor("#F8FAFC");
    QTest::newRow("tree") << WidgetMaker([] { return new QTreeView; }) << QColor("#FFFFFF");
    QTest::newRow("group box") << WidgetMaker([] { return new QGroupBox; }) << QColor("#FFFFFF");
    QTest::newRow("status bar") << WidgetMaker([] { return new QStatusBar; }) << QColor("#F1F5F9");
    QTest::newRow("tool bar") << WidgetMaker([] { return new QToolBar; }) << QColor("#1E293B");
}

// The colour in the middle of each kind of widget, drawn by Qt from the sheet.
void StyleSheetRules::backgrounds() {
    QFETCH(WidgetMaker, make);
    QFETCH(QColor, expected);
    std::unique_ptr<QWidget> w(make());
    w->resize(240, 80);
    w->show();
    QVERIFY(QTest::qWaitForWindowActive(w.get()));
    const QImage image = w->grab().toImage();
    const QColor centre = image.pixelColor(image.width() / 2, image.height() / 2);
    QCOMPARE(centre.name(), expected.name());
}

VEXORA_TEST_DESKTOP_MAIN(StyleSheetRules)
#include "tst_StyleSheet.moc"
