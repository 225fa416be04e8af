#pragma once

#include <QString>

class QFrame;
class QLabel;
class QPushButton;

namespace vexora {

// The main page's status banner: a running remote session wins over the help
// ticket; without either the banner is hidden. `view` decides what it shows,
// `apply` puts that on the widgets. The label is plain text: the operator's
// name and the fault type come from outside.
class StatusBanner {
public:
    struct View {
        bool visible = false;
        QString text;
        QString buttonText;
        bool buttonVisible = false;
        QString styleSheet;
    };

    static View view(bool controlled, const QString& controllerName, qint64 sessionSeconds,
                     const QString& ticketStatus, const QString& ticketFault);
    static void apply(const View& v, QFrame* frame, QLabel* label, QPushButton* button);
};

}  // namespace vexora
