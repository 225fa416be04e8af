/*
 * Maps connection-mode names, call-refusal reasons and mode-chooser indexes to user text or mode
 * names; unknown input falls to a default.
 */
#include "controller/ConnectTexts.h"

namespace vexora {

QString modeLabel(const QString& mode) {
    if (mode == QLatin1String("view"))
        return QStringLiteral("仅查看");
    if (mode == QLatin1String("file"))
        return QStringLiteral("文件传输");
    // Any other value, the empty one included, reads as remote control.
    return QStringLiteral("远程控制");
}

QString rejectReasonText(const QString& reason) {
    if (reason == QLatin1String("wrong_password"))
        return QStringLiteral("设备密码不符(授权可能已失效,请重新申请)");
    if (reason == QLatin1String("denied_by_user"))
        return QStringLiteral("对方已关闭远程被控");
    if (reason == QLatin1String("too_many_controllers"))
        return QStringLiteral("该设备的控制端已满");
    if (reason == QLatin1String("too_many_attempts"))
        return QStringLiteral("密码错误次数过多,请稍后再试");
    if (reason == QLatin1String("call_id_in_use"))
        return QStringLiteral("呼叫冲突,请重新连接");
    if (reason == QLatin1String("view_only"))
        return QStringLiteral("对方只允许查看");
    // An empty reason gets a generic refusal text; any other unknown reason is returned unchanged.
    if (reason.isEmpty())
        return QStringLiteral("对方拒绝");
    return reason;
}

QString modeForIndex(int index) {
    if (index == 1)
        return QStringLiteral("view");
    if (index == 2)
        return QStringLiteral("file");
    // Index 0 and any value outside 1..2 mean "control".
    return QStringLiteral("control");
}

}  // namespace vexora
