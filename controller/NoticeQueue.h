#pragma once

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>

namespace vexora {

// One window at a time for one kind of server notice (a new help ticket, an
// approval request, an invitation): a notice that comes while its kind's window
// is open waits, and the next opens when that window has gone. A notice whose
// id is already open or waiting replaces the waiting one instead of adding
// another; notices without an id (below 1) cannot be matched and each waits.
// At most kMaxWaiting wait; beyond that the oldest waiting is dropped (the
// work tabs list every ticket and request anyway).
//
// Threads: GUI thread only. The windows delete themselves when closed.
class NoticeQueue : public QObject {
    Q_OBJECT
public:
    // Opens, shows and returns the window of one notice (null: nothing opened).
    using Open = std::function<QWidget*(const QJsonObject&)>;
    explicit NoticeQueue(Open open) : open_(std::move(open)) {}

    void push(qint64 id, const QJsonObject& notice);
    // The notice `id` needs the operator no more: it stops waiting, and its
    // window closes when open.
    void drop(qint64 id);
    // Logout: nothing waits any more (the open window is closed by its tracker).
    void clear() { waiting_.clear(); }
    int waiting() const { return int(waiting_.size()); }

    static constexpr int kMaxWaiting = 100;

private:
    struct Entry {
        qint64 id = 0;
        QJsonObject notice;
    };
    void showNext();

    Open open_;
    QPointer<QWidget> shown_;
    qint64 shownId_ = 0;
    QList<Entry> waiting_;
};

}  // namespace vexora
