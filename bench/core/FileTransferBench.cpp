// A 256 MiB file between two vexora-file-peer processes through the test
// server on loopback: over the direct path, and over signalling (base64
// chunks) with the server holding back the "ice-file" candidates.
//
// Rows: MiB/s at the receiver (first intermediate report to the end of the
// receipt) against a plain file copy of the same bytes; the relay against the
// direct path; and the GUI-thread CPU time per relayed 64 KiB chunk on each
// side against encoding (sender) or decoding (receiver) one chunk message.
//
// Then, as root, the relay with both peers behind a link with 20 ms and 100 ms
// added each way (TunDelayLine), over wss:// and plain ws://: MiB/s from the
// receiver's report at a quarter of the file to its end, against the
// window/RTT bound, with the 4 MiB that the sender keeps waiting in its
// signalling socket as the window and twice the added delay as the round trip.
#include "bench/core/TunDelayLine.h"
#include "bench/support/BenchTable.h"
#include "core/transfer/FileSender.h"
#include "tests/support/TestServerFixture.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QThread>
#include <QUrl>

#include <algorithm>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using vexora::test::TestServerFixture;

namespace {

constexpr qint64 kMiB = 1024 * 1024;
constexpr qint64 kSize = 256 * kMiB;
constexpr qint64 kChunk = 65536;
constexpr int kRuns = 3;
constexpr qint64 kDelayedSize = 128 * kMiB;
// The window of the relay: what the sender lets wait in its signalling socket.
constexpr double kWindowMiB = double(vexora::FileSender::kMaxQueuedBytes + 1) / kMiB;
int serial = 0;  // fresh peer ids for every transfer

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

bool writeContent(const QString& path, qint64 size) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    std::mt19937_64 gen{42};
    std::vector<std::uint64_t> block(kMiB / 8);
    for (qint64 i = 0; i < size / kMiB; ++i) {
        for (auto& w : block)
            w = gen();
        f.write(reinterpret_cast<const char*>(block.data()), kMiB);
    }
    return true;
}

// MiB/s of reading the file and writing a copy (page cache, as the transfer).
double copyRate(const QString& from, const QString& to) {
    QElapsedTimer t;
    t.start();
    QFile in(from), out(to);
    if (!in.open(QIODevice::ReadOnly) || !out.open(QIODevice::WriteOnly))
        return 0;
    while (!in.atEnd())
        out.write(in.read(kChunk));
    out.close();
    const double s = double(t.nsecsElapsed()) / 1e9;
    QFile::remove(to);
    return double(kSize) / kMiB / s;
}

struct Peer {
    QTemporaryDir home;
    QProcess proc;
    QList<QJsonObject> events;

    // `netns` empty: this thread's namespace.
    void start(const QStringList& args, const QString& netns = {}) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), home.path());
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.path() + QStringLiteral("/.config"));
        proc.setProcessEnvironment(env);
        proc.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        const QString program = QStringLiteral(VEXORA_FILE_PEER_PATH);
        if (netns.isEmpty())
            proc.start(program, args);
        else
            proc.start(QStringLiteral("ip"), QStringList{QStringLiteral("netns"),
                                                         QStringLiteral("exec"), netns, program} +
                                                 args);
    }
    void read() {
        while (proc.canReadLine()) {
            const QByteArray line = proc.readLine().trimmed();
            if (line.startsWith("EV "))
                events.append(QJsonDocument::fromJson(line.mid(3)).object());
        }
    }
    bool waitFor(const QString& ev, int ms) {
        const QDeadlineTimer deadline(ms);
        while (!deadline.hasExpired()) {
            read();
            for (const QJsonObject& e : events) {
                if (e.value(QLatin1String("ev")).toString() == ev)
                    return true;
            }
            if (proc.state() == QProcess::NotRunning)
                return false;
            proc.waitForReadyRead(50);
        }
        return false;
    }
    bool waitExit(int ms) {
        if (proc.state() != QProcess::NotRunning)
            proc.waitForFinished(ms);
        read();
        return proc.state() == QProcess::NotRunning && proc.exitStatus() == QProcess::NormalExit &&
               proc.exitCode() == 0;
    }
    // The intermediate and final progress reports.
    QList<QJsonObject> reports() const {
        QList<QJsonObject> out;
        for (const QJsonObject& e : events) {
            if (e.value(QLatin1String("ev")).toString() == QLatin1String("progress") &&
                e.value(QLatin1String("bytes")).toInteger() > 0)
                out.append(e);
        }
        return out;
    }
};

