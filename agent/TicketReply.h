#pragma once

#include <QJsonValue>
#include <QString>

namespace vexora {

// What the agent reads from the server's help-ticket replies. A ticket "id" is
// a JSON number truncated to an integer; one that is not a number, not finite
// or beyond 64 bits counts as absent (0).
class TicketReply {
public:
    struct Created {
        qint64 id = 0;
        QString status;  // "waiting" when absent or not a string
    };
    struct Current {
        bool hasTicket = false;  // "ticket" is an object: id and fault are to be taken
        qint64 id = 0;
        QString fault;
        // "waiting" or "handling"; any other status, or no ticket, is empty.
        QString status;
    };

    static qint64 ticketId(const QJsonValue& v);
    static Created created(const QJsonValue& json);
    static Current current(const QJsonValue& json);
};

}  // namespace vexora
