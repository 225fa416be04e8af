// The install worker's file digest for the fuzzing build, computed in process: the
// same lowercase hex SHA-256 that sha256sum prints, read from the start of the file.
#include <QCryptographicHash>
#include <QFile>

#include <string>

namespace vexora {

std::string fuzzDigest(int fd) {
    QFile file;
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::DontCloseHandle))
        return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&file);
    return hash.result().toHex().toStdString();
}

}  // namespace vexora
