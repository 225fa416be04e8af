/*
 * Picks one of three runs from the command line and the environment and carries it out. The
 * self-test prints one line per check through reportCheck and counts failures in a file-wide
 * counter, which becomes the exit status. The capture test prints what the screen capture delivers
 * on stderr. The normal run builds the QApplication, takes the single-instance lock, opens the log
 * and loads the style sheet, then hands over to the program's runMainWindow. The lock and the
 * quit-signal object are locals of runNormal, so both outlive the main window.
 */
#include "app/ProgramEntry.h"

#include "app/InstanceLock.h"
#include "app/QuitSignals.h"
#include "core/App.h"
#include "core/CafeConfig.h"
#include "core/Logger.h"
#include "core/QrCode.h"
#include "core/RestClient.h"
#include "core/Version.h"
#include "media/capture/ScreenCapture.h"
#include "media/codec/H264Decoder.h"
#include "media/codec/H264Encoder.h"
#include "media/codec/H264Sei.h"
#include "resources/QtChinese.h"

#include <QApplication>
#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

// The style sheet lives in a static library: naming its initialiser keeps the
// linker from dropping it. Q_INIT_RESOURCE must stand outside any namespace.
static void initStyleResource() {
    Q_INIT_RESOURCE(styles);
}

namespace vexora {
namespace {

enum class Run { Normal, SelfTest, SelfTestWithNetwork };

// Read by the summary; raised by reportCheck. The self-test runs on the main thread only.
int failures = 0;

// Writes the UTF-8 bytes unchanged and flushes at once, so each line is out before the next output
// starts.
void printTo(std::FILE* stream, const QString& text) {
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stream);
    std::fflush(stream);
}

void printOut(const QString& text) {
    printTo(stdout, text);
}

QString roleWord() {
    return isAgent() ? QStringLiteral("被控端") : QStringLiteral("控制端");
}

// Prints "[ OK ] name" or "[FAIL] name", with " — detail" only when detail is non-empty. Each
// failed check adds one to failures.
void reportCheck(bool ok, const char* name, const QString& detail) {
    QString line = QLatin1Char('[') + (ok ? QStringLiteral(" OK ") : QStringLiteral("FAIL")) +
                   QStringLiteral("] ") + QString::fromUtf8(name);
    if (!detail.isEmpty())
        line += QStringLiteral(" — ") + detail;
    printOut(line + QLatin1Char('\n'));
    if (!ok)
        ++failures;
}

// SPS, PPS and an IDR slice, each behind an Annex-B start code.
std::vector<uint8_t> sampleAccessUnit() {
    return {0x00, 0x00, 0x00, 0x01, 0x67, 0x42, 0x00, 0x1F, 0x00, 0x00, 0x00, 0x01, 0x68,
            0xCE, 0x3C, 0x80, 0x00, 0x00, 0x00, 0x01, 0x65, 0x88, 0x84, 0x00, 0x33, 0x11};
}

// Embeds an echo timestamp and a frame sequence number into the sample unit. It then checks that
// both read back unchanged, that the unit counts as IDR and that pFrame does not.
void checkSeiAndIdr() {
    constexpr uint64_t kEcho = 0x10000000003ULL;
    constexpr uint64_t kSeq = 0x100000001ULL;
    std::vector<uint8_t> unit = sampleAccessUnit();
    embedEchoTs(unit, kEcho);
    embedFrameSeq(unit, kSeq);
    uint64_t seq = 0;
    reportCheck(extractFrameSeq(unit.data(), unit.size(), &seq) && seq == kSeq, "SEI 帧序号往返",
                {});
    uint64_t echo = 0;
    reportCheck(extractEchoTs(unit.data(), unit.size(), &echo) && echo == kEcho,
                "SEI 回显时间戳往返", {});
    reportCheck(isIdrFrame(unit.data(), unit.size()), "IDR 检测", {});
    const uint8_t pFrame[] = {0x00, 0x00, 0x00, 0x01, 0x41, 0x9A, 0x00};
    reportCheck(!isIdrFrame(pFrame, sizeof pFrame), "P 帧非 IDR", {});
}

// The check passes when qr.size exceeds 20; the detail shows the size as size×size.
void checkQrCode() {
    const QByteArray url =
        QByteArrayLiteral("https://open.weixin.qq.com/connect/oauth2/authorize?appid=x&state=y");
    const QrCode qr = QrCode::encode(std::vector<uint8_t>(url.begin(), url.end()), 1);
    reportCheck(qr.size > 20, "二维码编码", QStringLiteral("%1×%1").arg(qr.size));
}

// Encodes two 320×240 pictures, adds SEI to both encoded frames and decodes them. A missing
// encoder or decoder prints SKIP and counts as no failure.
void checkCodec() {
    constexpr int kWidth = 320;
    constexpr int kHeight = 240;
    constexpr int kStride = kWidth * 4;
    std::unique_ptr<H264Encoder> encoder = H264Encoder::create(kWidth, kHeight, 30, 1000);
    std::unique_ptr<H264Decoder> decoder = H264Decoder::create();
    if (!encoder || !decoder) {
        printOut(QStringLiteral("[SKIP] OpenH264 未安装(apt install libopenh264-7)\n"));
        return;
    }
    // The stride is 1280 bytes, so the buffer holds 1280 × 240 = 307200 bytes. The fill is 7·i
    // modulo 256; for example, byte 37 gets 259 % 256 = 3.
    std::vector<uint8_t> picture(static_cast<size_t>(kStride) * kHeight);
    for (size_t i = 0; i < picture.size(); ++i)
        picture[i] = static_cast<uint8_t>((7 * i) % 256);
    EncodedFrame first;
    const bool encoded = encoder->encode(picture.data(), kStride, first) && !first.data.empty();
    reportCheck(
        encoded, "OpenH264 编码",
        QStringLiteral("%1 字节 key=%2").arg(first.data.size()).arg(first.keyFrame ? 1 : 0));

    // Flipping every 97th byte makes the second picture differ from the first.
    for (size_t i = 0; i < picture.size(); i += 97)
        picture[i] ^= 0x55;
    EncodedFrame second;
    encoder->encode(picture.data(), kStride, second);
    embedEchoTs(first.data, 12345);
    embedFrameSeq(first.data, 1);
    embedFrameSeq(second.data, 2);

    int width = 0;
    int height = 0;
    std::vector<uint8_t> bgra;
    bool decoded = false;
    // The first frame's decode result is not judged. decoded reflects only the second frame, which
    // goes through the same decoder after the first.
    if (encoded) {
        decoder->decode(first.data.data(), static_cast<int>(first.data.size()), bgra, width, height,
                        false);
        if (!second.data.empty())
            decoded = decoder->decode(second.data.data(), static_cast<int>(second.data.size()),
                                      bgra, width, height, false);
    }
    reportCheck(decoded && width == kWidth && height == kHeight &&
                    bgra.size() == static_cast<size_t>(kStride) * kHeight,
                "带 SEI 的帧可解码", QStringLiteral("%1×%2").arg(width).arg(height));
    decoder.reset();
    encoder.reset();
}

// Waits at most 25 seconds. The reply callback or the single-shot timer, whichever comes first,
// quits the local loop. On a timeout, reply keeps the value it was constructed with.
void checkServer() {
    constexpr int kWaitMs = 25000;
    RestReply reply;
    QEventLoop loop;
    auto client = std::make_unique<RestClient>();
    client->baseUrl = apiBaseUrl();
    client->get(QStringLiteral("/api/v1/client-version"), nullptr,
                [&reply, &loop](const RestReply& r) {
                    reply = r;
                    loop.quit();
                });
    QTimer::singleShot(kWaitMs, &loop, &QEventLoop::quit);
    loop.exec();
    // Judged before the client goes: a reply cut off by its destruction must not
    // count as the answer.
    const RestReply judged = reply;
    client.reset();
    // On success the detail shows the first 160 bytes of the body; otherwise it shows the reply's
    // error.
    reportCheck(judged.ok, "GET /api/v1/client-version",
                judged.ok ? QString::fromUtf8(judged.body.left(160)) : judged.error);
}

// Prints the header, the data directory, the endpoints and the deployment code with its source,
// then runs the checks in order. The server check runs only with withNetwork. Returns 1 if any
// check failed, else 0.
int runSelfTest(bool withNetwork) {
    printOut(QStringLiteral("Vexora远程控制·企业版 %1 v%2 自检\n")
                 .arg(roleWord(), QString::fromLatin1(kVersion)));
    reportCheck(qstrcmp(kVersion, "1.5.15") == 0, "版本号 1.5.15", {});
    const QString dir = dataDir();
    reportCheck(!dir.isEmpty() && QFileInfo(dir).isDir(), "数据目录", dir);
    printOut(QStringLiteral("       REST=%1  信令=%2\n").arg(apiBaseUrl(), signalUrl(QString())));
    QString source;
    const QString code = cafeToken(&source);
    printOut(QStringLiteral("       部署码=%1 %2\n")
                 .arg(code.isEmpty() ? QStringLiteral("(无)") : code, source));
    // Spaces anywhere must go and letters turn upper case: " kt rm40 96zp " must become
    // "KTRM4096ZP".
    reportCheck(normalizeCode(QStringLiteral(" kt rm40 96zp ")) == QLatin1String("KTRM4096ZP"),
                "部署码规范化(大写去空格)", {});
    checkSeiAndIdr();
    checkQrCode();
    checkCodec();
    if (withNetwork)
        checkServer();
    printOut(QStringLiteral("%1(%2 项失败)\n")
                 .arg(failures == 0 ? QStringLiteral("自检通过") : QStringLiteral("自检未通过"))
                 .arg(failures));
    return failures == 0 ? 0 : 1;
}

// --selftest-net wins wherever it stands: "--selftest --selftest-net" and "--selftest-net
// --selftest" both give SelfTestWithNetwork. Other arguments are ignored.
Run chooseRun(int argc, char** argv) {
    Run run = Run::Normal;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--selftest-net") == 0)
            return Run::SelfTestWithNetwork;
        if (std::strcmp(argv[i], "--selftest") == 0)
            run = Run::SelfTest;
    }
    return run;
}

