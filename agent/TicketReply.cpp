/*
 * Turns help-ticket replies into plain structs, reading every id through ticketId so that a
 * missing or unusable number becomes 0.
 */
#include "agent/TicketReply.h"

#include "session/PeerNumber.h"

#include <QJsonObject>

namespace vexora {

qint64 TicketReply::ticketId(const QJsonValue& v) {
    return PeerNumber::toInt64(v).value_or(0);
}

TicketReply::Created TicketReply::created(const QJsonValue& json) {
    const QJsonObject o = json.toObject();
    Created c;
    c.id = ticketId(o.value(QLatin1String("id")));
    const QJsonValue status = o.value(QLatin1String("status"));
    c.status = status.isString() ? status.toString() : QStringLiteral("waiting");
    return c;
}

TicketReply::Current TicketReply::current(const QJsonValue& json) {
    Current c;
    const QJsonValue ticket = json.toObject().value(QLatin1String("ticket"));
    // A missing or non-object "ticket" means no ticket: the default Current comes back with
    // hasTicket false.
    if (!ticket.isObject())
        return c;
    const QJsonObject t = ticket.toObject();
    c.hasTicket = true;
    c.id = ticketId(t.value(QLatin1String("id")));
    // A fault_type that is not a string becomes empty. An unknown status leaves status empty,
    // while id and fault are still set.
    c.fault = t.value(QLatin1String("fault_type")).toString();
    const QString status = t.value(QLatin1String("status")).toString();
    if (status == QLatin1String("waiting") || status == QLatin1String("handling"))
        c.status = status;
    return c;
}

}  // namespace vexora
