#include "session/viewer/CursorShapes.h"

namespace vexora {

// Maps the host's Windows cursor id to a Qt cursor shape through one fixed switch. Each listed id
// gives its own shape, and every other id, negative ones included, falls through to the arrow, so
// a new shape needs a new case.
Qt::CursorShape CursorShapes::fromWindowsId(int cursorId) {
    switch (cursorId) {
        case 32512:
            return Qt::ArrowCursor;
        case 32513:
            return Qt::IBeamCursor;
        case 32514:
            return Qt::WaitCursor;
        case 32515:
            return Qt::CrossCursor;
        case 32516:
            return Qt::UpArrowCursor;
        case 32642:
            return Qt::SizeFDiagCursor;
        case 32643:
            return Qt::SizeBDiagCursor;
        case 32644:
            return Qt::SizeHorCursor;
        case 32645:
            return Qt::SizeVerCursor;
        case 32646:
            return Qt::SizeAllCursor;
        case 32648:
            return Qt::ForbiddenCursor;
        case 32649:
            return Qt::PointingHandCursor;
        case 32650:
            return Qt::BusyCursor;
        case 32651:
            return Qt::WhatsThisCursor;
        // This is the same shape the first case returns, so an unknown id looks like the ordinary
        // pointer.
        default:
            return Qt::ArrowCursor;
    }
}

}  // namespace vexora
