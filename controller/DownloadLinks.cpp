/*
 * Builds the controller's download menu entries as fixed paths appended to the built-in default
 * API origin.
 */
#include "controller/DownloadLinks.h"

#include "core/CafeConfig.h"

namespace vexora {

QList<DownloadLink> downloadLinks() {
    // The origin is read once and shared by all three URLs, so changing the default server moves
    // every entry together.
    const QString origin = defaultApiBaseUrl();
    return {
        {QStringLiteral("Windows 被控端安装包"),
         QUrl(origin + QStringLiteral("/api/v1/client-update/win-agent"))},
        {QStringLiteral("Linux 源码（含被控端，需编译）"),
         QUrl(origin + QStringLiteral("/VexoraNetBar-linux-Source-1.5.15-20261022.zip"))},
        {QStringLiteral("macOS 源码（含被控端，需编译）"),
         QUrl(origin + QStringLiteral("/VexoraNetBar-macos-Source-1.5.15-20261022.zip"))},
    };
}

}  // namespace vexora
