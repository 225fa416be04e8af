#pragma once

#include <QDialog>
#include <QString>

class QLabel;
class QPushButton;
class QRadioButton;
class QTreeWidget;

namespace vexora {

class RestClient;

// The inviting operator's dialog: colleagues to tick for a pushed invitation,
// or nobody ticked for a 6-digit code; the rights granted (view or control).
// Stays open after sending, with its ticks, so the operator may send again.
// Deletes itself when closed.
class InviteDialog : public QDialog {
    Q_OBJECT
public:
    InviteDialog(RestClient* rest, QString deviceId, QWidget* parent);

signals:
    void logLine(QString line);

private:
    void load();
    void send();

    RestClient* rest_;  // not owned
    QString deviceId;
    QTreeWidget* colleagueList;
    QRadioButton* viewOnlyRadio;
    QRadioButton* controlRadio;
    QLabel* resultLabel;
    QPushButton* sendButton;
};

}  // namespace vexora
