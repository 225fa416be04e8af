#pragma once

#include "core/UniqueFd.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace vexora {

class P2PTransport;
class Signaling;
class TransportGate;

// Sends one file at a time to a peer: announces it with "file_xfer_start",
// tries a direct transport of its own ("ice-file" candidates over signalling)
// and, when that has not connected after kWatchdogMs or refuses the file, sends
// base64 "file_xfer_chunk" pieces through the server. Every started transfer
// ends with one final log line and one final report, and with at least one
// "file_xfer_done".
//
// Success is the receiver's word: a receiver whose acknowledgements say
// "confirms" true places the file itself once every byte has arrived and
// answers with "file_xfer_ack" "saved" true. Once the data are all out (the
// direct transport has had every packet acknowledged, or the relay's receiver
// reports holding them all) this side sends "file_xfer_done" ok true and waits
// for that word, saying so (awaitingConfirmation), for up to kConfirmMs; it
// sends the done again each time signalling reconnects and every
// kConfirmRepeatMs, since the first may have gone into a connection that had
// died unnoticed. No word within the bound ends the transfer as failed. A
// receiver that never said "confirms" (an older one, or one that this side
// never heard) is taken at the transport's word, as before.
//
// The receiver's "file_xfer_ack" ok false ends a transfer as failed, and
// turns one that this side had finished into a failure after all (finished
// is then emitted once more). Its acknowledgements with ok true report in
// "received" the bytes that it holds from the start of the file on: the relay
// never runs more than kRelayAheadBytes ahead of that, sends "file_xfer_done"
// only once the receiver holds the whole file, and sends again from there
// what did not arrive (after a reconnection of signalling, or when the
// receiver reports the same count twice while the relay waits for it). A
// transfer whose receiver has gone ends as failed: on the direct path when no
// data have been acknowledged for kWatchdogMs; on the relay path when a
// receiver that acknowledges (ok true) has said nothing for kRelaySilenceMs
// while the relay sent or waited for it (seconds in which the socket's
// backlog let nothing go, as behind a frozen server, up to kHeldUpMaxMs in a
// row, and seconds in which a long message arrives in parts, ahead of any
// answer, do not count; seconds without signalling do). While signalling is
// down the relay waits, within that bound, for the reconnection;
// "file_xfer_done" waits for it too. A relay that waits for the receiver
// sends its last piece again every kRelayKeepAliveMs, so that the receiver,
// whose acknowledgements may be held up on their way, does not take the wait
// for a vanished sender. A receiver whose reports have sent the relay back
// kMaxRewindsWithoutProgress times without its count ever rising past its
// highest, for longer than the no-progress bound, ends the transfer as failed.
//
// Lives on the GUI thread. While the direct path carries the data, the
// transport's thread reads `file` and reports progress; every step that takes
// the file back first closes the transport's gate and cancels its file, and
// the transport's thread is joined elsewhere (TransportGate).
class FileSender : public QObject {
    Q_OBJECT
public:
    FileSender(Signaling* sig, QObject* parent = nullptr);
    ~FileSender() override;

    bool start(const QString& path, const QString& to, const QString& callId,
               const QString& destDir);
    // Sends the file already open as `file` (read from where it stands, as
    // checked), under `name`.
    bool start(UniqueFd file, const QString& name, const QString& to, const QString& callId,
               const QString& destDir);
    void cancel();
    // Tests shorten the no-progress bound (kNoProgressMs).
    void setNoProgressBoundMs(int ms) { noProgressMs_ = ms; }

