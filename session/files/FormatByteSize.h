#pragma once

#include <QString>
#include <QtGlobal>

namespace vexora {

// "512 B", "1.5 KiB", "1.00 MiB", "2.00 GiB": the sizes of the file browser.
QString formatByteSize(quint64 bytes);

}  // namespace vexora
