// A 256 MiB file between two vexora-file-peer processes through the test
// server on loopback: over the direct path, and over signalling (base64
// chunks) with the server holding back the "ice-file" candidates.
//
// Rows: MiB/s at the receiver (first intermediate report to the end of the
// receipt) against a plain file copy of the same bytes; the relay against the
// direct path; and the GUI-thread CPU time per relayed 64 KiB chunk on each
// side against encoding (sender) or decoding (receiver) one chunk message.
#include "bench/support/BenchTable.h"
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

#include <algorithm>
#include <random>
#include <vector>

using vexora::test::TestServerFixture;

namespace {

constexpr qint64 kMiB = 1024 * 1024;
constexpr qint64 kSize = 256 * kMiB;
constexpr qint64 kChunk = 65536;
constexpr int kRuns = 3;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

bool writeContent(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    std::mt19937_64 gen{42};
    std::vector<std::uint64_t> block(kMiB / 8);
    for (qint64 i = 0; i < kSize / kMiB; ++i) {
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

    void start(const QStringList& args) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), home.path());
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.path() + QStringLiteral("/.config"));
        proc.setProcessEnvironment(env);
        proc.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        proc.start(QStringLiteral(VEXORA_FILE_PEER_PATH), args);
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

// Rate and CPU between the first intermediate and the final report.
void span(const QList<QJsonObject>& r, double* mib, double* ms, double* cpuMs, qint64* bytes) {
    const QJsonObject a = r.first(), b = r.last();
    *bytes =
        b.value(QLatin1String("bytes")).toInteger() - a.value(QLatin1String("bytes")).toInteger();
    *mib = double(*bytes) / kMiB;
    *ms = b.value(QLatin1String("ms")).toDouble() - a.value(QLatin1String("ms")).toDouble();
    *cpuMs =
        b.value(QLatin1String("cpu_ms")).toDouble() - a.value(QLatin1String("cpu_ms")).toDouble();
}

Outcome transfer(TestServerFixture& server, const QString& file, bool relay, int run) {
    server.controlPost(QStringLiteral("/test/ws/clear"));
    QJsonArray kinds;
    if (relay)
        kinds.append(QStringLiteral("ice-file"));
    server.controlPost(QStringLiteral("/test/ws/drop-signal"), {{QStringLiteral("kinds"), kinds}});
    const QString url = server.signalUrl().toString();
    const QString rid =
        QStringLiteral("BR%1%2").arg(relay ? 1 : 0).arg(run, 6, 10, QLatin1Char('0'));
    const QString sid =
        QStringLiteral("BS%1%2").arg(relay ? 1 : 0).arg(run, 6, 10, QLatin1Char('0'));
    Peer receiver, sender;
    receiver.start({QStringLiteral("--url"), url, QStringLiteral("--id"), rid,
                    QStringLiteral("--peer"), sid, QStringLiteral("--recv")});
    if (!receiver.waitFor(QStringLiteral("ready"), 30000))
        return {};
    sender.start({QStringLiteral("--url"), url, QStringLiteral("--id"), sid,
                  QStringLiteral("--peer"), rid, QStringLiteral("--send"), file});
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
        got.last().value(QLatin1String("bytes")).toInteger() != kSize)
        return {};
    Outcome o;
    double mib = 0, ms = 0, cpu = 0;
    qint64 bytes = 0;
    span(got, &mib, &ms, &cpu, &bytes);
    o.rate = mib / (ms / 1000.0);
    o.receiverCpuUs = cpu * 1000.0 / (double(bytes) / kChunk);
    span(sent, &mib, &ms, &cpu, &bytes);
    o.senderCpuUs = cpu * 1000.0 / (double(bytes) / kChunk);
    return o;
}

// What one chunk message costs at least: base64 and compact JSON (sender),
// JSON parse and base64 decode (receiver).
void chunkReference(double* encodeUs, double* decodeUs) {
    const QByteArray data(int(kChunk), 'x');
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

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir work;
    qputenv("VEXORA_TESTSERVER", VEXORA_TESTSERVER_PATH);
    TestServerFixture server;
    if (!work.isValid() || !server.start()) {
        std::fprintf(stderr, "file transfer bench: %s\n", qPrintable(server.error()));
        return 1;
    }
    server.trustCa();
    const QString file = work.filePath(QStringLiteral("bench-256MiB.bin"));
    if (!writeContent(file))
        return 1;
    std::vector<double> copy, direct, relay, senderCpu, receiverCpu;
    for (int i = 0; i < kRuns; ++i) {
        copy.push_back(copyRate(file, work.filePath(QStringLiteral("copy.bin"))));
        direct.push_back(transfer(server, file, false, i).rate);
        const Outcome r = transfer(server, file, true, i);
        relay.push_back(r.rate);
        senderCpu.push_back(r.senderCpuUs);
        receiverCpu.push_back(r.receiverCpuUs);
    }
    double encodeUs = 0, decodeUs = 0;
    chunkReference(&encodeUs, &decodeUs);
    using vexora::bench::printRow;
    printRow("file 256 MiB direct path (loopback)", median(direct), "MiB/s", "file copy MiB/s",
             median(copy));
    printRow("file 256 MiB over signalling", median(relay), "MiB/s", "direct path MiB/s",
             median(direct));
    printRow("relay sender GUI thread per 64 KiB chunk", median(senderCpu), "us",
             "base64+JSON encode us", encodeUs);
    printRow("relay receiver GUI thread per 64 KiB chunk", median(receiverCpu), "us",
             "JSON+base64 decode us", decodeUs);
    return 0;
}