struct Outcome {
    double rate = 0;         // MiB/s at the receiver
    double senderCpuUs = 0;  // GUI-thread CPU per relayed chunk
    double receiverCpuUs = 0;
};

// How the peers reach the server and what is measured.
struct Route {
    QString url;
    QString netns;  // where the peers run; empty: this thread's namespace
    qint64 size = kSize;
    qint64 from = 0;  // the span starts at the first report of at least this many bytes
};

// Rate and CPU between the first intermediate report from `from` on and the
// final report.
void span(const QList<QJsonObject>& r, qint64 from, double* mib, double* ms, double* cpuMs,
          qint64* bytes) {
    QJsonObject a = r.first();
    for (const QJsonObject& e : r) {
        a = e;
        if (e.value(QLatin1String("bytes")).toInteger() >= from)
            break;
    }
    const QJsonObject b = r.last();
    *bytes =
        b.value(QLatin1String("bytes")).toInteger() - a.value(QLatin1String("bytes")).toInteger();
    *mib = double(*bytes) / kMiB;
    *ms = b.value(QLatin1String("ms")).toDouble() - a.value(QLatin1String("ms")).toDouble();
    *cpuMs =
        b.value(QLatin1String("cpu_ms")).toDouble() - a.value(QLatin1String("cpu_ms")).toDouble();
}

Outcome transfer(TestServerFixture& server, const QString& file, bool relay, const Route& route) {
    server.controlPost(QStringLiteral("/test/ws/clear"));
    QJsonArray kinds;
    if (relay)
        kinds.append(QStringLiteral("ice-file"));
    server.controlPost(QStringLiteral("/test/ws/drop-signal"), {{QStringLiteral("kinds"), kinds}});
    const QString& url = route.url;
    ++serial;
    const QString rid = QStringLiteral("BR%1").arg(serial, 7, 10, QLatin1Char('0'));
    const QString sid = QStringLiteral("BS%1").arg(serial, 7, 10, QLatin1Char('0'));
    Peer receiver, sender;
    receiver.start({QStringLiteral("--url"), url, QStringLiteral("--id"), rid,
                    QStringLiteral("--peer"), sid, QStringLiteral("--recv")},
                   route.netns);
    if (!receiver.waitFor(QStringLiteral("ready"), 30000))
        return {};
    sender.start({QStringLiteral("--url"), url, QStringLiteral("--id"), sid,
                  QStringLiteral("--peer"), rid, QStringLiteral("--send"), file},
                 route.netns);
    // Both outputs are drained while waiting: a full pipe would stall a peer.
    const QDeadlineTimer deadline(600000);
    while (receiver.proc.state() != QProcess::NotRunning && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
        sender.read();
        receiver.read();
    }
    sender.read();
    sender.proc.terminate();
    sender.proc.waitForFinished(10000);
    if (!receiver.waitExit(1000))
        return {};
    const QList<QJsonObject> got = receiver.reports(), sent = sender.reports();
    if (got.size() < 2 || sent.size() < 2 ||
        got.last().value(QLatin1String("bytes")).toInteger() != route.size)
        return {};
    Outcome o;
    double mib = 0, ms = 0, cpu = 0;
    qint64 bytes = 0;
    span(got, route.from, &mib, &ms, &cpu, &bytes);
    o.rate = mib / (ms / 1000.0);
    o.receiverCpuUs = cpu * 1000.0 / (double(bytes) / kChunk);
    span(sent, route.from, &mib, &ms, &cpu, &bytes);
    o.senderCpuUs = cpu * 1000.0 / (double(bytes) / kChunk);
    return o;
}

