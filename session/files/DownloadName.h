#pragma once

#include <QString>

namespace vexora {

// Whether a remote entry's name, exactly as the list shows it, may become the
// name of a downloaded file. The name comes from the peer: one that holds a
// folder separator of either system would be cut down to another file by the
// receiving side, so only a plain file name is taken, never a part of it.
class DownloadName {
public:
    // Empty when `name` is a plain file name; else why it is not, for the row.
    static QString problem(const QString& name);
    // A name that starts with "." is hidden, and in the home folder is often a
    // program's settings (a shell's start file, say).
    static bool hidden(const QString& name);
    // Blank at its start or end, or blank throughout (" ", "a ", a no-break
    // space): on the screen it reads as another name, or as none.
    static bool blankAtEdge(const QString& name);
    // The name of an entry of `folder` that is `name` in the other Unicode
    // normal form (composed "é" or "e" and a combining accent): it looks the
    // same and is another file. Empty when there is none.
    static QString twinIn(const QString& folder, const QString& name);

    // Longest name a Linux file system takes, in UTF-8 bytes.
    static constexpr int kMaxBytes = 255;
};

}  // namespace vexora
