// Signalling messages as the server delivers them, handled by the signalling
// client and by the file-transfer components that listen to it. Each record is
// one event: 't' + a text message, 'b' + a binary message, or 'e' + "peer\n
// source path": a requested file (the controller's mode). The file-transfer
// messages go to the receiver as the session does with them; binary messages
// are unwrapped as relayed media frames.
//
// Two things are changed on the way, because the fuzzer runs as root: a
// "dest_dir" the peer names becomes a folder inside the scratch folder, and
// "p2p" is dropped (a direct path would open a socket and ask public STUN
// servers). The candidate payloads themselves have a target of their own.
#include "core/Signaling.h"
#include "core/transfer/FileReceiver.h"
#include "core/transfer/FileSender.h"
#include "session/MediaFrame.h"
#include "session/RelayEnvelope.h"
#include "tests/fuzz/FuzzCheck.h"
#include "tests/fuzz/FuzzQt.h"
#include "tests/fuzz/FuzzRecords.h"

#include <QDir>

using namespace vexora;

namespace {

QString scratch(const char* sub) {
    return fuzz::scratchDir() + QLatin1Char('/') + QLatin1String(sub);
}

QJsonObject confined(QJsonObject start) {
    start.remove(QStringLiteral("p2p"));
    const QJsonValue dest = start.value(QLatin1String("dest_dir"));
    if (dest.isString() && !dest.toString().isEmpty())
        start.insert(QStringLiteral("dest_dir"), scratch("dest"));
    return start;
}

void dispatch(FileReceiver& receiver, const QString& type, const QJsonObject& payload) {
    if (type == QLatin1String("file_xfer_start"))
        receiver.onStart(confined(payload));
    else if (type == QLatin1String("file_xfer_chunk"))
        receiver.onChunk(payload);
    else if (type == QLatin1String("file_xfer_done"))
        receiver.onDone(payload);
}

void onBinary(const QByteArray& message) {
    const QByteArrayView frame = RelayEnvelope::unwrap(message);
    const MediaFrame m(reinterpret_cast<const uint8_t*>(frame.data()), size_t(frame.size()));
    if (m.valid())
        m.pcmFrames();
}

void expect(FileReceiver& receiver, const QByteArray& text) {
    const int nl = text.indexOf('\n');
    receiver.setRequestedOnly(true);
    receiver.expectTransfer(QString::fromUtf8(text.left(nl)), QString::fromUtf8(text.mid(nl + 1)),
                            scratch("requested"));
}

void clearFolders() {
    for (const char* sub : {"dest", "requested", "home"}) {
        QDir d(scratch(sub));
        d.removeRecursively();
        d.mkpath(QStringLiteral("."));
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** argv) {
    fuzz::startCoreApplication((*argv)[0]);
    fuzz::scratchDir();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    {
        Signaling sig;
        FileReceiver receiver(&sig);
        FileSender sender(&sig);
        QObject::connect(&sig, &Signaling::messageReceived, &sender, &FileSender::onSignalMsg);
        QObject::connect(&sig, &Signaling::messageReceived, &receiver,
                         [&receiver](const QString& type, const QJsonObject& payload) {
                             dispatch(receiver, type, payload);
                         });
        QObject::connect(&sig, &Signaling::binaryReceived, &onBinary);
        QObject::connect(&receiver, &FileReceiver::progress,
                         [](const QString&, qulonglong received, qulonglong total, bool, int) {
                             fuzz::check(received <= total, "progress within the file");
                         });
        fuzz::FuzzRecords records(data, size);
        const std::uint8_t* record = nullptr;
        std::size_t length = 0;
        while (records.next(&record, &length)) {
            if (length == 0)
                continue;
            const QByteArray rest(reinterpret_cast<const char*>(record) + 1, qsizetype(length - 1));
            if (record[0] == 't')
                sig.onTextMessage(QString::fromUtf8(rest));
            else if (record[0] == 'b')
                sig.onBinaryMessage(rest);
            else if (record[0] == 'e')
                expect(receiver, rest);
        }
    }
    clearFolders();
    return 0;
}
