#pragma once

#include <QList>
#include <QProcess>
#include <QString>

#include <memory>

namespace vexora::test {

// polkit for one test: the system bus and polkitd, each started only when none
// runs (and stopped again afterwards), and a rules file that decides who may run
// which program through pkexec. Needs root. Waits until polkitd answers by the
// rules before start() returns, so a test never races the rules being loaded.
class PolkitFixture {
public:
    // pkexec of exactly `program` by `user`: allowed, or refused outright.
    struct ExecRule {
        QString user;
        QString program;
        bool allow = true;
    };

    PolkitFixture() = default;
    ~PolkitFixture();
    PolkitFixture(const PolkitFixture&) = delete;
    PolkitFixture& operator=(const PolkitFixture&) = delete;

    // False with error() set when something could not be started or the rules
    // did not take effect.
    bool start(const QList<ExecRule>& rules);
    void stop();

    QString error() const { return error_; }

    static const QString kSystemBusSocket;

private:
    bool startBus();
    bool startPolkitd();
    bool writeRules();
    bool waitForRules();
    // pkcheck's answer for `user` running `program` through pkexec: 0 authorised.
    int check(const QString& user, const QString& program);

    std::unique_ptr<QProcess> bus_;
    std::unique_ptr<QProcess> polkitd_;
    QString rulesFile_;
    QList<ExecRule> rules_;
    QString error_;
};

}  // namespace vexora::test
