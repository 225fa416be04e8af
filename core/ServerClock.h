#pragma once

#include <QByteArray>
#include <QtGlobal>

namespace vexora {

// The server's time as its replies tell it (the HTTP "Date" header), carried
// forward on the monotonic clock. Deadlines that the server sends ("expires_at")
// are the server's times; comparing them with this machine's date would be off
// by however far this machine's clock is off, and would move when it is set.
//
// Threads: used on the thread of the REST client that feeds it.
class ServerClock {
public:
    // A reply's "Date" value (IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT")
    // received now; a value that does not parse changes nothing.
    void noteDate(const QByteArray& httpDate);
    // The server's time in epoch seconds, taken as received now.
    void noteServerSecs(qint64 secs);
    bool known() const { return sampleSteadyMs_ >= 0; }
    // The server's time now in epoch milliseconds; the local date while no
    // reply has told it yet.
    qint64 nowMs() const;
    qint64 nowSecs() const { return nowMs() / 1000; }

    // The parsed value of a "Date" header in epoch seconds; -1 when it is not one.
    static qint64 parseHttpDate(const QByteArray& httpDate);

private:
    qint64 sampleServerMs_ = 0;
    qint64 sampleSteadyMs_ = -1;
};

}  // namespace vexora
