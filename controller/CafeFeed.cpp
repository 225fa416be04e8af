/*
 * Loads the operator's cafes into the device dashboard and opens the web console for a device.
 * refresh sends at most one request at a time, tagged with loginEpoch; reset raises the epoch and
 * clears the in-flight flag, so a reply sent before it is ignored. A good array reply replaces the
 * dashboard's cafes and updates tab 0's online and total count, a 401 logs out to the login page,
 * and other failures only show a status.
 */
#include "controller/CafeFeed.h"

#include "controller/CtlWindow.h"
#include "controller/DeviceDashboard.h"
#include "controller/PlainMessageBox.h"
#include "core/RestClient.h"

#include <QDesktopServices>
#include <QJsonArray>
#include <QTabWidget>
#include <QUrl>

namespace vexora {

CafeFeed::CafeFeed(CtlWindow* window, DeviceDashboard* dashboard)
    : QObject(window), w_(window), dashboard_(dashboard) {}

void CafeFeed::refresh() {
    // A trigger while a request is outstanding is dropped, not queued.
    if (!w_->loggedIn() || cafesInFlight)
        return;
    cafesInFlight = true;
    const qint64 epoch = loginEpoch;
    w_->restClient->get(QLatin1String(kPath), w_,
                        [this, epoch](const RestReply& reply) { onReply(reply, epoch); });
}

void CafeFeed::reset() {
    ++loginEpoch;
    cafesInFlight = false;
}

void CafeFeed::onReply(const RestReply& reply, qint64 epoch) {
    // The logout that changed the epoch has already cleared the in-flight flag.
    if (!w_->loggedIn() || epoch != loginEpoch)
        return;
    // Only the current login's reply clears the flag; a stale one returns above and leaves it to
    // reset().
    cafesInFlight = false;
    if (reply.ok) {
        // An ok reply that is not an array keeps the current devices instead of emptying them.
        if (!reply.json.isArray()) {
            w_->showStatus(QStringLiteral("企业数据格式无效，已保留当前设备列表"), 6000);
            return;
        }
        dashboard_->setCafes(reply.json.toArray());
        // Example: 3 devices online of 5 give "我的企业(3/5)".
        w_->workTabs->setTabText(0, QStringLiteral("我的企业(%1/%2)")
                                        .arg(dashboard_->onlineCount())
                                        .arg(dashboard_->deviceCount()));
        return;
    }
    if (reply.status == 401) {
        // Logs out and then shows the login page with the reason.
        w_->logout(false);
        w_->showLoginPage(QStringLiteral("登录已过期,请重新登录"));
        return;
    }
    w_->showStatus(QStringLiteral("加载企业失败:") + reply.error, 6000);
}

void CafeFeed::openWebConsole(const QString& sig, const QString& name) {
    w_->showStatus(QStringLiteral("请在网页设备列表选择 %1（%2）").arg(name, sig), 6000);
    QUrl url(w_->restClient->baseUrl);
    const QString scheme = url.scheme();
    // Only an http or https address with a host is opened; anything else gets a warning.
    if ((scheme != QLatin1String("https") && scheme != QLatin1String("http")) ||
        url.host().isEmpty()) {
        plainWarning(w_, w_->windowTitle(), QStringLiteral("后台地址无效，请检查服务器设置"));
        return;
    }
    // Only the scheme, host and port of the base address remain, under the path /console/.
    url.setUserInfo(QString());
    url.setPath(QStringLiteral("/console/"));
    url.setQuery(QString());
    url.setFragment(QString());
    if (!QDesktopServices::openUrl(url))
        plainWarning(w_, w_->windowTitle(), QStringLiteral("网页维护：无法打开浏览器"));
}

}  // namespace vexora
