// The viewer's screenshot through a real session window on a private X
// desktop: pictures from our own H.264 encoder are decoded onto the canvas,
// and the saved file is the last decoded picture at its own resolution, in the
// user's pictures folder, private, with the peer id made safe for a file name.
// Without a picture, with a folder that cannot be made and in the host role
// nothing is written.
#include "media/codec/H264Encoder.h"
#include "media/codec/H264Sei.h"
#include "session/MediaFrame.h"
#include "session/RelayEnvelope.h"
#include "session/RemoteSessionWindow.h"
#include "session/viewer/FrameCanvas.h"
#include "session/viewer/ViewerMedia.h"
#include "tests/session/fixtures/TestPicture.h"
#include "tests/support/DesktopFixture.h"
#include "tests/support/FileMode.h"

#include <QDir>
#include <QRegularExpression>
#include <QStatusBar>
#include <QtTest>

#include <cmath>
#include <memory>

using namespace vexora;
using namespace vexora::test;

namespace {

constexpr int kW = kTestPictureWidth;
constexpr int kH = kTestPictureHeight;
// Slashes, a space and dots: none of them may reach the file name.
const QString kHost = QStringLiteral("ho/st 1.2");
const QString kSafeHost = QStringLiteral("ho_st_1_2");

QString picturesFolder() {
    return QDir::homePath() + QStringLiteral("/Pictures");
}

QString userDirsFile() {
    return qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/user-dirs.dirs");
}

}  // namespace

class TestSessionScreenshot : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void noPictureYet();
    void savesTheLastDecodedPicture();
    void folderThatCannotBeMade();
    void hostRoleSavesNothing();

private:
    QString status() const { return window_->statusBar()->currentMessage(); }
    // Feeds a keyframe and `count - 1` more frames; the last shows `phase`.
    bool decodeFrames(int count, int* lastPhase);

    std::unique_ptr<H264Encoder> encoder_;
    std::unique_ptr<RemoteSessionWindow> window_;
};

void TestSessionScreenshot::initTestCase() {
    encoder_ = H264Encoder::create(kW, kH, 60, 4000);
    QVERIFY2(encoder_, "the H.264 encoder did not start (OpenH264 missing?)");
}

void TestSessionScreenshot::init() {
    QDir(picturesFolder()).removeRecursively();
    QFile::remove(userDirsFile());
    window_ =
        std::make_unique<RemoteSessionWindow>(nullptr, QStringLiteral("1700000000031"), kHost);
    window_->resize(1000, 700);
    window_->show();
    QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
    QVERIFY(window_->viewerMedia().hasDecoder());
}

void TestSessionScreenshot::cleanup() {
    DesktopFixture::screenshot(
        QStringLiteral("session-screenshot-%1").arg(QTest::currentTestFunction()));
    window_.reset();
    QFile::remove(userDirsFile());
}

bool TestSessionScreenshot::decodeFrames(int count, int* lastPhase) {
    encoder_->forceKeyFrame();
    for (int i = 1; i <= count; ++i) {
        const auto px = testPicture(i * 8);
        EncodedFrame out;
        if (!encoder_->encode(px.data(), kW * 4, out) || out.data.empty())
            return false;
        embedFrameSeq(out.data, std::uint64_t(i));
        const QByteArray frame = MediaFrame::video(out.data.data(), out.data.size(), kW, kH);
        window_->onRelayFrame(RelayEnvelope::wrap(QStringLiteral("D12345678"), frame));
        // Decoded on the media path's own thread: the picture comes back queued.
        if (!QTest::qWaitFor(
                [&] { return window_->viewerMedia().framesDecodedTotal() == std::uint64_t(i); },
                10000))
            return false;
        *lastPhase = i * 8;
    }
    return true;
}

void TestSessionScreenshot::noPictureYet() {
    window_->takeScreenshot();
    QCOMPARE(status(), QStringLiteral("还没有画面可截屏"));
    QVERIFY(!QFileInfo::exists(picturesFolder()));
}

void TestSessionScreenshot::savesTheLastDecodedPicture() {
    int phase = 0;
    QVERIFY(decodeFrames(3, &phase));
    const QImage shown = window_->canvas()->frame();
    QCOMPARE(shown.size(), QSize(kW, kH));
    // The canvas draws it larger; the file keeps the picture's own size.
    QVERIFY(QTest::qWaitFor([&] { return window_->canvas()->imageRect().width() > kW; }));
    const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
    window_->takeScreenshot();
    const QDateTime after = QDateTime::currentDateTime().addSecs(1);
    DesktopFixture::screenshot(QStringLiteral("session-screenshot-saved-message"));

    const QString prefix = QStringLiteral("已保存 ");
    QVERIFY2(status().startsWith(prefix), qPrintable(status()));
    const QString path = status().mid(prefix.size());
    const QFileInfo info(path);
    QCOMPARE(info.absolutePath(), picturesFolder());
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral("^vexora-%1-(\\d{8}-\\d{6})\\.png$").arg(kSafeHost))
            .match(info.fileName());
    QVERIFY2(m.hasMatch(), qPrintable(info.fileName()));
    const QDateTime stamp = QDateTime::fromString(m.captured(1), QStringLiteral("yyyyMMdd-hhmmss"));
    QVERIFY(stamp >= before && stamp <= after);
    QCOMPARE(fileMode(path), 0600);

    const QImage saved(path, "PNG");
    QCOMPARE(saved.size(), QSize(kW, kH));
    QCOMPARE(saved.convertToFormat(shown.format()), shown);
    const double db = psnr(saved, testPicture(phase));
    QVERIFY2(db >= 30, qPrintable(QStringLiteral("%1 dB").arg(db)));
    QCOMPARE(QDir(picturesFolder()).entryList(QDir::Files).size(), 1);
}

void TestSessionScreenshot::folderThatCannotBeMade() {
    // The user's pictures folder lies below a plain file.
    const QString blocker = QDir::homePath() + QStringLiteral("/blocker");
    QFile file(blocker);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    const QString folder = blocker + QStringLiteral("/Pictures");
    QFile dirs(userDirsFile());
    QVERIFY(dirs.open(QIODevice::WriteOnly));
    dirs.write("XDG_PICTURES_DIR=\"" + QFile::encodeName(folder) + "\"\n");
    dirs.close();
    int phase = 0;
    QVERIFY(decodeFrames(1, &phase));
    window_->takeScreenshot();
    const QString prefix = QStringLiteral("⚠ 保存失败 %1/vexora-%2-").arg(folder, kSafeHost);
    QVERIFY2(status().startsWith(prefix), qPrintable(status()));
    QVERIFY(status().endsWith(QStringLiteral(".png")));
    QCOMPARE(QFileInfo(blocker).size(), qint64(0));
    QVERIFY(!QFileInfo::exists(picturesFolder()));
    QFile::remove(blocker);
}

void TestSessionScreenshot::hostRoleSavesNothing() {
    int phase = 0;
    QVERIFY(decodeFrames(1, &phase));
    window_->setRole(WindowRole::Host);
    window_->statusBar()->showMessage(QStringLiteral("before"));
    window_->takeScreenshot();
    QCOMPARE(status(), QStringLiteral("before"));
    QVERIFY(!QFileInfo::exists(picturesFolder()));
}

VEXORA_TEST_DESKTOP_MAIN(TestSessionScreenshot)
#include "tst_SessionScreenshot.moc"
