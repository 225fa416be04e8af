/*
 * Reads kB fields from /proc/<pid>/status and resets the kernel's peak resident counter, so that
 * mark() followed by riseKb() measures only the growth after the mark.
 */
#include "tests/support/ResidentMemory.h"

#include <QByteArrayList>
#include <QFile>

namespace vexora::test {

qint64 ResidentMemory::statusKb(const char* field, const QString& pid) {
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(int(qstrlen(field))).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

bool ResidentMemory::resetPeak() {
    // "5" to clear_refs sets the peak resident size to the present one.
    QFile f(QStringLiteral("/proc/self/clear_refs"));
    return f.open(QIODevice::WriteOnly) && f.write("5") == 1;
}

void ResidentMemory::mark() {
    resetPeak();
    base_ = currentKb();
}

}  // namespace vexora::test
