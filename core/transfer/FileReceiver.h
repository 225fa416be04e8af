#pragma once

#include "core/UniqueFd.h"
#include "core/transfer/FilePlacement.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace vexora {

class P2PTransport;
class Signaling;
class TransportGate;

// Receives one file at a time, announced by "file_xfer_start": through a
// direct transport of its own until the first relay chunk of the transfer
// arrives, then from "file_xfer_chunk" messages only.
//
// A receipt is complete, and the file placed, as soon as every byte of
// [0, size) has been written, whichever path brought them: it does not wait
// for the sender's "file_xfer_done", which travels over signalling and may be
// held up there for minutes while the data came over the direct path. Placed,
// the file stays; the sender hears so by "file_xfer_ack" with "saved" true
// (sent when signalling is connected), and again in answer to every
// "file_xfer_done" of that transfer that arrives later (after the sender's
// signalling reconnected), so that the sender reports success only on the
// receiver's word. A done of a receipt that ended without its file is answered
// with ok false. A "file_xfer_done" ends a receipt that still lacks bytes as
// failed (ok false, or ok true with bytes missing); one that has them all is
// kept whatever the done says. After a direct receipt completes, its transport
// goes on answering the sender's repeats for kLingerMs, so that a lost last
// acknowledgement does not leave the sender's transport waiting.
//
// Received files stay where they belong: the announced name is reduced to its
// base name, nothing is written outside [0, size), the data go to a temporary
// file in the target folder that replaces the target only when every byte was
// written, and only the announcing peer may add data or close the receipt. The
// target folder is resolved once as a path that a peer names (PeerPath, its
// missing folders made) and held open: the partial file is made, renamed and
// removed relative to it. A name or folder that holds a NUL or text without a
// UTF-8 form is refused before anything is made. In
// requested-only mode (the controller) an announcement is accepted only for a
// transfer registered with expectTransfer(), and the file goes to the folder
// registered there.
//
// The sender hears about its receipt through "file_xfer_ack": ok false for an
// announcement that is not taken and for every receipt that ends without the
// file (a write error, missing bytes, a replacement, a silent sender; sent
// after a reconnection when signalling is down), ok true once the
// announcement is taken and then, on the relay path, with "received" the
// bytes held from the start of the file on: whenever kAckStepBytes more are
// held, about once a second while chunks arrive, once when they stop for
// kPauseAckMs, every kIdleAckMs while none come, and after a reconnection of
// signalling. The relaying sender keeps its lead over that count, so it must
// never wait for an acknowledgement that nothing would prompt. A receipt whose
// sender has said nothing for kSilenceMs ends as failed; the time in which this
// side's signalling receives a long message in parts does not count. Partial files are
// listed in the PartialFileJournal until they go. Every acknowledgement with ok
// true carries "confirms" true: this side confirms what it saved.
//
// Lives on the GUI thread. While the direct path carries the data, the
// transport's thread writes `file`; every step that takes the file back first
// closes the transport's gate and cancels its file (TransportGate).
class FileReceiver : public QObject {
    Q_OBJECT
public:
    FileReceiver(Signaling* sig, QObject* parent = nullptr);
    ~FileReceiver() override;

    void onStart(const QJsonObject& payload);
    void onChunk(const QJsonObject& payload);
    void onDone(const QJsonObject& payload);
    // Answers an announcement that is not taken with "file_xfer_ack" ok false,
    // so that its sender ends at once as failed instead of sending into the void.
    void refuseStart(const QJsonObject& payload);

    // Only announcements that match a registered request are accepted.
    void setRequestedOnly(bool on) { requestedOnly_ = on; }
    // A request of ours ("fs_get" of `srcPath` to `peer`) whose file is to be
    // stored in `destDir` (empty: the default receive folder). Each request
    // admits one announcement of that file's name from that peer. The file
    // replaces only `replaceable` (the entry that the operator agreed to
    // replace): any other of that name that is there when the announcement
    // comes, or by the time the receipt ends, stays and the receipt is
    // refused. Returns the request's id, for dropExpectation() and
    // expectationEnded().
    quint64 expectTransfer(const QString& peer, const QString& srcPath, const QString& destDir,
                           const std::optional<FilePlacement::Entry>& replaceable = std::nullopt);
    // The request ends unused (its row failed or went): no file is admitted for it.
    void dropExpectation(quint64 id);
    // Every request ends unused (the session ended), each told by expectationEnded().
    void endExpectations(const QString& why);

    // The download location (or home) + "/vexora-received", created if missing.
    static QString defaultReceiveFolder();

