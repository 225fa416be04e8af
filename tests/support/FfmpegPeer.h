#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace vexora::test {

// ffmpeg from the distribution as an independent H.264 peer. Streams pass through files
// in a private temporary folder; every call waits for ffmpeg to finish.
class FfmpegPeer {
public:
    FfmpegPeer();

    // False when the ffmpeg program cannot be run; error() says why.
    bool available() const { return available_; }
    QString error() const { return error_; }

    // Decodes an Annex-B H.264 stream to raw frames of pixFmt ("yuv420p", "bgra").
    // Empty on failure.
    QByteArray decode(const QByteArray& annexB, const QString& pixFmt);

    // Encodes raw yuv420p frames of width x height with libx264 (extra output options such as
    // "-preset ultrafast") into an Annex-B stream with an access-unit delimiter before
    // every access unit. Empty on failure.
    QByteArray encodeX264(const QByteArray& yuv420p, int width, int height,
                          const QStringList& options);

    // The trace_headers bitstream filter's description of every NAL unit of a stream.
    QByteArray traceHeaders(const QByteArray& annexB);

private:
    bool run(const QStringList& args, QByteArray* log = nullptr);
    QString writeInput(const QString& name, const QByteArray& bytes);
    QByteArray readOutput(const QString& name);

    QTemporaryDir dir_;
    bool available_ = false;
    QString error_;
};

}  // namespace vexora::test