// What one chunk message costs at least: base64 and compact JSON (sender),
// JSON parse and base64 decode (receiver), with Qt's own calls, on random
// bytes like the file's (the decoder's branches learn a repeated byte).
void chunkReference(double* encodeUs, double* decodeUs) {
    QByteArray data(int(kChunk), '\0');
    std::mt19937_64 gen{42};
    for (char& c : data)
        c = char(gen());
    QByteArray wire;
    *encodeUs = vexora::bench::medianMicros(200, [&] {
        const QJsonObject msg{{QStringLiteral("type"), QStringLiteral("file_xfer_chunk")},
                              {QStringLiteral("xfer_id"), qint64(1)},
                              {QStringLiteral("offset"), qint64(0)},
                              {QStringLiteral("data_b64"), QString::fromLatin1(data.toBase64())}};
        wire = QJsonDocument(msg).toJson(QJsonDocument::Compact);
    });
    const QString text = QString::fromUtf8(wire);
    *decodeUs = vexora::bench::medianMicros(200, [&] {
        const QJsonObject msg = QJsonDocument::fromJson(text.toUtf8()).object();
        const QByteArray d =
            QByteArray::fromBase64(msg.value(QLatin1String("data_b64")).toString().toLatin1());
        if (d.size() != kChunk)
            std::abort();
    });
}

// MiB/s of one TCP connection that carries `size` bytes from "near" to a
// listener here in "far", from a quarter of the bytes to the end: what the
// line lets TCP's own window carry per round trip.
double bulkTcpRate(vexora::bench::TunDelayLine& line, qint64 size) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, vexora::bench::TunDelayLine::kFarAddress, &addr.sin_addr);
    socklen_t len = sizeof addr;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (listener >= 0)
            ::close(listener);
        return 0;
    }
    double rate = 0;
    std::thread receiver([&] {
        const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        std::vector<char> buf(kMiB);
        qint64 got = 0;
        QElapsedTimer t;
        ssize_t n;
        while (c >= 0 && (n = ::recv(c, buf.data(), buf.size(), 0)) > 0) {
            if (got < size / 4 && got + n >= size / 4)
                t.start();
            got += n;
        }
        if (got == size && t.isValid())
            rate = double(size - size / 4) / kMiB / (double(t.nsecsElapsed()) / 1e9);
        if (c >= 0)
            ::close(c);
    });
    line.runInNear([&] {
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            const std::vector<char> buf(kMiB, 'T');
            for (qint64 left = size; left > 0;) {
                const ssize_t n = ::send(s, buf.data(), size_t(std::min<qint64>(left, kMiB)), 0);
                if (n <= 0)
                    break;
                left -= n;
            }
        }
        if (s >= 0)
            ::close(s);
    });
    receiver.join();
    ::close(listener);
    return rate;
}

