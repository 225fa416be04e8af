#pragma once

#include <QByteArray>
#include <QList>

#include <optional>

namespace vexora {

// The names in an open folder ("." and ".." left out), read through a
// descriptor of their own so that the caller's stays put for its *at calls.
class FolderNames {
public:
    // None when the folder cannot be read.
    static std::optional<QList<QByteArray>> read(int folder);
};

}  // namespace vexora
