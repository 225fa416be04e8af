#pragma once

#include <QDateTime>
#include <QImage>
#include <QString>

namespace vexora {

// Saves the viewer's picture as a PNG file "vexora-<peer id>-<yyyyMMdd-hhmmss>.png".
//
// A screenshot shows a remote desktop, so the file is private from the first
// moment: it is created new (never an existing file, never through a link)
// with mode 0600 before a byte is written. A name already taken, say by a
// second picture in the same second, gets "-2", "-3"... instead. The peer id
// comes from outside: characters other than [0-9A-Za-z_-] become "_", so the
// name stays one plain file name in the folder.
class ScreenshotWriter {
public:
    struct Result {
        bool ok = false;
        // The file written; on failure the path that was tried.
        QString path;
    };

    // The user's pictures folder, or the home folder when there is none.
    static QString defaultFolder();
    // The peer id as it appears in a file name.
    static QString safeId(const QString& peerId);
    // Makes `folder` (with its parents) and writes `picture` there. On failure
    // nothing of the attempt is left behind.
    static Result save(const QImage& picture, const QString& folder, const QString& peerId,
                       const QDateTime& localTime);

private:
    enum class Outcome { Written, Taken, Failed };
    // Creates `path` exclusively and writes `bytes`; removes what it made
    // when the write fails.
    static Outcome writeNew(const QString& path, const QByteArray& bytes);
};

}  // namespace vexora