    static constexpr int kMaxExpectations = 64;
    // Longer than the sender's direct attempt, after which the relay begins.
    static constexpr int kSilenceMs = 30000;
    static constexpr int kSilenceCheckMs = 1000;
    static constexpr int kAliveAckMs = 1000;
    static constexpr quint64 kAckStepBytes = 8 * 1024 * 1024;
    static constexpr int kPauseAckMs = 250;
    static constexpr int kIdleAckMs = 5000;
    // How long a completed direct receipt's transport still answers the sender.
    static constexpr int kLingerMs = 10000;
    // Receipts remembered after their end, to answer a late "file_xfer_done".
    static constexpr int kMaxEnded = 16;

signals:
    void progress(QString name, qulonglong received, qulonglong total, bool done, int channel);
    void log(QString line);
    // The outcome of an accepted receipt, emitted once, just before its final
    // progress report (which cannot tell success from failure).
    void finished(QString name, bool ok);
    // A request ended without a receipt: its announcement came and was refused
    // (`why` says why), or endExpectations() ended it.
    void expectationEnded(quint64 id, QString why);

public slots:
    void onSignalMsg(QString type, QJsonObject payload);
    void finishP2P(bool ok);

private:
    struct Expectation {
        quint64 id = 0;
        QString peer;
        QString name;
        QString destDir;
        std::optional<FilePlacement::Entry> replaceable;
    };

    bool acceptedName(const QJsonObject& payload, QString* out);
    std::optional<Expectation> takeExpectation(const QString& peer, const QString& name);
    // Refuses an announcement, telling the request it matched (id 0: none) why.
    void refuseFor(const QJsonObject& payload, quint64 expectation, const QString& why);
    // The receipt's folder, resolved as a path that a peer names.
    bool openFolder(const QString& folder);
    bool openTarget();
    void removePart();
    void startP2P();
    bool writeAt(quint64 offset, const char* data, quint64 length);
    void stageAt(quint64 offset, const char* data, quint64 length);
    void flushStaged();
    bool fromPeer(const QJsonObject& payload);
    void releaseP2P();
    void discard();
    bool commit();
    // `tell`: the sender hears that the file was not kept.
    void finish(bool ok, bool tell);
    void abandon();
    void checkSilence();
    void tellSender(bool ok);
    void sendAck(const QString& to, const QJsonValue& callId, const QJsonValue& xferId, bool ok,
                 const QJsonValue& received = QJsonValue(), bool saved = false);
    // Every byte arrived over the direct path: the receipt completes.
    void completeDirect();
    // Answers a "file_xfer_done" of a receipt that already ended.
    void answerLateDone(const QJsonObject& payload);
    void endLinger();
    // The current receipt ends; a late "file_xfer_done" of it hears `kept`.
    void remember(bool kept);
    // The bytes written from the start of the file on.
    quint64 heldBytes();
    void onRelayPause();
    void onSignalingBack();
    void reportProgress(int channel);

    QPointer<Signaling> sig_;  // not owned; may be null, or go before this does
    QFile file_;               // the temporary file in the target folder
    UniqueFd folder_;          // the target folder
    QString folderPath_;
    QByteArray partName_;
    QString partPath_;  // as the journal has it
    QString name_;
    QString path_;
    QString from_;
    QString callId_;
    std::unique_ptr<P2PTransport> p2p_;
    std::shared_ptr<TransportGate> gate_;  // p2p_'s way to this object
    // The transport of a completed direct receipt, its gate closed, until kLingerMs.
    std::unique_ptr<P2PTransport> lingering_;
    std::shared_ptr<TransportGate> lingerGate_;
    QTimer linger_;
    struct Ended {
        QString from;
        QString callId;
        quint64 xferId = 0;
        quint64 size = 0;
        bool kept = false;
    };
    QList<Ended> ended_;  // newest last
    quint64 xferId_ = 0;
    quint64 size_ = 0;
    quint64 received_ = 0;
    quint64 lastProgress_ = 0;
    int channel_ = 0;
    // Steady milliseconds of the sender's last sign: a chunk, a candidate, data
    // on the direct path (written there by the transport's thread).
    std::atomic<qint64> lastSignMs_{0};
    QTimer silenceCheck_;
    QElapsedTimer ackClock_;
    QTimer pauseAck_;        // after the last relay chunk
    quint64 ackedHeld_ = 0;  // heldBytes() in the last acknowledgement

    // Written ranges (start -> end) and their total: a receipt is complete only
    // when they cover [0, size). Used by whichever thread owns `file`.
    std::map<quint64, quint64> ranges_;
    quint64 covered_ = 0;
    // Direct-path packets that continue each other, written as one block (a
    // write per 1 KiB packet cost more than the network). Counted as written
    // only once flushed; flushed before the file is taken back.
    static constexpr std::size_t kStageBytes = 256 * 1024;
    std::vector<char> staged_;
    quint64 stagedOffset_ = 0;
    bool writeFailed_ = false;
    bool refusedLogged_ = false;
    bool requestedOnly_ = false;
    QList<Expectation> expectations_;
    quint64 lastExpectation_ = 0;
    // The one entry that the current receipt may replace at its end: what was
    // under its name when it was announced (or, on request, what the operator
    // agreed to replace); none: it takes a free name only.
    std::optional<FilePlacement::Entry> replaceable_;
    QString commitFailure_;  // why the last commit did not place the file
};

}  // namespace vexora
