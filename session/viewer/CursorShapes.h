#pragma once

#include <Qt>

namespace vexora {

// The host reports its pointer as a Windows cursor id; the viewer shows the
// nearest Qt shape. Ids without an entry (other system cursors, custom
// cursors, -1 for "unknown") show the arrow.
class CursorShapes {
public:
    static Qt::CursorShape fromWindowsId(int cursorId);
};

}  // namespace vexora
