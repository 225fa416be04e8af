#pragma once

#include <QList>
#include <QString>
#include <QUrl>

namespace vexora {

// One entry of the controller's downloads menu.
struct DownloadLink {
    QString label;
    QUrl url;
};

// The three entries in menu order. They always point at the built-in default
// server, not at "--api" or the deployment configuration.
QList<DownloadLink> downloadLinks();

}  // namespace vexora
