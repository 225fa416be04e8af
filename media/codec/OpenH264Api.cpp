#include "media/codec/OpenH264Api.h"

#include "media/codec/LibraryResolver.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

namespace vexora {

namespace {

OpenH264Api& state() {
    // Never unloaded: instances may still be released by exit handlers.
    static OpenH264Api api;
    return api;
}

}  // namespace

QStringList OpenH264Api::candidates(const QString& dir) {
    // Versioned names first: an unversioned file may carry another, incompatible ABI.
    return {dir + QStringLiteral("/../lib/libopenh264.so.7"),
            dir + QStringLiteral("/libopenh264.so.7"), QStringLiteral("libopenh264.so.7"),
            dir + QStringLiteral("/libopenh264.so"), QStringLiteral("libopenh264.so")};
}

bool OpenH264Api::isTrustedFile(const QString& path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return false;
    return st.st_uid == 0 || st.st_uid == ::geteuid();
}

bool OpenH264Api::loadFirst(const QStringList& files) {
    for (const QString& file : files) {
        if (tryLoad(file)) {
            available = true;
            return true;
        }
    }
    return false;
}

bool OpenH264Api::tryLoad(const QString& file) {
    // A bare name is looked up here as the dynamic linker would and loaded by the path
    // found, so that no code of an untrusted file ever runs.
    const QString path = file.contains(QLatin1Char('/')) ? file : LibraryResolver().resolve(file);
    if (path.isEmpty() || !isTrustedFile(path))
        return false;
    library.setFileName(path);
    if (!library.load())
        return false;
    createEncoder = reinterpret_cast<CreateEncoderFn>(library.resolve("WelsCreateSVCEncoder"));
    destroyEncoder = reinterpret_cast<DestroyEncoderFn>(library.resolve("WelsDestroySVCEncoder"));
    createDecoder = reinterpret_cast<CreateDecoderFn>(library.resolve("WelsCreateDecoder"));
    destroyDecoder = reinterpret_cast<DestroyDecoderFn>(library.resolve("WelsDestroyDecoder"));
    const bool complete = createEncoder && destroyEncoder && createDecoder && destroyDecoder;
    if (complete && isTrustedFile(loadedPath()))
        return true;
    library.unload();
    createEncoder = nullptr;
    destroyEncoder = nullptr;
    createDecoder = nullptr;
    destroyDecoder = nullptr;
    return false;
}

// The file the dynamic linker actually mapped (Qt may have tried name variants).
QString OpenH264Api::loadedPath() const {
    Dl_info info{};
    if (!createEncoder || ::dladdr(reinterpret_cast<void*>(createEncoder), &info) == 0 ||
        !info.dli_fname)
        return {};
    return QFile::decodeName(info.dli_fname);
}

void loadOpenH264() {
    state().loadFirst(OpenH264Api::candidates(QCoreApplication::applicationDirPath()));
}

const OpenH264Api& openH264() {
    static std::once_flag once;
    std::call_once(once, loadOpenH264);
    return state();
}

void EncoderDeleter::operator()(ISVCEncoder* e) const {
    if (e && openH264().destroyEncoder)
        openH264().destroyEncoder(e);
}

void DecoderDeleter::operator()(ISVCDecoder* d) const {
    if (d && openH264().destroyDecoder)
        openH264().destroyDecoder(d);
}

}  // namespace vexora
