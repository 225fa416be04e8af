/*
 * Builds the toolbar's statistics line from a Figures snapshot: format lays out the numbers and
 * appends a dot whose colour linkColour picks from the link state, with a connected link checked
 * before the frame rate.
 */
#include "session/viewer/StatsText.h"

namespace vexora {

QString StatsText::linkColour(const Figures& f) {
    if (f.p2pConnected)
        return f.viaRelay ? QStringLiteral("#3B82F6") : QStringLiteral("#10B981");
    return f.fps > 0 ? QStringLiteral("#F59E0B") : QStringLiteral("#94A3B8");
}

QString StatsText::format(const Figures& f) {
    const QString size = f.frameWidth > 0 && f.frameHeight > 0
                             ? QStringLiteral("%1×%2").arg(f.frameWidth).arg(f.frameHeight)
                             : QStringLiteral("—×—");
    const QString latency =
        f.latencyLastMs >= 0 ? QStringLiteral(" · 延迟 %1ms").arg(f.latencyLastMs) : QString();
    // After %1 to %4 are filled, arg(linkColour, latency) fills the two lowest markers left in
    // order, so %5 gets the colour and %6 the latency piece, which is empty while latencyLastMs is
    // -1.
    return QStringLiteral("%1 · %2 FPS · %3 KB/s · %4ms%6 <span style='color:%5'>●</span>")
        .arg(size)
        .arg(f.fps)
        .arg(f.kbytesPerSecond)
        .arg(f.displayRttMs)
        .arg(linkColour(f), latency);
}

}  // namespace vexora
