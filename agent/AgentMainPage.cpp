#include "agent/AgentMainPage.h"

#include "agent/PasswordMaskStyle.h"
#include "widgets/WidgetFont.h"

#include <QCheckBox>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace vexora {

namespace {
constexpr int kBigPoints = 20;  // the device id and the password
}  // namespace

AgentMainPage::AgentMainPage(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(18, 14, 18, 14);
    layout->setSpacing(10);

    // Enterprise and device names come from the server: plain text.
    infoLabel = new QLabel(this);
    infoLabel->setTextFormat(Qt::PlainText);
    infoLabel->setWordWrap(true);
    infoLabel->setStyleSheet(QStringLiteral("color:#475569;"));
    layout->addWidget(infoLabel);

    layout->addWidget(buildRemoteInfo());

    sharedIdLabel = new QLabel(this);
    sharedIdLabel->setTextFormat(Qt::PlainText);
    sharedIdLabel->setWordWrap(true);
    sharedIdLabel->setStyleSheet(
        QStringLiteral("QLabel { color:#B91C1C; background:#FEF2F2; border:1px solid #FECACA;"
                       " border-radius:10px; padding:8px 12px; }"));
    sharedIdLabel->hide();
    layout->addWidget(sharedIdLabel);

    buildBanner();
    layout->addWidget(bannerFrame);

    helpButton = new QPushButton(QStringLiteral("🆘  一键求助"), this);
    helpButton->setObjectName(QStringLiteral("primary"));
    helpButton->setMinimumHeight(46);
    layout->addWidget(helpButton);

    allowControlCheck = new QCheckBox(QStringLiteral("允许被远程控制"), this);
    layout->addWidget(allowControlCheck);
    autostartCheck = new QCheckBox(QStringLiteral("开机自动启动"), this);
    layout->addWidget(autostartCheck);

    layout->addStretch(1);

    rejoinButton = new QPushButton(QStringLiteral("重新加入企业…"), this);
    rejoinButton->setFlat(true);
    rejoinButton->setStyleSheet(QStringLiteral("color:#94A3B8;"));
    layout->addWidget(rejoinButton, 0, Qt::AlignRight);
}

QWidget* AgentMainPage::buildRemoteInfo() {
    auto* box = new QGroupBox(QStringLiteral("本机远程信息"), this);
    auto* grid = new QGridLayout(box);
    grid->setHorizontalSpacing(10);
    grid->setColumnStretch(1, 1);

    grid->addWidget(new QLabel(QStringLiteral("识别码"), box), 0, 0);
    deviceIdLabel = new QLabel(box);
    deviceIdLabel->setTextFormat(Qt::PlainText);
    deviceIdLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    setWidgetFont(deviceIdLabel, kBigPoints, QFont::DemiBold);
    grid->addWidget(deviceIdLabel, 0, 1);
    copyIdButton = new QPushButton(QStringLiteral("复制"), box);
    grid->addWidget(copyIdButton, 0, 2);

    grid->addWidget(new QLabel(QStringLiteral("固定密码"), box), 1, 0);
    passwordEdit = new QLineEdit(box);
    passwordEdit->setReadOnly(true);
    passwordEdit->setMinimumHeight(40);
    // A narrow side padding: at 20 pt ten characters (or ten masks) need nearly
    // all of the field's width in the window's fixed size. Set before the font,
    // which keeps it.
    passwordEdit->setStyleSheet(QStringLiteral("QLineEdit { padding: 6px 4px; }"));
    setWidgetFont(passwordEdit, kBigPoints, QFont::DemiBold);
    // Created after the field, so the page deletes it after the field; a widget does not own
    // its style.
    auto* mask = new PasswordMaskStyle;
    mask->setParent(this);
    passwordEdit->setStyle(mask);
    passwordEdit->setEchoMode(QLineEdit::Password);
    grid->addWidget(passwordEdit, 1, 1);
    auto* pair = new QHBoxLayout;
    passwordToggleButton = new QPushButton(QStringLiteral("显示"), box);
    copyPasswordButton = new QPushButton(QStringLiteral("复制"), box);
    pair->addWidget(passwordToggleButton);
    pair->addWidget(copyPasswordButton);
    grid->addLayout(pair, 1, 2);
    return box;
}

void AgentMainPage::buildBanner() {
    bannerFrame = new QFrame(this);
    bannerFrame->setStyleSheet(QStringLiteral(
        "QFrame { background:#EEF2FF; border:1px solid #C7D2FE; border-radius:10px; }"));
    auto* row = new QHBoxLayout(bannerFrame);
    row->setContentsMargins(12, 8, 8, 8);
    bannerLabel = new QLabel(bannerFrame);
    bannerLabel->setWordWrap(true);
    bannerLabel->setStyleSheet(QStringLiteral("background:transparent; border:none;"));
    row->addWidget(bannerLabel, 1);
    bannerButton = new QPushButton(bannerFrame);
    row->addWidget(bannerButton);
    bannerFrame->hide();
}

}  // namespace vexora
