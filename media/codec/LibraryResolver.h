#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace vexora {

// Finds the file that the dynamic linker would map for a bare library name
// ("libopenh264.so.7"), so that the file can be checked before any of its code runs
// and then be loaded by that absolute path. The linker's order: the directories of
// LD_LIBRARY_PATH as the process started with it (ignored in secure-execution mode),
// its cache, then the system directories; a file of another ELF class, byte order or
// machine is passed over, as the linker does, while any other existing file ends the
// search. Not followed: the RUNPATH of the calling object, directory names with "$"
// tokens and the hardware-capability subdirectories. Whatever this finds is the file
// that gets checked and loaded, never a different one chosen behind the check.
class LibraryResolver {
public:
    struct SearchPath {
        QStringList libraryPath;  // LD_LIBRARY_PATH's directories, in order
        QString cacheFile;        // the linker's cache; empty or unreadable: none
        QStringList systemDirs;   // searched last
    };

    // The search path of this process's dynamic linker.
    static SearchPath processSearchPath();
    // The directories of an LD_LIBRARY_PATH value: split at ':' and ';', an empty entry
    // is the working directory, entries with "$" tokens are left out.
    static QStringList splitLibraryPath(const QByteArray& value);

    explicit LibraryResolver(SearchPath path = processSearchPath());

    // The absolute path of the file for `name`, empty when there is none.
    QString resolve(const QString& name) const;

private:
    QString fromCache(const QString& name) const;

    SearchPath path_;
};

}  // namespace vexora