// Runs on the capture thread. Only the fourth frame is described.
void onCaptureTestFrame(std::atomic<int>& frames, const CapturedFrame& frame) {
    // fetch_add returns the count before the increment, so only the call that finds 3 goes on,
    // which is the fourth frame.
    if (frames.fetch_add(1) != 3)
        return;
    // The average of all bytes uses integer division, and -1 marks an empty frame. For bytes 10,
    // 20 and 31 it is 61 / 3 = 20.
    long average = -1;
    if (!frame.data.empty()) {
        unsigned long long sum = 0;
        for (const uint8_t byte : frame.data)
            sum += byte;
        average = static_cast<long>(sum / frame.data.size());
    }
    std::fprintf(stderr, "CAPTEST frame %dx%d avgbyte=%ld\n", frame.width, frame.height, average);
    std::fflush(stderr);
}

// Exit status is 2 when no capture exists or init fails, and 0 otherwise. The frames are reported
// by onCaptureTestFrame on the capture thread.
int runCaptureTest() {
    std::unique_ptr<ScreenCapture> capture = ScreenCapture::create();
    bool initialised = false;
    int width = 0;
    int height = 0;
    std::string diagnostics = "no cap";
    if (capture) {
        initialised = capture->init();
        diagnostics = capture->takeDiagnostics();
        width = capture->width();
        height = capture->height();
    }
    std::fprintf(stderr, "CAPTEST create=%d init=%d dims=%dx%d diag=[%s]\n", capture ? 1 : 0,
                 initialised ? 1 : 0, width, height, diagnostics.c_str());
    std::fflush(stderr);
    if (!capture || !initialised)
        return 2;
    std::atomic<int> frames{0};
    // frames lives on this stack and the callback holds it by reference, so stop must run before
    // the function returns.
    capture->start(5, [&frames](const CapturedFrame& f) { onCaptureTestFrame(frames, f); });
    // A plain sleep: the test watches the capture thread alone, nothing else runs.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    capture->stop();
    return 0;
}

