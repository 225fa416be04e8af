/*
 * Keeps at most one window open per queue and hands waiting notices to the open callback one at a
 * time. push merges duplicates by id and trims the list, drop removes a notice and closes its
 * window, and each window's destroyed signal drives showNext.
 */
#include "controller/NoticeQueue.h"

namespace vexora {

void NoticeQueue::push(qint64 id, const QJsonObject& notice) {
    if (id > 0) {
        // A notice for the window already open is ignored rather than queued again.
        if (shown_ && id == shownId_)
            return;
        for (Entry& e : waiting_) {
            if (e.id == id) {
                e.notice = notice;
                return;
            }
        }
    }
    waiting_.append(Entry{id, notice});
    // With 100 already waiting, a 101st push removes the oldest one.
    while (waiting_.size() > kMaxWaiting)
        waiting_.removeFirst();
    showNext();
}

void NoticeQueue::drop(qint64 id) {
    if (id < 1)
        return;
    waiting_.removeIf([id](const Entry& e) { return e.id == id; });
    if (shown_ && id == shownId_)
        shown_->close();
}

void NoticeQueue::showNext() {
    while (!shown_ && !waiting_.isEmpty()) {
        const Entry next = waiting_.takeFirst();
        QWidget* window = open_(next.notice);
        // A notice whose window could not be opened is discarded, and the next one is tried.
        if (!window)
            continue;
        shown_ = window;
        shownId_ = next.id;
        // Closed windows go by deleteLater: the next one opens from the event loop.
        connect(window, &QObject::destroyed, this, [this] {
            shown_.clear();
            showNext();
        });
    }
}

}  // namespace vexora
