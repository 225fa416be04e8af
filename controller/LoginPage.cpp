/*
 * Builds the operator login page: a fixed-width card centred between stretches, a title, three
 * tabs for password, SMS and QR login, and a red message line. Each tab builder creates its
 * widgets as children of its tab and stores them in the page's public pointers, which stay null
 * until the constructor has run. The page connects no signals itself; other code reads and wires
 * the stored widgets.
 */
#include "controller/LoginPage.h"

#include "widgets/WidgetFont.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

namespace vexora {
namespace {

// Each field gets an object name that other code can look it up by, and a shared minimum height.
QLineEdit* makeEdit(QWidget* parent, const char* name, const QString& placeholder) {
    auto* e = new QLineEdit(parent);
    e->setObjectName(QLatin1String(name));
    e->setPlaceholderText(placeholder);
    e->setMinimumHeight(36);
    return e;
}

QPushButton* makeLoginButton(QWidget* parent, const char* name) {
    auto* b = new QPushButton(QStringLiteral("登  录"), parent);
    // The style sheet draws "primary" buttons in the accent colour; tests find
    // the two login buttons by their accessible names.
    b->setObjectName(QStringLiteral("primary"));
    // QLatin1String reads name as Latin-1, so callers pass plain ASCII literals.
    b->setAccessibleName(QLatin1String(name));
    b->setMinimumHeight(40);
    return b;
}

// The format is set before the text, so any markup in a message shows as characters.
QLabel* plainLabel(const QString& text, QWidget* parent) {
    auto* l = new QLabel(parent);
    l->setTextFormat(Qt::PlainText);
    l->setText(text);
    return l;
}

}  // namespace

LoginPage::LoginPage(QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    auto* card = new QWidget(this);
    // The fixed width, with stretches on both sides, keeps the card centred at any window width.
    card->setFixedWidth(400);
    row->addStretch(1);
    row->addWidget(card);
    row->addStretch(1);

    auto* col = new QVBoxLayout(card);
    col->setSpacing(10);
    col->addSpacing(16);
    auto* title = plainLabel(QStringLiteral("运维人员登录"), card);
    setWidgetFont(title, 15, QFont::DemiBold);
    col->addWidget(title);

    // The order of the tabs fixes their indexes: 0 for password, 1 for SMS and 2 for QR code.
    loginTabs = new QTabWidget(card);
    loginTabs->setObjectName(QStringLiteral("loginTabs"));
    loginTabs->addTab(buildPasswordTab(), QStringLiteral("账号密码"));
    loginTabs->addTab(buildSmsTab(), QStringLiteral("短信验证码"));
    loginTabs->addTab(buildQrTab(), QStringLiteral("微信扫码"));
    col->addWidget(loginTabs);

    // The line starts empty; its red colour marks it for error messages.
    loginMsgLabel = plainLabel(QString(), card);
    loginMsgLabel->setObjectName(QStringLiteral("loginMsgLabel"));
    loginMsgLabel->setWordWrap(true);
    loginMsgLabel->setStyleSheet(QStringLiteral("color:#DC2626;"));
    col->addWidget(loginMsgLabel);
    col->addStretch(1);
}

QWidget* LoginPage::buildPasswordTab() {
    auto* tab = new QWidget(this);
    auto* col = new QVBoxLayout(tab);
    userEdit = makeEdit(tab, "userEdit", QStringLiteral("账号 / 手机号"));
    passwordEdit = makeEdit(tab, "passwordEdit", QStringLiteral("密码"));
    passwordEdit->setEchoMode(QLineEdit::Password);
    rememberBox = new QCheckBox(QStringLiteral("记住密码"), tab);
    rememberBox->setObjectName(QStringLiteral("rememberBox"));
    passwordLoginButton = makeLoginButton(tab, "passwordLoginButton");
    col->addWidget(userEdit);
    col->addWidget(passwordEdit);
    col->addWidget(rememberBox);
    col->addWidget(passwordLoginButton);
    col->addStretch(1);
    return tab;
}

QWidget* LoginPage::buildSmsTab() {
    auto* tab = new QWidget(this);
    auto* col = new QVBoxLayout(tab);
    phoneEdit = makeEdit(tab, "phoneEdit", QStringLiteral("11 位手机号"));
    col->addWidget(phoneEdit);
    auto* codeRow = new QHBoxLayout;
    codeEdit = makeEdit(tab, "codeEdit", QStringLiteral("验证码"));
    sendCodeButton = new QPushButton(QStringLiteral("发送验证码"), tab);
    sendCodeButton->setObjectName(QStringLiteral("sendCodeButton"));
    // Stretch factor 1 lets the code field take the row's spare width beside the send button.
    codeRow->addWidget(codeEdit, 1);
    codeRow->addWidget(sendCodeButton);
    col->addLayout(codeRow);
    smsLoginButton = makeLoginButton(tab, "smsLoginButton");
    col->addWidget(smsLoginButton);
    col->addStretch(1);
    return tab;
}

QWidget* LoginPage::buildQrTab() {
    auto* tab = new QWidget(this);
    auto* col = new QVBoxLayout(tab);
    // The QR label starts empty in plain text, and keeps its fixed 220 by 220 size and white
    // background whatever fills it later.
    qrLabel = plainLabel(QString(), tab);
    qrLabel->setObjectName(QStringLiteral("qrLabel"));
    qrLabel->setFixedSize(220, 220);
    qrLabel->setAlignment(Qt::AlignCenter);
    qrLabel->setStyleSheet(QStringLiteral("background:white; border:1px solid #E2E8F0;"));
    // The alignment keeps the fixed-size label centred in the column instead of at its left edge.
    col->addWidget(qrLabel, 0, Qt::AlignHCenter);
    qrHintLabel = plainLabel(QStringLiteral("用微信扫一扫登录"), tab);
    qrHintLabel->setObjectName(QStringLiteral("qrHintLabel"));
    qrHintLabel->setAlignment(Qt::AlignCenter);
    qrHintLabel->setWordWrap(true);
    col->addWidget(qrHintLabel);
    auto* buttons = new QHBoxLayout;
    qrRefreshButton = new QPushButton(QStringLiteral("刷新二维码"), tab);
    qrDoneButton = new QPushButton(QStringLiteral("我已完成授权"), tab);
    buttons->addWidget(qrRefreshButton);
    buttons->addWidget(qrDoneButton);
    col->addLayout(buttons);
    return tab;
}

}  // namespace vexora
