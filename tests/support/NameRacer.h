#pragma once

#include <QProcess>
#include <QString>

#include <memory>

namespace vexora::test {

// Another program racing for a name (tests/support/name-racer.py): it keeps
// creating a file under `path` with O_EXCL, checks that it is still there a
// moment later, and removes it itself. finish() tells how many of its files
// someone else replaced or removed meanwhile.
class NameRacer {
public:
    NameRacer() = default;
    ~NameRacer();
    NameRacer(const NameRacer&) = delete;
    NameRacer& operator=(const NameRacer&) = delete;

    bool start(const QString& path);
    // Holds it between two of its files (the name then holds none of its),
    // and lets it go on.
    bool pause();
    void resume();
    // Stops it; false when it did not report. `created`, `replaced` as counted.
    bool finish(int* created, int* replaced);

private:
    std::unique_ptr<QProcess> racer_;
    int pauses_ = 0;
};

}  // namespace vexora::test