// The relay through a server at the far end of `line`, the peers at its near
// end, over wss:// and ws://, with each added delay; against the window/RTT
// bound and against bulk TCP on the same line.
void delayedRows(vexora::bench::TunDelayLine& line, const QString& file) {
    using vexora::bench::printMedianRow;
    using vexora::bench::printNotRun;
    using vexora::bench::TunDelayLine;
    const int delays[] = {20, 100};
    double tcp[2] = {0, 0};
    for (int d = 0; d < 2; ++d) {
        line.setDelayMs(delays[d]);
        std::vector<double> rates;
        for (int i = 0; i < kRuns; ++i)
            rates.push_back(bulkTcpRate(line, kDelayedSize));
        tcp[d] = vexora::bench::failedRuns(rates, "runs").empty() ? median(rates) : 0;
        printMedianRow("bulk TCP 128 MiB, +" + std::to_string(delays[d]) + " ms each way", rates,
                       "MiB/s", "4 MiB per RTT bound", {kWindowMiB / (2.0 * delays[d] / 1000.0)});
    }
    for (bool tls : {true, false}) {
        TestServerFixture server;
        server.setPlainSignalling(!tls);
        server.setBindAddress(QStringLiteral("0.0.0.0"));
        server.addCertificateIp(QString::fromLatin1(TunDelayLine::kFarAddress));
        if (!server.start()) {
            std::fprintf(stderr, "file transfer bench: %s\n", qPrintable(server.error()));
            for (int d = 0; d < 2; ++d)
                printNotRun(std::string("relay 128 MiB ") + (tls ? "wss" : "ws") + ", +" +
                                std::to_string(delays[d]) + " ms each way",
                            "the test server did not start");
            continue;
        }
        server.trustCa();
        QUrl url = server.signalUrl();
        url.setHost(QString::fromLatin1(TunDelayLine::kFarAddress));
        const Route route{url.toString(), line.nearNs(), kDelayedSize, kDelayedSize / 4};
        for (int d = 0; d < 2; ++d) {
            line.setDelayMs(delays[d]);
            std::vector<double> rates;
            for (int i = 0; i < kRuns; ++i)
                rates.push_back(transfer(server, file, true, route).rate);
            const std::string name = std::string("relay 128 MiB ") + (tls ? "wss" : "ws") + ", +" +
                                     std::to_string(delays[d]) + " ms each way";
            printMedianRow(name, rates, "MiB/s", "4 MiB per RTT bound",
                           {kWindowMiB / (2.0 * delays[d] / 1000.0)});
            printMedianRow(name, rates, "MiB/s", "bulk TCP, same line", {tcp[d]});
        }
        line.setDelayMs(0);
    }
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // As root the whole run moves first into the far end of a delay line (its
    // loopback serves the loopback rows), so that every server started below
    // and every control request to it lives there.
    vexora::bench::TunDelayLine line;
    QString noLine;
    if (::geteuid() != 0)
        noLine = QStringLiteral("the delay line needs root");
    else if (!line.setUp() || !line.enterFar())
        noLine = line.error();
    QTemporaryDir work;
    qputenv("VEXORA_TESTSERVER", VEXORA_TESTSERVER_PATH);
    TestServerFixture server;
    if (!work.isValid() || !server.start()) {
        std::fprintf(stderr, "file transfer bench: %s\n", qPrintable(server.error()));
        return 1;
    }
    server.trustCa();
    const QString file = work.filePath(QStringLiteral("bench-256MiB.bin"));
    const QString smaller = work.filePath(QStringLiteral("bench-128MiB.bin"));
    if (!writeContent(file, kSize) || !writeContent(smaller, kDelayedSize))
        return 1;
    const Route loopback{server.signalUrl().toString(), QString(), kSize, 0};
    std::vector<double> copy, direct, relay, senderCpu, receiverCpu;
    for (int i = 0; i < kRuns; ++i) {
        copy.push_back(copyRate(file, work.filePath(QStringLiteral("copy.bin"))));
        direct.push_back(transfer(server, file, false, loopback).rate);
        const Outcome r = transfer(server, file, true, loopback);
        relay.push_back(r.rate);
        senderCpu.push_back(r.senderCpuUs);
        receiverCpu.push_back(r.receiverCpuUs);
        std::fprintf(stderr, "file transfer bench: run %d: copy %.1f, direct %.1f, relay %.1f MiB/s\n",
                     i, copy.back(), direct.back(), relay.back());
    }
    double encodeUs = 0, decodeUs = 0;
    chunkReference(&encodeUs, &decodeUs);
    using vexora::bench::printMedianRow;
    printMedianRow("file 256 MiB direct path (loopback)", direct, "MiB/s", "file copy MiB/s", copy);
    printMedianRow("file 256 MiB over signalling", relay, "MiB/s", "direct path MiB/s", direct);
    // A relayed transfer that failed measured no CPU either.
    const auto ofRelayed = [&](std::vector<double> cpu) {
        for (size_t i = 0; i < cpu.size(); ++i)
            cpu[i] = relay[i] > 0 ? cpu[i] : 0;
        return cpu;
    };
    printMedianRow("relay sender GUI thread per 64 KiB chunk", ofRelayed(senderCpu), "us",
                   "base64+JSON encode us", {encodeUs});
    printMedianRow("relay receiver GUI thread per 64 KiB chunk", ofRelayed(receiverCpu), "us",
                   "JSON+base64 decode us", {decodeUs});
    if (noLine.isEmpty())
        delayedRows(line, smaller);
    else if (::geteuid() != 0)  // what this machine lets a non-root run measure
        std::fprintf(stderr, "file transfer bench: no rows with added delay: %s\n",
                     qPrintable(noLine));
    else
        vexora::bench::printNotRun("bulk TCP and relay with added delay", noLine.toStdString());
    return 0;
}
