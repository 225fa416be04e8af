#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace vexora::test {

// The desktop's URL opener in place of a browser this machine does not have: a
// script named "xdg-open", first in PATH, that records what it was asked to open.
class UrlOpenerStandIn {
public:
    // Writes the script and puts its folder first in PATH; unsets BROWSER.
    bool install();
    // PATH as install() left it, after a test changed it.
    void restorePath() const;
    // What the script was asked to open since the last clear(), one entry a line.
    QStringList opened() const;
    QString logPath() const { return log_; }
    void clear() const;

private:
    QTemporaryDir bin_;
    QString log_;
    QByteArray path_;
};

}  // namespace vexora::test
