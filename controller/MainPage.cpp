/*
 * Lays out the controller's main page: an account line with settings, about and logout buttons, a
 * quick-connect row with the mode combo, and four work tabs. The devices tab holds a
 * DeviceDashboard; the ticket, approval and authorisation-log tabs are flat trees built by
 * makeTree, and the first two sit above button rows built by treeTab. Widgets the rest of the
 * window needs are kept in public members; the tab buttons are not, so they can only be reached
 * through the widget tree.
 */
#include "controller/MainPage.h"

#include "controller/DeviceDashboard.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace vexora {
namespace {

// One chosen column stretches and last-section stretch is turned off, so the wide column can be a
// middle one; hiding root decoration suits these flat, one-level lists.
QTreeWidget* makeTree(QWidget* parent, const char* name, const QStringList& headers,
                      int stretchColumn) {
    auto* tree = new QTreeWidget(parent);
    tree->setObjectName(QLatin1String(name));
    tree->setRootIsDecorated(false);
    tree->setHeaderLabels(headers);
    tree->header()->setSectionResizeMode(stretchColumn, QHeaderView::Stretch);
    tree->header()->setStretchLastSection(false);
    return tree;
}

// A tab page holding `tree` above a right-aligned row of buttons.
QWidget* treeTab(QWidget* parent, QTreeWidget* tree, const QList<QPushButton*>& buttons) {
    auto* page = new QWidget(parent);
    auto* col = new QVBoxLayout(page);
    // treeTab reparents the tree and each button into the page, so callers may create them without
    // a parent, as closeTicket and remoteNow are, and the page owns them afterwards.
    tree->setParent(page);
    col->addWidget(tree, 1);
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    for (QPushButton* b : buttons) {
        b->setParent(page);
        row->addWidget(b);
    }
    col->addLayout(row);
    return page;
}

}  // namespace

// modeIndex picks the combo's first selection: 0 for remote control, 1 for view only, 2 for file
// transfer.
MainPage::MainPage(int modeIndex, QWidget* parent) : QWidget(parent) {
    QWidget* page = this;
    auto* col = new QVBoxLayout(page);
    col->setContentsMargins(14, 10, 14, 10);
    col->setSpacing(8);

    auto* top = new QHBoxLayout;
    accountLabel = new QLabel(page);
    accountLabel->setObjectName(QStringLiteral("accountLabel"));
    accountLabel->setTextFormat(Qt::PlainText);  // the account name comes from the server
    accountLabel->setStyleSheet(QStringLiteral("color:#334155; font-weight:600;"));
    top->addWidget(accountLabel, 1);
    settingsButton = new QPushButton(QStringLiteral("设置"), page);
    aboutButton = new QPushButton(QStringLiteral("关于"), page);
    logoutButton = new QPushButton(QStringLiteral("退出登录"), page);
    top->addWidget(settingsButton);
    top->addWidget(aboutButton);
    top->addWidget(logoutButton);
    col->addLayout(top);

    auto* quick = new QHBoxLayout;
    quickConnectEdit = new QLineEdit(page);
    quickConnectEdit->setObjectName(QStringLiteral("quickConnectEdit"));
    quickConnectEdit->setPlaceholderText(QStringLiteral("输入 9 位识别码,或同事给的 6 位邀请码"));
    quickConnectEdit->setMinimumHeight(36);
    modeCombo = new QComboBox(page);
    modeCombo->setObjectName(QStringLiteral("modeCombo"));
    modeCombo->addItems(
        {QStringLiteral("远程控制"), QStringLiteral("仅查看"), QStringLiteral("文件传输")});
    modeCombo->setCurrentIndex(modeIndex);
    connectButton = new QPushButton(QStringLiteral("连  接"), page);
    connectButton->setObjectName(QStringLiteral("primary"));
    connectButton->setMinimumHeight(36);
    quick->addWidget(quickConnectEdit, 1);
    quick->addWidget(modeCombo);
    quick->addWidget(connectButton);
    col->addLayout(quick);

    // Stretch factor 1 gives the work tabs all the remaining height.
    col->addWidget(buildWorkTabs(), 1);
}

QWidget* MainPage::buildWorkTabs() {
    workTabs = new QTabWidget(this);
    workTabs->setObjectName(QStringLiteral("workTabs"));
    // The ticket and approval actions and the log fill their tabs; until then
    // those hold their empty places.
    auto* devices = new QWidget(workTabs);
    // Zero margins let the dashboard fill the tab from edge to edge.
    auto* devicesCol = new QVBoxLayout(devices);
    devicesCol->setContentsMargins(0, 0, 0, 0);
    dashboard = new DeviceDashboard(devices);
    devicesCol->addWidget(dashboard, 1);
    workTabs->addTab(devices, QStringLiteral("我的企业"));

    // Column 3, the description, is the one that stretches.
    ticketTree = makeTree(workTabs, "ticketTree",
                          {QStringLiteral("企业"), QStringLiteral("设备"), QStringLiteral("故障"),
                           QStringLiteral("描述"), QStringLiteral("状态"), QStringLiteral("时间")},
                          3);
    auto* closeTicket = new QPushButton(QStringLiteral("关闭工单"));
    auto* remoteNow = new QPushButton(QStringLiteral("立即远程"));
    remoteNow->setObjectName(QStringLiteral("primary"));
    workTabs->addTab(treeTab(workTabs, ticketTree, {closeTicket, remoteNow}),
                     QStringLiteral("求助工单"));

    // Column 2, the device, stretches here and in the authorisation log.
    approvalTree =
        makeTree(workTabs, "approvalTree",
                 {QStringLiteral("申请人"), QStringLiteral("企业"), QStringLiteral("设备"),
                  QStringLiteral("方式"), QStringLiteral("申请时间")},
                 2);
    auto* handle = new QPushButton(QStringLiteral("处理所选"));
    handle->setObjectName(QStringLiteral("primary"));
    workTabs->addTab(treeTab(workTabs, approvalTree, {handle}), QStringLiteral("待我审批"));

    authLogTree = makeTree(workTabs, "authLogTree",
                           {QStringLiteral("时间"), QStringLiteral("企业"), QStringLiteral("设备"),
                            QStringLiteral("方式"), QStringLiteral("审批人"),
                            QStringLiteral("结果"), QStringLiteral("模式")},
                           2);
    // The log tab has no buttons, so the tree itself is the tab page.
    workTabs->addTab(authLogTree, QStringLiteral("授权记录"));
    return workTabs;
}

}  // namespace vexora