void setIdentity(const ProgramBuild& build) {
    QCoreApplication::setApplicationName(QString::fromUtf8(build.applicationName));
    QCoreApplication::setOrganizationName(QStringLiteral("VexoraNetBar"));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(kVersion));
}

// The lock is taken before the log is opened, so a second instance exits without touching the log.
int runNormal(int argc, char** argv, const ProgramBuild& build) {
    QApplication app(argc, argv);
    setIdentity(build);
    // The programs' own texts are Chinese; Qt's standard buttons and dialogs follow.
    installQtChinese();
    initApp(build.role, QCoreApplication::arguments());

    const QString lockPath =
        dataDir() + (isAgent() ? QStringLiteral("/agent.lock") : QStringLiteral("/ctl.lock"));
    InstanceLock lock(lockPath);
    const InstanceLock::Outcome locked = lock.take();
    // Another running instance holds the lock: a note goes to stderr and the exit status is 0.
    if (locked == InstanceLock::Outcome::HeldByAnother) {
        std::fputs("已有一个实例在运行,退出。\n", stderr);
        return 0;
    }
    // The settings stay where they are: the enrolment in them is still read,
    // and what cannot be written is reported where it is written. A lock that
    // holds although its file could not be written still keeps a second copy out.
    const bool lockHolds = locked == InstanceLock::Outcome::Locked;
    // Locked with a problem means the lock holds but its file could not be written. Unavailable
    // means there is no lock at all. Both cases start normally and report lock.problem() on stderr
    // and in the log.
    const QString lockProblem = lock.problem().isEmpty()
                                    ? QString()
                                    : (lockHolds ? QStringLiteral("单实例锁文件无法写入")
                                                 : QStringLiteral("无法建立单实例锁"));
    if (!lockProblem.isEmpty())
        printTo(stderr, QStringLiteral("%1:%2。照常启动,日志和设置可能无法保存。\n")
                            .arg(lockProblem, lock.problem()));
    Logger::instance().open(logFilePath());
    Logger::instance().write(QStringLiteral("==== Vexora远程控制·企业版 %1 v%2 (linux) 启动 ====")
                                 .arg(roleWord(), QString::fromLatin1(kVersion)));
    if (!lockProblem.isEmpty())
        Logger::instance().write(QStringLiteral("⚠ %1: %2").arg(lockProblem, lock.problem()));

    // The resource is registered before the file is opened. If the file cannot be opened, the
    // application keeps Qt's default look.
    initStyleResource();
    QFile styleSheet(QStringLiteral(":/styles.qss"));
    if (styleSheet.open(QIODevice::ReadOnly))
        app.setStyleSheet(QString::fromUtf8(styleSheet.readAll()));

    // For the agent, closing the last window does not end the event loop.
    if (build.role == static_cast<int>(AppRole::Agent))
        QApplication::setQuitOnLastWindowClosed(false);
    // Created after the lock, so it is destroyed before the lock when runNormal returns.
    QuitSignals quitSignals;
    return build.runMainWindow(quitSignals);
}

}  // namespace

int programMain(int argc, char** argv, const ProgramBuild& build) {
    const Run run = chooseRun(argc, argv);
    // Both test runs use a QCoreApplication and skip the lock, the log and the style sheet. The
    // self-test also skips setIdentity.
    if (run != Run::Normal) {
        QCoreApplication app(argc, argv);
        initApp(build.role, QCoreApplication::arguments());
        return runSelfTest(run == Run::SelfTestWithNetwork);
    }
    // Decided before any GUI application object exists: without a display
    // QApplication would end the process before the test could report.
    if (qEnvironmentVariableIsSet("VEXORA_CAPTEST")) {
        QCoreApplication app(argc, argv);
        setIdentity(build);
        initApp(build.role, QCoreApplication::arguments());
        return runCaptureTest();
    }
    return runNormal(argc, argv, build);
}

}  // namespace vexora
