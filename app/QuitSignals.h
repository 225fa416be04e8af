#pragma once

#include <QObject>

class QSocketNotifier;

namespace vexora {

// SIGTERM, SIGINT and SIGHUP (a logout, a shutdown, Ctrl+C, a closed
// terminal) turned into a Qt signal on the thread that made this object, so
// that the program can end as its own quit does instead of dying mid-session.
// The handler only writes a byte to a pipe (all it may safely do); a socket
// notifier reads it. One object per process; on destruction the signals get
// their default action back.
class QuitSignals : public QObject {
    Q_OBJECT
public:
    explicit QuitSignals(QObject* parent = nullptr);
    ~QuitSignals() override;
    QuitSignals(const QuitSignals&) = delete;
    QuitSignals& operator=(const QuitSignals&) = delete;

    // False when the pipe or a handler could not be set up (the signals then
    // keep their default action).
    bool installed() const { return notifier_ != nullptr; }

signals:
    void received(int signalNumber);

private:
    void onReadable();

    QSocketNotifier* notifier_ = nullptr;  // Qt child
};

}  // namespace vexora
