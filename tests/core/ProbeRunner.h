#pragma once

#include <QJsonObject>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace vexora::test {

// Runs the app probe (or a copy of it at `exe`) with `args` and returns its
// JSON report; an empty object when it failed (the failure goes to qWarning).
QJsonObject runProbe(const QString& exe, const QStringList& args,
                     const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment());

// Path of the probe built with the tests.
QString probePath();

}  // namespace vexora::test
