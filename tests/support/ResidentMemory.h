#pragma once

#include <QString>

namespace vexora::test {

// A process's resident memory as the kernel counts it (/proc/<pid>/status), in
// kB; -1 where it cannot be read. The peak can be started over, so that a rise
// measured after mark() is what came since, not what start-up cost.
class ResidentMemory {
public:
    // A kB field of /proc/<pid>/status, e.g. "VmHWM:" or "VmRSS:".
    static qint64 statusKb(const char* field, const QString& pid = QStringLiteral("self"));
    // This process's peak resident size.
    static qint64 peakKb() { return statusKb("VmHWM:"); }
    // This process's resident size now.
    static qint64 currentKb() { return statusKb("VmRSS:"); }
    // Starts this process's peak over from its present resident size.
    static bool resetPeak();

    // Starts the peak over and keeps the resident size of now as the base.
    void mark();
    // How far the peak rose above the base since mark().
    qint64 riseKb() const { return peakKb() - base_; }

private:
    qint64 base_ = 0;
};

}  // namespace vexora::test
