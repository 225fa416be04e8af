/*
 * Fills the pending-approvals tree from the server and opens approval dialogs from its rows.
 * refresh passes through gate_ and tags its request with the login epoch, so a reply from another
 * login is dropped. Each row keeps the whole request JSON in its UserRole data, which openRow
 * hands to open. A dialog's decided signal shows its text in the status line and refreshes the
 * list again.
 */
#include "controller/ApprovalList.h"

#include "controller/ApprovalDialog.h"
#include "controller/ConnectTexts.h"
#include "controller/CtlWindow.h"
#include "controller/FormatTime.h"
#include "controller/JsonNumber.h"
#include "controller/LoginDialogs.h"
#include "core/RestClient.h"
#include "widgets/OutsideText.h"

#include <QJsonArray>
#include <QSet>
#include <QTabWidget>
#include <QTreeWidget>

namespace vexora {

ApprovalList::ApprovalList(CtlWindow* window, LoginDialogs* dialogs)
    : QObject(window), w_(window), dialogs_(dialogs) {}

void ApprovalList::refresh() {
    // Nothing is sent while logged out or when gate_.begin() refuses.
    if (!w_->loggedIn() || !gate_.begin())
        return;
    const int epoch = w_->loginEpoch();
    w_->restClient->get(
        QStringLiteral("/api/v1/authz/pending"), this, [this, epoch](const RestReply& reply) {
            // This returns before gate_.end(); reset() is what clears the gate for the new login.
            if (epoch != w_->loginEpoch())
                return;
            // A failed reply leaves the old rows and tab title as they were.
            if (reply.ok) {
                QTreeWidget* tree = w_->approvalTree;
                tree->clear();
                QSet<qint64> listed;
                for (const QJsonValue& v : reply.json.toArray()) {
                    const QJsonObject r = v.toObject();
                    // One row per request: the first entry wins. Entries without an
                    // id cannot be told apart, so each keeps its row.
                    const qint64 id = jsonInt64(r.value(QLatin1String("id")));
                    // Two entries with id 7 give one row; two entries without an id both read 0
                    // and give two rows.
                    if (id != 0 && listed.contains(id))
                        continue;
                    listed.insert(id);
                    const auto str = [&r](const char* key) {
                        return OutsideText::plain(r.value(QLatin1String(key)).toString());
                    };
                    auto* item = new QTreeWidgetItem(tree);
                    item->setText(0, str("operator_name"));
                    item->setText(1, str("cafe_name"));
                    item->setText(2, str("device_name").isEmpty() ? str("device_sig_id")
                                                                  : str("device_name"));
                    item->setText(3, modeLabel(str("mode")));
                    item->setText(4, formatTime(jsonInt64(r.value(QLatin1String("created_at")))));
                    // The whole request is kept on the row so a dialog can be built from it
                    // without asking the server again.
                    item->setData(0, Qt::UserRole, r);
                }
                const int n = tree->topLevelItemCount();
                // The count is of rows after duplicates are dropped, e.g. 3 rows give "待我审批(3)".
                w_->workTabs->setTabText(
                    2, n > 0 ? QStringLiteral("待我审批(%1)").arg(n) : QStringLiteral("待我审批"));
            }
            // When gate_.end() returns true, the list is refreshed once more.
            if (gate_.end())
                refresh();
        });
}

ApprovalDialog* ApprovalList::open(const QJsonObject& request) {
    auto* dlg = new ApprovalDialog(w_->restClient, request, w_);
    dialogs_->track(dlg);
    connect(dlg, &ApprovalDialog::decided, this, [this](const QString& text) {
        w_->showStatus(text, 6000);
        refresh();
    });
    dlg->show();
    dlg->raise();
    return dlg;
}

void ApprovalList::openSelected() {
    QTreeWidgetItem* item = w_->approvalTree->currentItem();
    // A button that does nothing at all looks broken: it says what it needs.
    if (!item)
        w_->showStatus(QStringLiteral("请先在列表中选择一条申请"), 4000);
    // openRow ignores a null item, so without a selection only the hint is shown.
    openRow(item);
}

void ApprovalList::openRow(QTreeWidgetItem* item) {
    if (item)
        open(item->data(0, Qt::UserRole).toJsonObject());
}

}  // namespace vexora
