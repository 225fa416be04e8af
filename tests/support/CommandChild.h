#pragma once

#include <QByteArray>
#include <QProcess>
#include <QStringList>

namespace vexora::test {

// This same program run again as a child process that is spoken to by lines:
// each command a line on its standard input, each answer a line on its
// standard output (other lines are passed over); its standard error goes to
// ours. Used from the GUI thread, which goes on turning while it waits.
class CommandChild {
public:
    // `waitMs`: how long to wait for each answer.
    explicit CommandChild(int waitMs) : waitMs_(waitMs) {}
    // Closes the child's input, which ends it, and kills it if it does not.
    ~CommandChild();
    CommandChild(const CommandChild&) = delete;
    CommandChild& operator=(const CommandChild&) = delete;

    // Starts the program with `args` in `env`; true once it printed a line
    // starting with `ready`.
    bool launch(const QStringList& args, const QProcessEnvironment& env, const QByteArray& ready);
    // Writes `cmd`; the first line after it that starts with `answer`, empty
    // when none came within the wait or the child ended.
    QByteArray ask(const QByteArray& cmd, const QByteArray& answer);

private:
    QByteArray line(const QByteArray& prefix);

    QProcess proc_;
    int waitMs_;
};

}  // namespace vexora::test
