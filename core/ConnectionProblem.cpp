/*
 * Turns socket errors, certificate errors, close codes and unanswered attempts into messages for
 * the user; an empty string means there is nothing to add. Refused logins share one wording
 * through refused(): HTTP 401 or 403 found in a handshake error text, or close code 1008, 4001 or
 * 4003.
 */
#include "core/ConnectionProblem.h"

#include <QRegularExpression>
#include <QWebSocketProtocol>

namespace vexora {
namespace {

QString refused(const QString& detail) {
    return QStringLiteral("服务器拒绝了本机的登录（%1）。请联系维护人员重新加入企业。").arg(detail);
}

}  // namespace

QString ConnectionProblem::fromSocketError(QAbstractSocket::SocketError error, const QString& host,
                                           const QString& errorString) {
    switch (error) {
        case QAbstractSocket::HostNotFoundError:
            return QStringLiteral(
                       "找不到服务器 %1：这个名称查不到地址。请检查网络连接和 DNS 设置。")
                .arg(host);
        case QAbstractSocket::SslHandshakeFailedError:
            // The certificate errors came first and said more.
            return QString();
        case QAbstractSocket::ConnectionRefusedError: {
            // A WebSocket handshake that the server answered with 401 or 403.
            static const QRegularExpression status(QStringLiteral("status code: (401|403)\\b"));
            // Without the status in the text, the refusal gets the generic message below.
            const QRegularExpressionMatch m = status.match(errorString);
            if (m.hasMatch())
                return refused(QStringLiteral("HTTP ") + m.captured(1));
            break;
        }
        default:
            break;
    }
    // Every error not answered above ends here, a refusal without 401 or 403 among them.
    return QStringLiteral("无法连接服务器 %1：网络不通，或服务器没有开启。").arg(host);
}

QString ConnectionProblem::fromSslErrors(const QList<QSslError>& errors, const QDate& today) {
    if (errors.isEmpty())
        return QString();
    const QString date = today.toString(QStringLiteral("yyyy-MM-dd"));
    // List order decides: the first not-yet-valid or expired error wins, and the local date is
    // shown because a wrong clock explains either one.
    for (const QSslError& e : errors) {
        if (e.error() == QSslError::CertificateNotYetValid)
            return QStringLiteral(
                       "服务器证书被拒绝：本机时钟不对（本机日期 %1），证书显示还没到生效日期。"
                       "请把电脑的日期和时间调准。")
                .arg(date);
        if (e.error() == QSslError::CertificateExpired)
            return QStringLiteral(
                       "服务器证书被拒绝：证书已过期，或本机时钟不对（本机日期 %1）。"
                       "请检查电脑的日期和时间。")
                .arg(date);
    }
    // Any other list names its first error only.
    return QStringLiteral("服务器证书不被信任（%1）。请联系维护人员。")
        .arg(errors.first().errorString());
}

QString ConnectionProblem::fromClose(int code, const QString& reason) {
    // 1008: the server's policy refused this connection; 4001 and 4003 are the
    // application codes that servers use for "unauthorised" and "forbidden".
    if (code == QWebSocketProtocol::CloseCodePolicyViolated || code == 4001 || code == 4003)
        return refused(reason.isEmpty() ? QStringLiteral("代码 %1").arg(code) : reason);
    // Every other close code, a normal close included, gives no message.
    return QString();
}

QString ConnectionProblem::attemptUnanswered(const QString& host, bool lookingUp) {
    // lookingUp picks the DNS wording, for an attempt still resolving the name when it went
    // unanswered.
    if (lookingUp)
        return QStringLiteral("找不到服务器 %1：查询名称没有回应。请检查网络连接和 DNS 设置。")
            .arg(host);
    return QStringLiteral("无法连接服务器 %1：服务器没有回应。请检查网络连接。").arg(host);
}

QString ConnectionProblem::silent(const QString& host) {
    return QStringLiteral("与服务器 %1 的连接没有回应，已断开，正在重新连接。").arg(host);
}

}  // namespace vexora
