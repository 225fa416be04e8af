#pragma once

#include <QList>
#include <QObject>
#include <QString>

class QTimer;

namespace vexora {

// Saves the agent's settings and keeps in view what the file did not take:
// each unsaved change has its line for the window, with the cause, and the
// whole file is tried again every few seconds until it is written. A problem
// with the data folder found at start is shown the same way until a trial
// write succeeds. Nothing is reported as done before it is on disk.
//
// Threads: GUI thread only.
class SettingsSaver : public QObject {
    Q_OBJECT
public:
    explicit SettingsSaver(QObject* parent = nullptr);

    // Syncs the settings. `topic` names the change (a later save of the same
    // topic replaces its line); `notice` is the window's line, "%1" the cause;
    // `doneLine` is logged once the change is on disk, now or on a later try.
    bool save(const QString& topic, const QString& notice, const QString& doneLine = {});
    // A problem with the files found at start (empty: none).
    void setStartProblem(const QString& why);

    // The lines for the window, one per line; empty when everything is saved.
    QString text() const;
    bool pending() const { return !unsaved_.isEmpty(); }

    static constexpr int kRetryMs = 5000;

signals:
    void textChanged(const QString& text);
    void logLine(const QString& line);

private:
    struct Unsaved {
        QString topic;
        QString notice;
        QString doneLine;
    };

    void retry();
    void savedAll();
    void update();

    QList<Unsaved> unsaved_;
    QString cause_;
    QString startProblem_;
    QTimer* timer_;
};

}  // namespace vexora
