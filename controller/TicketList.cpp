/*
 * Fills the ticket tree of tab 1 and sends claim and close requests. refresh() fetches the waiting
 * tickets, which replace the tree, then the handling tickets, which are appended. gate_ lets a
 * refresh begin only when begin() agrees, and when end() returns true another refresh starts at
 * once. Every reply callback compares the login epoch it captured with the current one and does
 * nothing after a change. A successful claim hands the device signature, password and grant to the
 * window's placeCall; close asks the user first and refreshes after the server answers.
 */
#include "controller/TicketList.h"

#include "controller/ConnectFlow.h"
#include "controller/CtlWindow.h"
#include "controller/FormatTime.h"
#include "controller/JsonNumber.h"
#include "controller/LoginDialogs.h"
#include "controller/PlainMessageBox.h"
#include "core/RestClient.h"
#include "widgets/OutsideText.h"

#include <QJsonArray>
#include <QSet>
#include <QTabWidget>
#include <QTreeWidget>

namespace vexora {
namespace {

// fill() compares column 4 with this string to count the waiting rows, so statusText and the count
// must use the same text.
const QString kWaitingText = QStringLiteral("等待接入");
// How long, in milliseconds, the selection hint stays in the status line.
constexpr int kHintMs = 4000;

// Column 4 text: "waiting" gets fixed wording, "handling" names its handler when one is given, and
// any other status is shown as OutsideText::plain makes it.
QString statusText(const QJsonObject& t) {
    const QString status = t.value(QLatin1String("status")).toString();
    if (status == QLatin1String("waiting"))
        return kWaitingText;
    if (status == QLatin1String("handling")) {
        const QString handler = t.value(QLatin1String("handler_name")).toString();
        return handler.isEmpty() ? QStringLiteral("处理中")
                                 : QStringLiteral("处理中(%1)").arg(OutsideText::plain(handler));
    }
    return OutsideText::plain(status);
}

}  // namespace

TicketList::TicketList(CtlWindow* window, LoginDialogs* dialogs)
    : QObject(window), w_(window), dialogs_(dialogs) {}

void TicketList::refresh() {
    // Does nothing when logged out or when gate_.begin() refuses; the epoch captured below makes
    // replies of an earlier login change nothing.
    if (!w_->loggedIn() || !gate_.begin())
        return;
    const int epoch = w_->loginEpoch();
    w_->restClient->get(QStringLiteral("/api/v1/ctrl/help-tickets?status=waiting"), this,
                        [this, epoch](const RestReply& reply) {
                            if (epoch != w_->loginEpoch())
                                return;
                            // A reply that is not ok leaves the tree as it was, and the handling
                            // list is still fetched.
                            fill(reply, true);
                            // The handling list follows whatever the waiting one said.
                            fetchHandling(epoch);
                        });
}

void TicketList::fetchHandling(int epoch) {
    w_->restClient->get(QStringLiteral("/api/v1/ctrl/help-tickets?status=handling"), this,
                        [this, epoch](const RestReply& reply) {
                            if (epoch != w_->loginEpoch())
                                return;
                            // Appended, not replaced; finishRefresh runs whether or not this reply
                            // was ok, so the gate is ended.
                            fill(reply, false);
                            finishRefresh();
                        });
}

void TicketList::finishRefresh() {
    // When end() returns true, a whole new refresh starts, waiting list first.
    if (gate_.end())
        refresh();
}

bool TicketList::fill(const RestReply& reply, bool replace) {
    if (!reply.ok)
        return false;
    QTreeWidget* tree = w_->ticketTree;
    if (replace)
        tree->clear();
    // A ticket already listed (earlier in this reply, or kept from a list whose
    // request failed) keeps its first row.
    QSet<double> listed;
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
        listed.insert(tree->topLevelItem(i)->data(0, Qt::UserRole).toDouble());
    for (const QJsonValue& v : reply.json.toArray()) {
        const QJsonObject t = v.toObject();
        const double id = t.value(QLatin1String("id")).toDouble();
        if (listed.contains(id))
            continue;
        listed.insert(id);
        const auto str = [&t](const char* key) {
            return OutsideText::plain(t.value(QLatin1String(key)).toString());
        };
        auto* item = new QTreeWidgetItem(tree);
        item->setText(0, str("cafe_name"));
        // A device with no name is shown by its signature id.
        item->setText(1, str("device_name").isEmpty() ? str("device_sig_id") : str("device_name"));
        item->setText(2, str("fault_type"));
        item->setText(3, str("description"));
        item->setText(4, statusText(t));
        item->setText(5, formatTime(jsonInt64(t.value(QLatin1String("created_at")))));
        // The café and the description are cut at the column's edge: the
        // tooltip holds them whole.
        for (const auto& [column, key] : {std::pair{0, "cafe_name"}, std::pair{3, "description"}})
            item->setToolTip(column, OutsideText::toolTip(t.value(QLatin1String(key)).toString()));
        // Column 0's UserRole holds the id; the duplicate check, selectedId and claimRow read it
        // back from there.
        item->setData(0, Qt::UserRole, id);
    }
    // The count covers every row in the tree, rows kept from a failed reply included: 3 waiting
    // rows give "求助工单(3)", none gives the bare title.
    int waiting = 0;
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
        waiting += tree->topLevelItem(i)->text(4) == kWaitingText ? 1 : 0;
    w_->workTabs->setTabText(
        1, waiting > 0 ? QStringLiteral("求助工单(%1)").arg(waiting) : QStringLiteral("求助工单"));
    return true;
}

qint64 TicketList::selectedId() {
    const QTreeWidgetItem* item = w_->ticketTree->currentItem();
    // No current row gives 0; jsonInt64 turns the stored double back into an id.
    const qint64 id = item ? jsonInt64(item->data(0, Qt::UserRole).toDouble()) : 0;
    // A button that does nothing at all looks broken: it says what it needs.
    if (id < 1)
        w_->showStatus(QStringLiteral("请先在列表中选择一个工单"), kHintMs);
    return id;
}

void TicketList::claimSelected() {
    const qint64 id = selectedId();
    if (id >= 1)
        claim(id);
}

void TicketList::closeSelected() {
    const qint64 id = selectedId();
    if (id >= 1)
        close(id);
}

void TicketList::claimRow(QTreeWidgetItem* item) {
    // Ids below 1 are dropped by claim itself.
    if (item)
        claim(jsonInt64(item->data(0, Qt::UserRole).toDouble()));
}

void TicketList::claim(qint64 id) {
    ConnectFlow* flow = w_->connect_;
    // flow->connecting is shared with the connect flow: while it is set, a second claim returns at
    // once.
    if (id < 1 || flow->connecting)
        return;
    // Set before the request goes out, so a double click sends one claim.
    flow->connecting = true;
    w_->showStatus(QStringLiteral("正在接单…"), 0);
    const int epoch = w_->loginEpoch();
    w_->restClient->postJson(
        QStringLiteral("/api/v1/help-tickets/%1/claim").arg(id), QJsonObject(), this,
        [this, flow, id, epoch](const RestReply& reply) {
            if (epoch != w_->loginEpoch()) {
                // A reply of an earlier login is only logged.
                w_->appendLog(QStringLiteral("丢弃上次登录的接单答复 #%1").arg(id));
                return;
            }
            const QJsonObject o = reply.json.toObject();
            const QString sig = o.value(QLatin1String("device_sig_id")).toString();
            // Success needs both an ok reply and a device signature; an ok reply without one takes
            // the failure path with the default message.
            if (reply.ok && !sig.isEmpty()) {
                flow->lastName = QStringLiteral("工单 #%1").arg(id);
                flow->lastMode = QStringLiteral("control");
                // The ticket id goes along with the server's grant; connecting is left set on this
                // path.
                w_->placeCall(sig, QStringLiteral("control"),
                              o.value(QLatin1String("device_password")).toString(),
                              o.value(QLatin1String("grant")).toString(), id);
                refresh();
                return;
            }
            // Only the failure path clears connecting here, so the user can claim again.
            flow->connecting = false;
            plainWarning(
                w_, w_->windowTitle(),
                QStringLiteral("接单失败:") +
                    (reply.error.isEmpty() ? QStringLiteral("服务器未返回设备信息") : reply.error));
        });
}

void TicketList::close(qint64 id) {
    const int epoch = w_->loginEpoch();
    // The box is handed to dialogs_ below; the epoch is checked both when it is answered and when
    // the server replies.
    QWidget* box = plainQuestion(
        w_, w_->windowTitle(), QStringLiteral("确认该工单已处理完毕并关闭?"), [this, epoch, id] {
            // Logout closes the question; an answer given after it sends nothing.
            if (epoch != w_->loginEpoch())
                return;
            w_->restClient->postJson(
                QStringLiteral("/api/v1/help-tickets/%1/close").arg(id), QJsonObject(), this,
                [this, epoch](const RestReply& reply) {
                    if (epoch != w_->loginEpoch())
                        return;
                    // The outcome stays 6 seconds in the status line; ok or not, the list is then
                    // refreshed.
                    w_->showStatus(reply.ok ? QStringLiteral("工单已关闭")
                                            : QStringLiteral("关闭工单失败:") + reply.error,
                                   6000);
                    refresh();
                });
        });
    dialogs_->track(box);
}

}  // namespace vexora
