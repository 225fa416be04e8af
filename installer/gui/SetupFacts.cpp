/*
 * Reads the state of this computer and the bundle once into SetupFacts, and turns it into the
 * first failed pre-flight message. gather makes every system call, while firstFailedCheck only
 * compares fields in a fixed order. A root session is therefore reported before the architecture,
 * and an incomplete bundle only once everything else passes.
 */
#include "installer/gui/SetupFacts.h"

#include <QFileInfo>
#include <QVersionNumber>

#include <gnu/libc-version.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace vexora {

namespace {

constexpr quint64 kMinFreeBytes = 536870912;  // 512 MiB

bool executableFile(const QString& path) {
    const QFileInfo info(path);
    return info.isFile() && info.isExecutable();
}

quint64 freeBytesOfRoot() {
    struct statvfs st {};
    // A failed statvfs reports zero free bytes, so the space check fails rather than passes.
    if (::statvfs("/", &st) != 0)
        return 0;
    // f_bavail counts the blocks free to unprivileged users, in units of f_frsize; for example,
    // 200000 × 4096 = 819200000 bytes clears the limit.
    return static_cast<quint64>(st.f_bavail) * st.f_frsize;
}

bool glibcSupported(const QString& version) {
    const QVersionNumber parsed = QVersionNumber::fromString(version);
    // Segments compare as numbers, so "2.35" passes but "2.4" fails (4 < 31); a string with no
    // leading number parses as null and is rejected.
    return !parsed.isNull() && parsed >= QVersionNumber(2, 31);
}

}  // namespace

SetupFacts SetupFacts::gather(const QString& root, const QString& pkexec) {
    SetupFacts facts;
    facts.realUid = ::getuid();
    facts.effectiveUid = ::geteuid();
    struct utsname info {};
    if (::uname(&info) == 0)
        facts.machine = QString::fromLatin1(info.machine);
    facts.glibcVersion = QString::fromLatin1(::gnu_get_libc_version());
    facts.aptGet = QFileInfo::exists(QStringLiteral("/usr/bin/apt-get"));
    facts.dpkgDeb = QFileInfo::exists(QStringLiteral("/usr/bin/dpkg-deb"));
    facts.pkexec = executableFile(pkexec);
    facts.freeBytes = freeBytesOfRoot();
    facts.worker = executableFile(root + QStringLiteral("/bin/vexora-install-worker"));
    const QString payload = root + QStringLiteral("/payload/");
    // Only the existence of both payload names is checked here; their type and content are left to
    // the worker.
    facts.packages = QFileInfo::exists(payload + QStringLiteral(VEXORA_ENTERPRISE_PACKAGE)) &&
                     QFileInfo::exists(payload + QStringLiteral(VEXORA_INPUT_PACKAGE));
    return facts;
}

QString firstFailedCheck(const SetupFacts& facts) {
    if (facts.realUid == 0 || facts.effectiveUid == 0)
        return QStringLiteral("请在普通桌面用户中打开安装器，不要使用 sudo 或 root 运行图形界面。");
    if (facts.machine != QLatin1String("x86_64"))
        return QStringLiteral("此安装包仅适用于 Intel / AMD x86_64 Linux。");
    if (!glibcSupported(facts.glibcVersion))
        return QStringLiteral("系统 glibc 低于 2.31，请使用匹配系统的安装包，不要替换系统 glibc。");
    if (!facts.aptGet || !facts.dpkgDeb)
        return QStringLiteral("此安装包需要 DEB / APT 系统，不适用于麒麟 RPM 服务器版本。");
    if (!facts.pkexec)
        return QStringLiteral(
            "系统缺少 pkexec，请先通过系统软件管理器安装 polkit / "
            "policykit-1，并登录正常图形桌面。");
    if (!facts.currentUser || !facts.desktopUsers)
        return QStringLiteral("未找到当前普通桌面账号，请从实际使用远控的用户桌面打开。");
    if (facts.freeBytes < kMinFreeBytes)
        return QStringLiteral("系统分区可用空间不足，请至少保留 512 MB 后重试。");
    if (!facts.worker || !facts.packages)
        return QStringLiteral("安装包不完整，请从Vexora企业版官网下载完整安装程序。");
    return {};
}

}  // namespace vexora
