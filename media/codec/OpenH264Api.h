#pragma once

#include <wels/codec_api.h>

#include <QLibrary>
#include <QString>
#include <QStringList>

#include <memory>

// Run-time binding to the OpenH264 shared library, which the programs never link:
// the four exported entry points and the encoder and decoder instances they create.
namespace vexora {

struct OpenH264Api {
    using CreateEncoderFn = int (*)(ISVCEncoder**);
    using DestroyEncoderFn = void (*)(ISVCEncoder*);
    using CreateDecoderFn = long (*)(ISVCDecoder**);
    using DestroyDecoderFn = void (*)(ISVCDecoder*);

    QLibrary library;
    CreateEncoderFn createEncoder = nullptr;
    DestroyEncoderFn destroyEncoder = nullptr;
    CreateDecoderFn createDecoder = nullptr;
    DestroyDecoderFn destroyDecoder = nullptr;
    bool available = false;

    // The files tried, in order, for a program in `dir`; the unversioned names last.
    static QStringList candidates(const QString& dir);

    // False for a file that is group- or world-writable or owned by someone other than
    // root or the current user: loading it would run code that another user controls.
    static bool isTrustedFile(const QString& path);

    // Tries each candidate until one is trusted and exports all four entry points. A bare
    // name stands for the file that the dynamic linker would find first; it is checked
    // and loaded by its path, and skipped when that file is missing or untrusted.
    bool loadFirst(const QStringList& files);

private:
    bool tryLoad(const QString& file);
    QString loadedPath() const;
};

// Loads the library into the process-wide state from the default candidates.
void loadOpenH264();

// The process-wide state; the first call runs loadOpenH264 (once, whatever the outcome).
const OpenH264Api& openH264();

struct EncoderDeleter {
    void operator()(ISVCEncoder* e) const;
};
struct DecoderDeleter {
    void operator()(ISVCDecoder* d) const;
};
// Instances are released through the loaded entry points, without Uninitialize.
using EncoderHandle = std::unique_ptr<ISVCEncoder, EncoderDeleter>;
using DecoderHandle = std::unique_ptr<ISVCDecoder, DecoderDeleter>;

}  // namespace vexora