    // 0 not yet known, 1 direct, 2 relay (the same numbers on the receiving side).
    static constexpr int kChannelNone = 0;
    static constexpr int kChannelDirect = 1;
    static constexpr int kChannelRelay = 2;
    static constexpr int kWatchdogMs = 6000;
    static constexpr int kChunkIntervalMs = 2;
    static constexpr qint64 kChunkBytes = 65536;
    static constexpr qint64 kMaxQueuedBytes = 4 * 1024 * 1024 - 1;
    // The relay pump's work per tick: the thread also reads the receiver's
    // acknowledgements and everything else that signalling brings.
    static constexpr int kPumpSliceMs = 20;
    static constexpr quint64 kProgressStep = 1024 * 1024;
    static constexpr int kStallCheckMs = 1000;
    // Relayed pieces reach the receiver seconds after they leave (this socket,
    // the server and the receiver's socket hold megabytes between them), and its
    // acknowledgements lag by as much: 8 s measured on a loaded machine. A relay
    // that hears nothing for this long while it sends has lost its receiver.
    static constexpr int kRelaySilenceMs = 30000;
    // A receiver that acknowledges is never left further behind than this: a
    // vanished one gets no more than this pushed towards it through the server.
    static constexpr quint64 kRelayAheadBytes = 64ull * 1024 * 1024;
    // While the relay waits for the receiver, its last piece goes again this
    // often: well inside the receiver's silence bound.
    static constexpr int kRelayKeepAliveMs = 5000;
    // A receiver whose count stands still while its reports keep sending the
    // relay back (one that lies, or always loses the same piece) would be sent
    // the same bytes for ever. One that really lost data repeats its old count
    // while the repeat is still on its way, and one reading a long message ahead
    // of the pieces repeats it for as long as that takes (40 s seen behind a
    // slow link): so both a few rewinds and twice the silence bound.
    static constexpr int kMaxRewindsWithoutProgress = 4;
    static constexpr int kNoProgressMs = 2 * kRelaySilenceMs;
    // Seconds in which the relay's socket let nothing go count as a frozen
    // server's, not as the receiver's silence, only up to this: behind a
    // connection that died unnoticed the backlog never drains.
    static constexpr int kHeldUpMaxMs = 2 * kRelaySilenceMs;
    // The wait for the receiver's confirmation: long enough for signalling to
    // notice a dead connection and come back.
    static constexpr int kConfirmMs = 180000;
    static constexpr int kConfirmRepeatMs = 10000;

signals:
    void progress(QString name, qulonglong sent, qulonglong total, bool done, int channel);
    void log(QString line);
    // The outcome of a started transfer, emitted just before its final progress
    // report (which cannot tell success from failure); once more with ok false
    // when the receiver reports afterwards that it could not keep the file.
    void finished(QString name, bool ok);
    // Every byte is out; the transfer waits for the receiver to confirm that it saved the file.
    void awaitingConfirmation(QString name);

public slots:
    void sendNextChunk();
    void onWatchdog();
    void onSignalMsg(QString type, QJsonObject payload);
    void onP2PConnected();
    void finishP2P(bool ok);

private:
    // Announces file_, open, as name_.
    bool begin(const QString& to, const QString& callId, const QString& destDir);
    void createP2P();
    void releaseP2P();
    void fallBack();
    // The relay has sent kRelayAheadBytes more than the receiver holds.
    bool relayTooFarAhead() const;
    // Sends again from `offset`, which the receiver holds.
    void rewind(quint64 offset);
    // sent_, read under the lock that guards the transport thread's writes.
    quint64 sentNow() const;
    void finish(bool ok);
    // Every byte is out: the done goes, and the transfer waits for the receiver's word.
    void awaitConfirmation();
    void sendDone(bool ok);
    void sendPiece(quint64 offset, const QByteArray& data);
    // Sends the last piece again when none went for kRelayKeepAliveMs.
    void keepAlive();
    void reportProgress(int channel);
    void onSignalingLost();
    void onSignalingBack();
    void onAck(const QJsonObject& payload);
    // The receiver holds `held` of the `sent` bytes, by its acknowledgement.
    void takeReport(quint64 held, quint64 sent);
    void checkStall();
    QJsonObject envelope() const;
    std::size_t readAt(quint64 offset, std::uint8_t* buf, std::size_t len);

    QPointer<Signaling> sig_;  // not owned; may be null, or go before this does
    QFile file_;
    // The direct path reads ahead in blocks: its packets ask for 1 KiB each, in
    // order, apart from repeats. Used by whichever thread reads `file`.
    static constexpr std::size_t kReadBlockBytes = 256 * 1024;
    std::vector<std::uint8_t> block_;
    quint64 blockOffset_ = 0;
    QTimer chunkTimer_;
    QTimer watchdog_;
    QTimer stallCheck_;
    // Since the receiver's last sign: data acknowledged on the direct path, an
    // acknowledgement on the relay path.
    QElapsedTimer lastSign_;
    QElapsedTimer lastPiece_;  // since a relayed piece last went
    std::unique_ptr<P2PTransport> p2p_;
    std::shared_ptr<TransportGate> gate_;  // p2p_'s way to this object
    QString to_;
    QString callId_;
    QString destDir_;
    QString name_;
    quint64 xferId_ = 0;
    quint64 size_ = 0;
    quint64 sent_ = 0;  // written by the transport's thread while the direct path runs
    quint64 lastProgress_ = 0;
    bool active_ = false;
    bool p2pConnected_ = false;
    bool fellBack_ = false;
    bool peerAcks_ = false;     // the receiver acknowledges this transfer
    bool peerReports_ = false;  // its acknowledgements say what it holds
    // What the receiver holds (by its last acknowledgement); a receiver that
    // does not say counts as holding what had been sent when it acknowledged.
    quint64 reported_ = 0;
    quint64 highestReported_ = 0;     // the most the receiver ever reported holding
    int rewindsWithoutProgress_ = 0;  // sent back by its reports since that rose
    QElapsedTimer sinceProgress_;     // since that rose (or the relay began)
    int noProgressMs_ = kNoProgressMs;
    bool waitingForPeer_ = false;         // the relay waits for the receiver's report
    std::atomic<quint64> directSent_{0};  // written by the transport's thread
    quint64 stallSeen_ = 0;               // the count of data sent at the last check
    quint64 endedXferId_ = 0;             // the last transfer, while it counts as delivered
    bool peerConfirms_ = false;           // the receiver confirms what it saved
    bool confirming_ = false;             // waiting for that confirmation
    bool doneSent_ = false;               // "file_xfer_done" went for this transfer
    QElapsedTimer confirmClock_;          // since the wait began
    QElapsedTimer doneClock_;             // since the done last went
    QElapsedTimer heldUpFor_;             // since the relay's socket last let something go
};

}  // namespace vexora
