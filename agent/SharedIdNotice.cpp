/*
 * Builds the shared-id warning texts and puts them on the widgets. pageText, statusText and
 * trayText only compose strings. show writes the page and status labels and may raise a tray
 * balloon, and hide takes the page notice away again.
 */
#include "agent/SharedIdNotice.h"

#include <QLabel>
#include <QSystemTrayIcon>

namespace vexora {

namespace {
constexpr int kBalloonMs = 15000;
const QString kBalloonTitle = QStringLiteral("Vexora远程控制·企业版");
const QString kRejoin = QStringLiteral("点「重新加入企业…」可为本机取得自己的识别码。");
}  // namespace

QString SharedIdNotice::pageText(const QString& deviceCode) {
    return QStringLiteral(
               "⚠ 识别码 %1 正在另一台电脑上在线:两台电脑用了同一份注册信息"
               "(例如从同一镜像安装)。两台会轮流掉线,本机已放慢重连。")
               .arg(deviceCode) +
           kRejoin;
}

QString SharedIdNotice::statusText() {
    return QStringLiteral("● 识别码在另一台电脑上在线");
}

QString SharedIdNotice::trayText(const QString& title) {
    return title +
           QStringLiteral("\n本机识别码正在另一台电脑上在线,重新加入企业可取得自己的识别码");
}

// page and status must be non-null. tray may be null, which only skips the balloon.
void SharedIdNotice::show(const QString& deviceCode, QLabel* page, QLabel* status,
                          QSystemTrayIcon* tray, bool balloon) {
    page->setText(pageText(deviceCode));
    page->show();
    status->setText(statusText());
    status->setStyleSheet(QStringLiteral("color:#EF4444; font-weight:600;"));
    // The balloon stays 15 seconds and repeats the rejoin hint that ends the page text.
    if (tray && balloon)
        tray->showMessage(kBalloonTitle,
                          QStringLiteral("本机识别码正在另一台电脑上在线。") + kRejoin,
                          QSystemTrayIcon::Warning, kBalloonMs);
}

void SharedIdNotice::hide(QLabel* page) {
    page->hide();
    page->clear();
}

}  // namespace vexora
