#include "controller/LoginDialogs.h"

#include <QDialog>

namespace vexora {

void LoginDialogs::track(QWidget* dialog) {
    dialogs_.removeAll(QPointer<QWidget>());
    dialogs_.append(dialog);
}

void LoginDialogs::closeAll() {
    const QList<QPointer<QWidget>> open = dialogs_;
    dialogs_.clear();
    for (const QPointer<QWidget>& d : open) {
        if (!d)
            continue;
        // A question closes unanswered (rejected is neither Yes nor an
        // acceptance); a pop-up just closes.
        if (auto* dialog = qobject_cast<QDialog*>(d.data()))
            dialog->reject();
        d->close();
    }
}

}  // namespace vexora
