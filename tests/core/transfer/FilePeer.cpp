// A file sender or receiver in its own process, for the transfer tests: one
// signalling client, then either FileSenders (one per --send) or the one
// FileReceiver fed the way the session hub feeds it. Every report goes to
// stdout as one line "EV <json>". A receiver ends after --receipts receipts;
// a sender reports "finished" and runs until it is terminated.
//
//   vexora-file-peer --url wss://... --id ID --peer PEER
//       --send FILE [--send FILE ...] [--dest-dir DIR] [--stagger-ms N] [--cancel-at BYTES]
//       --recv [--requested-only] [--expect SRC=DIR ...] [--receipts N]
#include "core/JsonWire.h"
#include "core/Signaling.h"
#include "core/transfer/FileReceiver.h"
#include "core/transfer/FileSender.h"
#include "tests/support/FeedReceiver.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QTimer>

#include <cstdio>

#include <pthread.h>
#include <time.h>

using namespace vexora;

namespace {

// Every event carries the process's age and the CPU time of this (the GUI)
// thread; the benchmark reads rates and per-chunk costs from them.
QElapsedTimer age;
clockid_t guiClock;

double cpuMs(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

void emitEvent(QJsonObject o) {
    o.insert(QStringLiteral("ms"), double(age.nsecsElapsed()) / 1e6);
    o.insert(QStringLiteral("cpu_ms"), cpuMs(guiClock));
    std::fputs(("EV " + JsonWire::write(o) + "\n").constData(), stdout);
    std::fflush(stdout);
}

void logEvent(const QString& who, const QString& line) {
    emitEvent({{QStringLiteral("ev"), QStringLiteral("log")},
               {QStringLiteral("who"), who},
               {QStringLiteral("line"), line}});
}

QJsonObject progressEvent(const QString& who, const QString& name, qulonglong bytes,
                          qulonglong total, bool done, int channel) {
    return {{QStringLiteral("ev"), QStringLiteral("progress")},
            {QStringLiteral("who"), who},
            {QStringLiteral("name"), name},
            {QStringLiteral("bytes"), qint64(bytes)},
            {QStringLiteral("total"), qint64(total)},
            {QStringLiteral("done"), done},
            {QStringLiteral("channel"), channel}};
}

// What a transfer's side counts it as: its row's "✓ 完成" or failure.
QJsonObject outcomeEvent(const QString& who, const QString& name, bool ok) {
    return {{QStringLiteral("ev"), QStringLiteral("outcome")},
            {QStringLiteral("who"), who},
            {QStringLiteral("name"), name},
            {QStringLiteral("ok"), ok}};
}

void runSenders(const QCommandLineParser& args, Signaling* sig, int* pending) {
    const QStringList files = args.values(QStringLiteral("send"));
    const int stagger = args.value(QStringLiteral("stagger-ms")).toInt();
    const qulonglong cancelAt = args.value(QStringLiteral("cancel-at")).toULongLong();
    *pending = int(files.size());
    for (int i = 0; i < files.size(); ++i) {
        auto* sender = new FileSender(sig, sig);
        const QString who = QStringLiteral("sender%1").arg(i);
        QObject::connect(sender, &FileSender::log, sender,
                         [who](const QString& line) { logEvent(who, line); });
        QObject::connect(
            sender, &FileSender::finished, sender,
            [who](const QString& name, bool ok) { emitEvent(outcomeEvent(who, name, ok)); });
        QObject::connect(sender, &FileSender::awaitingConfirmation, sender,
                         [who](const QString& name) {
                             emitEvent({{QStringLiteral("ev"), QStringLiteral("awaiting")},
                                        {QStringLiteral("who"), who},
                                        {QStringLiteral("name"), name}});
                         });
        QObject::connect(
            sender, &FileSender::progress, sender,
            [sender, who, cancelAt, pending](const QString& name, qulonglong sent, qulonglong total,
                                             bool done, int channel) {
                emitEvent(progressEvent(who, name, sent, total, done, channel));
                if (!done && cancelAt > 0 && sent >= cancelAt)
                    QTimer::singleShot(0, sender, &FileSender::cancel);
                // The process stays until it is ended: leaving at once could cut off the
                // last messages still in the socket's kernel buffer.
                if (done && --*pending == 0)
                    emitEvent({{QStringLiteral("ev"), QStringLiteral("finished")}});
            },
            Qt::QueuedConnection);
        QTimer::singleShot(stagger * i, sender, [sender, &args, file = files.at(i)] {
            if (!sender->start(file, args.value(QStringLiteral("peer")), QStringLiteral("call-1"),
                               args.value(QStringLiteral("dest-dir"))))
                QCoreApplication::exit(2);
        });
    }
}

void runReceiver(const QCommandLineParser& args, Signaling* sig) {
    auto* receiver = new FileReceiver(sig, sig);
    receiver->setRequestedOnly(args.isSet(QStringLiteral("requested-only")));
    for (const QString& e : args.values(QStringLiteral("expect"))) {
        const int eq = e.indexOf(QLatin1Char('='));
        receiver->expectTransfer(args.value(QStringLiteral("peer")), e.left(eq), e.mid(eq + 1));
    }
    const int wanted = qMax(1, args.value(QStringLiteral("receipts")).toInt());
    // As the agent does, a receiver that stays answers a done that the sender
    // repeats because the first answer went into a connection that died.
    const bool stay = args.isSet(QStringLiteral("stay"));
    QObject::connect(receiver, &FileReceiver::log, receiver,
                     [](const QString& line) { logEvent(QStringLiteral("receiver"), line); });
    QObject::connect(receiver, &FileReceiver::finished, receiver, [](const QString& name, bool ok) {
        emitEvent(outcomeEvent(QStringLiteral("receiver"), name, ok));
    });
    QObject::connect(
        receiver, &FileReceiver::progress, receiver,
        [wanted, stay, count = 0](const QString& name, qulonglong bytes, qulonglong total, bool done,
                            int channel) mutable {
            emitEvent(progressEvent(QStringLiteral("receiver"), name, bytes, total, done, channel));
            if (done && ++count == wanted && !stay)
                QTimer::singleShot(0, qApp, &QCoreApplication::quit);
        },
        Qt::QueuedConnection);
    // What the session hub does with the announcements of its peers.
    QObject::connect(sig, &Signaling::messageReceived, receiver,
                     [receiver](const QString& type, const QJsonObject& payload) {
                         vexora::test::feedReceiver(*receiver, type, payload);
                     });
}

}  // namespace

int main(int argc, char** argv) {
    age.start();
    pthread_getcpuclockid(pthread_self(), &guiClock);
    QCoreApplication app(argc, argv);
    QCommandLineParser args;
    for (const char* name :
         {"url", "id", "peer", "send", "dest-dir", "stagger-ms", "cancel-at", "expect", "receipts"})
        args.addOption({QString::fromLatin1(name), QString(), QStringLiteral("value")});
    args.addOption({QStringLiteral("recv"), QString()});
    args.addOption({QStringLiteral("requested-only"), QString()});
    args.addOption({QStringLiteral("stay"), QString()});
    args.process(app);

    auto* sig = new Signaling(&app);
    int pending = 0;
    bool started = false;
    QObject::connect(sig, &Signaling::connected, sig, [&] {
        // The hello went out before this, so the server knows us from here on.
        emitEvent({{QStringLiteral("ev"), QStringLiteral("ready")}});
        if (started)
            return;
        started = true;
        if (args.isSet(QStringLiteral("recv"))) {
            runReceiver(args, sig);
            // Its receiver exists (and has swept what dead runs left).
            emitEvent({{QStringLiteral("ev"), QStringLiteral("receiving")}});
        } else
            runSenders(args, sig, &pending);
    });
    // Signalling's own notes (not the messages it sends and receives).
    QObject::connect(sig, &Signaling::logLine, sig, [](const QString& line) {
        if (!line.startsWith(QStringLiteral("→ ")) && !line.startsWith(QStringLiteral("← ")))
            logEvent(QStringLiteral("signaling"), line);
    });
    QObject::connect(sig, &Signaling::disconnected, sig, [](const QString& reason) {
        emitEvent({{QStringLiteral("ev"), QStringLiteral("disconnected")},
                   {QStringLiteral("reason"), reason}});
    });
    sig->connectTo(QUrl(args.value(QStringLiteral("url"))), args.value(QStringLiteral("id")),
                   QStringLiteral("token"));
    const int rc = app.exec();
    delete sig;  // flushes the last messages (the done of a transfer)
    return rc;
}
