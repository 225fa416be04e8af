/*
 * Lets an operator invite colleagues to a device: load fills a checkable list from the colleagues
 * request, and send posts the ticked ids with the chosen mode to the invites endpoint. A reply
 * with a code is shown large in rich text; otherwise the reply's sent list is shown as plain text.
 * Results and errors share resultLabel, which switches its text format per reply, and each success
 * is also emitted as logLine.
 */
#include "controller/InviteDialog.h"

#include "controller/ConnectTexts.h"
#include "core/RestClient.h"

#include <QBrush>
#include <QColor>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QJsonArray>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSet>
#include <QTreeWidget>
#include <QUrl>
#include <QVBoxLayout>

namespace vexora {

// rest_ is borrowed, while every widget pointer is a child of the dialog and is deleted with it.
InviteDialog::InviteDialog(RestClient* rest, QString deviceId, QWidget* parent)
    : QDialog(parent),
      rest_(rest),
      deviceId(std::move(deviceId)),
      colleagueList(new QTreeWidget(this)),
      viewOnlyRadio(new QRadioButton(QStringLiteral("仅查看"), this)),
      controlRadio(new QRadioButton(QStringLiteral("可控制"), this)),
      resultLabel(new QLabel(this)),
      sendButton(new QPushButton(QStringLiteral("发送邀请 / 生成邀请码"), this)) {
    setWindowTitle(QStringLiteral("邀请同事协助"));
    setAttribute(Qt::WA_DeleteOnClose);
    resize(420, 420);

    auto* col = new QVBoxLayout(this);
    auto* hint = new QLabel(
        QStringLiteral(
            "勾选同事直接推送邀请;不勾选则生成 6 位邀请码,让对方在控制端识别码框里输入。"),
        this);
    hint->setWordWrap(true);
    col->addWidget(hint);
    colleagueList->setObjectName(QStringLiteral("colleagueList"));
    colleagueList->setHeaderLabels(
        {QStringLiteral("同事"), QStringLiteral("角色"), QStringLiteral("状态")});
    colleagueList->setRootIsDecorated(false);
    colleagueList->header()->setStretchLastSection(false);
    colleagueList->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    col->addWidget(colleagueList, 1);

    auto* rights = new QHBoxLayout;
    rights->addWidget(new QLabel(QStringLiteral("对方权限:"), this));
    // View-only is the default right; the two radio buttons share a parent, so checking one
    // unchecks the other.
    viewOnlyRadio->setChecked(true);
    rights->addWidget(viewOnlyRadio);
    rights->addWidget(controlRadio);
    rights->addStretch(1);
    col->addLayout(rights);

    resultLabel->setObjectName(QStringLiteral("resultLabel"));
    resultLabel->setWordWrap(true);
    // Server error text lands here, so the label starts as plain text; only the code reply
    // switches it to rich text.
    resultLabel->setTextFormat(Qt::PlainText);
    resultLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    col->addWidget(resultLabel);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* closeButton = new QPushButton(QStringLiteral("关闭"), this);
    sendButton->setObjectName(QStringLiteral("primary"));
    buttons->addWidget(closeButton);
    buttons->addWidget(sendButton);
    col->addLayout(buttons);

    connect(closeButton, &QPushButton::clicked, this, &QDialog::close);
    connect(sendButton, &QPushButton::clicked, this, &InviteDialog::send);
    // Loading starts in the constructor, so the list fills in once the reply arrives.
    load();
}

void InviteDialog::load() {
    // Reset so the loading text and any server error render as plain text.
    resultLabel->setTextFormat(Qt::PlainText);
    resultLabel->setText(QStringLiteral("正在加载同事列表…"));
    // The device id goes into the query: encoded, so "&", "#" or a blank in it
    // cannot end or extend the value.
    const QString path = QStringLiteral("/api/v1/ctrl/colleagues?device_id=") +
                         QString::fromLatin1(QUrl::toPercentEncoding(deviceId));
    rest_->get(path, this, [this](const RestReply& reply) {
        if (!reply.ok) {
            // On failure the list stays empty and the label shows the server's error text.
            resultLabel->setText(QStringLiteral("加载失败:") + reply.error);
            return;
        }
        resultLabel->clear();
        QSet<double> seen;
        for (const QJsonValue& v : reply.json.toArray()) {
            const QJsonObject c = v.toObject();
            const double id = c.value(QLatin1String("id")).toDouble();
            if (seen.contains(id))
                continue;  // one row per colleague: the first entry wins
            seen.insert(id);
            const bool online = c.value(QLatin1String("online")).toBool();
            auto* item = new QTreeWidgetItem(colleagueList);
            item->setText(0, c.value(QLatin1String("name")).toString());
            item->setText(1, c.value(QLatin1String("role")).toString());
            item->setText(2, online ? QStringLiteral("在线") : QStringLiteral("离线"));
            item->setForeground(2, QBrush(QColor(online ? 0x10B981 : 0x94A3B8)));
            // The id rides in the item's user role; send reads it back as a double for
            // account_ids.
            item->setData(0, Qt::UserRole, id);
            // Setting a check state gives the item a checkbox, unticked at first.
            item->setCheckState(0, Qt::Unchecked);
        }
        // Only an empty or non-array reply leaves no rows, and the hint then points to the code
        // path.
        if (colleagueList->topLevelItemCount() == 0)
            resultLabel->setText(QStringLiteral("没有可邀请的同事,可直接生成邀请码"));
    });
}

void InviteDialog::send() {
    // An empty array is the nobody-ticked case, which the hint text ties to a 6-digit code.
    QJsonArray ids;
    for (int i = 0; i < colleagueList->topLevelItemCount(); ++i) {
        const QTreeWidgetItem* item = colleagueList->topLevelItem(i);
        if (item->checkState(0) == Qt::Checked)
            ids.append(item->data(0, Qt::UserRole).toDouble());
    }
    const QString mode =
        controlRadio->isChecked() ? QStringLiteral("control") : QStringLiteral("view");
    // Disabled until the reply arrives, so a second click cannot post again meanwhile; every reply
    // path enables it again.
    sendButton->setEnabled(false);
    const QJsonObject body{{QStringLiteral("device_id"), deviceId},
                           {QStringLiteral("mode"), mode},
                           {QStringLiteral("account_ids"), ids}};
    rest_->postJson(
        QStringLiteral("/api/v1/ctrl/invites"), body, this, [this, mode](const RestReply& reply) {
            sendButton->setEnabled(true);
            if (!reply.ok) {
                resultLabel->setTextFormat(Qt::PlainText);
                resultLabel->setText(QStringLiteral("邀请失败:") + reply.error);
                return;
            }
            const QJsonObject o = reply.json.toObject();
            const QString code = o.value(QLatin1String("code")).toString();
            // A non-empty code marks the code case; the code is HTML-escaped before it goes into
            // the rich text.
            if (!code.isEmpty()) {
                resultLabel->setTextFormat(Qt::RichText);
                resultLabel->setText(
                    QStringLiteral("邀请码:<b style='font-size:18pt'>%1</b>(%2,对方在识别码框输入)")
                        .arg(code.toHtmlEscaped(), modeLabel(mode)));
                emit logLine(QStringLiteral("🤝 生成邀请码(%1)").arg(modeLabel(mode)));
                return;
            }
            QStringList names;
            // Each sent entry becomes its name, with the offline mark when online is false or
            // missing; for example, A online and B offline give "已邀请:A、B(离线)".
            for (const QJsonValue& v : o.value(QLatin1String("sent")).toArray()) {
                const QJsonObject s = v.toObject();
                names.append(s.value(QLatin1String("name")).toString() +
                             (s.value(QLatin1String("online")).toBool()
                                  ? QString()
                                  : QStringLiteral("(离线)")));
            }
            resultLabel->setTextFormat(Qt::PlainText);
            resultLabel->setText(QStringLiteral("已邀请:") + names.join(QStringLiteral("、")));
            // The log line joins the names with commas, while the label uses the enumeration
            // comma.
            emit logLine(QStringLiteral("🤝 已邀请 %1(%2)")
                             .arg(names.join(QLatin1Char(',')), modeLabel(mode)));
        });
}

}  // namespace vexora
