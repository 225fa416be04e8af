#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>

namespace vexora::test {

// Gives the process a private HOME, XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME
// and XDG_RUNTIME_DIR (0700) under one temporary folder; restores the old values
// and removes the folder when destroyed.
class TestEnv {
public:
    TestEnv();
    ~TestEnv();
    TestEnv(const TestEnv&) = delete;
    TestEnv& operator=(const TestEnv&) = delete;

    QString root() const { return dir_.path(); }
    QString home() const;
    QString configHome() const;
    QString runtimeDir() const;

    // Sets a variable for the life of this object.
    void set(const char* name, const QByteArray& value);

    // Points a child's HOME and XDG folders (0700) at new folders under `root`,
    // so that its settings, logs and locks are its own.
    static void giveOwnFolders(QProcessEnvironment& env, const QString& root);

private:
    QTemporaryDir dir_;
    QList<QPair<QByteArray, QByteArray>> saved_;  // name, old value ("\0" prefix: was unset)
};

}  // namespace vexora::test
