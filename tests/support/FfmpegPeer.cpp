/*
 * Drives the ffmpeg program as a blocking child process, passing streams through fixed file names
 * in dir_. run() adds common options, waits for ffmpeg to start and to finish and records the last
 * failure in error_. writeInput() and readOutput() move bytes to and from files. decode,
 * encodeX264 and traceHeaders each write one input, run ffmpeg once and return the output file or
 * the log, or an empty array on any failure. Because the names are fixed, each call overwrites the
 * files of earlier calls.
 */
#include "tests/support/FfmpegPeer.h"

#include <QFile>
#include <QProcess>

namespace vexora::test {

namespace {
// 180000 ms is three minutes, used both for starting and for finishing.
constexpr int kTimeoutMs = 180000;
}

FfmpegPeer::FfmpegPeer() {
    QByteArray log;
    // Available only when the temporary folder exists and ffmpeg -version exits with 0.
    available_ = dir_.isValid() && run({QStringLiteral("-version")}, &log);
    // run() may already have set a more precise error; only an empty one is filled.
    if (!available_ && error_.isEmpty())
        error_ = QStringLiteral("ffmpeg -version failed: ") + QString::fromLocal8Bit(log);
}

bool FfmpegPeer::run(const QStringList& args, QByteArray* log) {
    QProcess p;
    // Merged so that the log also holds stderr, where ffmpeg writes its messages and traces.
    p.setProcessChannelMode(QProcess::MergedChannels);
    // -nostdin keeps ffmpeg from reading the terminal, and -y lets it overwrite the output files
    // of earlier calls.
    p.start(QStringLiteral("ffmpeg"), QStringList{QStringLiteral("-hide_banner"),
                                                  QStringLiteral("-nostdin"), QStringLiteral("-y")}
                                          << args);
    if (!p.waitForStarted(kTimeoutMs)) {
        error_ = QStringLiteral("ffmpeg did not start: ") + p.errorString();
        return false;
    }
    p.waitForFinished(kTimeoutMs);
    const QByteArray out = p.readAll();
    if (log)
        *log = out;
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        // Only the last 2000 bytes go into the error, where ffmpeg reports the failure.
        error_ = QStringLiteral("ffmpeg failed: ") + QString::fromLocal8Bit(out.right(2000));
        return false;
    }
    return true;
}

QString FfmpegPeer::writeInput(const QString& name, const QByteArray& bytes) {
    const QString path = dir_.filePath(name);
    QFile f(path);
    // An open failure or a short write gives an empty path, which the callers treat as failure.
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size())
        return {};
    return path;
}

QByteArray FfmpegPeer::readOutput(const QString& name) {
    QFile f(dir_.filePath(name));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QByteArray FfmpegPeer::decode(const QByteArray& annexB, const QString& pixFmt) {
    const QString in = writeInput(QStringLiteral("in.h264"), annexB);
    if (in.isEmpty() || !run({"-f", "h264", "-i", in, "-f", "rawvideo", "-pix_fmt", pixFmt,
                              dir_.filePath(QStringLiteral("out.raw"))}))
        return {};
    return readOutput(QStringLiteral("out.raw"));
}

QByteArray FfmpegPeer::encodeX264(const QByteArray& yuv420p, int width, int height,
                                  const QStringList& options) {
    const QString in = writeInput(QStringLiteral("in.yuv"), yuv420p);
    const QString size = QStringLiteral("%1x%2").arg(width).arg(height);
    QStringList args{"-f", "rawvideo", "-pix_fmt", "yuv420p", "-s",   size,
                     "-r", "30",       "-i",       in,        "-c:v", "libx264"};
    // The h264_metadata filter inserts an access-unit delimiter before every access unit, and -f
    // h264 writes a raw Annex-B stream.
    args << options << "-bsf:v"
         << "h264_metadata=aud=insert"
         << "-f"
         << "h264" << dir_.filePath(QStringLiteral("x264.h264"));
    if (in.isEmpty() || !run(args))
        return {};
    return readOutput(QStringLiteral("x264.h264"));
}

QByteArray FfmpegPeer::traceHeaders(const QByteArray& annexB) {
    const QString in = writeInput(QStringLiteral("trace.h264"), annexB);
    QByteArray log;
    if (in.isEmpty() ||
        !run({"-f", "h264", "-i", in, "-c:v", "copy", "-bsf:v", "trace_headers", "-f", "null", "-"},
             &log))
        return {};
    return log;
}

}  // namespace vexora::test
