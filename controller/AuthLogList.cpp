/*
 * Loads the operator's own last 100 authorisation log entries and rewrites the log tree from them.
 * Each refresh takes the next number from sent_ and the login epoch; a reply is applied only when
 * it is ok, of the same login and not older than applied_, so answers arriving out of order never
 * replace newer rows. apply clears the tree and writes seven columns per entry, each server string
 * passed through OutsideText::plain and method and mode turned into labels.
 */
#include "controller/AuthLogList.h"

#include "controller/ConnectTexts.h"
#include "controller/CtlWindow.h"
#include "core/RestClient.h"
#include "widgets/OutsideText.h"

#include <QDateTime>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QTreeWidget>

#include <cmath>

namespace vexora {

AuthLogList::AuthLogList(CtlWindow* window, RestClient* rest, QTreeWidget* tree)
    : QObject(window), window_(window), rest_(rest), tree_(tree) {}

void AuthLogList::refresh() {
    if (!window_->loggedIn())
        return;
    const quint64 seq = ++sent_;
    const int epoch = window_->loginEpoch();
    rest_->get(QStringLiteral("/api/v1/auth-logs?mine=1&limit=100"), this,
               [this, seq, epoch](const RestReply& reply) {
                   // An ended login's answer, or one older than the list, changes nothing.
                   if (epoch != window_->loginEpoch() || seq < applied_ || !reply.ok)
                       return;
                   applied_ = seq;
                   apply(reply.json);
               });
}

void AuthLogList::apply(const QJsonValue& json) {
    // The list is replaced as a whole, never merged with earlier rows.
    tree_->clear();
    const auto text = [](const QJsonObject& o, const char* key) {
        return OutsideText::plain(o.value(QLatin1String(key)).toString());
    };
    for (const QJsonValue& v : json.toArray()) {
        const QJsonObject e = v.toObject();
        auto* item = new QTreeWidgetItem(tree_);
        item->setText(0, timeCell(e.value(QLatin1String("ts"))));
        item->setText(1, text(e, "cafe_name"));
        item->setText(2, text(e, "device_name"));
        item->setText(3, methodLabel(text(e, "method")));
        item->setText(4, text(e, "approver_name"));
        item->setText(5, text(e, "result"));
        item->setText(6, modeLabel(text(e, "mode")));
    }
}

QString AuthLogList::methodLabel(const QString& method) {
    static const QHash<QString, QString> labels{
        {QStringLiteral("staff"), QStringLiteral("员工审批")},
        {QStringLiteral("owner"), QStringLiteral("老板审批")},
        {QStringLiteral("help_exempt"), QStringLiteral("工单免审")},
        {QStringLiteral("device_exempt"), QStringLiteral("设备免审")},
        {QStringLiteral("auto"), QStringLiteral("自动通过")},
        {QStringLiteral("invite"), QStringLiteral("邀请协助")},
    };
    // A key not in the table is shown as sent, e.g. "sso" stays "sso".
    return labels.value(method, method);
}

QString AuthLogList::timeCell(const QJsonValue& ts) {
    if (!ts.isDouble())
        return QString();
    // Converting a value outside the 64-bit range (or NaN) is undefined.
    const double d = std::trunc(ts.toDouble());
    constexpr double kLimit = 9223372036854775808.0;  // 2^63, exact as a double
    // Zero and negative values are rejected by d < 1, and 2^63 or more because it does not fit a
    // qint64.
    if (!std::isfinite(d) || d < 1 || d >= kLimit)
        return QString();
    // Out of QDateTime's range the date is invalid and the text empty.
    return QDateTime::fromSecsSinceEpoch(qint64(d)).toString(QStringLiteral("MM-dd HH:mm"));
}

}  // namespace vexora
