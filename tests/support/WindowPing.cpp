/*
 * Measures how long watched processes leave _NET_WM_PING unanswered, using its own XCB connection
 * and a background thread. Each round, every intervalMs, the thread walks the window tree, sends a
 * ping to each visible window whose _NET_WM_PID is watched, and between rounds drains the replies
 * that come back. A window's pendingSinceMs marks its oldest unanswered ping; a reply closes it
 * and folds the wait into the process's longestMs. mutex_ guards processes_, which the thread and
 * callers share. When connecting fails, error_ is set and no thread starts.
 */
#include "tests/support/WindowPing.h"

#include <QByteArray>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <poll.h>
#include <xcb/xcb.h>

namespace vexora::test {
namespace {

// The steady clock is used so that changes to the wall clock do not stretch or shrink the measured
// waits.
std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

xcb_connection_t* xcb(void* c) {
    return static_cast<xcb_connection_t*>(c);
}

std::uint32_t atom(xcb_connection_t* c, const char* name) {
    xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, std::uint16_t(std::strlen(name)), name), nullptr);
    const std::uint32_t a = r ? r->atom : 0;
    std::free(r);
    return a;
}

std::vector<xcb_window_t> children(xcb_connection_t* c, xcb_window_t w) {
    std::vector<xcb_window_t> out;
    xcb_query_tree_reply_t* r = xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr);
    // A failed reply, such as for a window destroyed meanwhile, yields no children.
    if (!r)
        return out;
    const xcb_window_t* list = xcb_query_tree_children(r);
    out.assign(list, list + xcb_query_tree_children_length(r));
    std::free(r);
    return out;
}

// Only windows on the screen are pinged, as a window manager pings them; an
// unmapped one (a toolkit's group leader) may never answer.
bool viewable(xcb_connection_t* c, xcb_window_t w) {
    xcb_get_window_attributes_reply_t* r =
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr);
    // A null reply, for a window that is already gone, counts as not viewable.
    const bool out = r && r->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(r);
    return out;
}

}  // namespace

WindowPing::WindowPing(const QString& display, int intervalMs) : intervalMs_(intervalMs) {
    // An empty display falls back to this process's DISPLAY variable.
    const QByteArray name = display.isEmpty() ? qgetenv("DISPLAY") : display.toLocal8Bit();
    int screen = 0;
    xcb_connection_t* c = xcb_connect(name.constData(), &screen);
    // xcb_connect can return a connection in an error state, and that connection still has to be
    // disconnected.
    if (!c || xcb_connection_has_error(c)) {
        if (c)
            xcb_disconnect(c);
        error_ = QStringLiteral("cannot open X display %1").arg(QString::fromLocal8Bit(name));
        return;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    // Advances to the screen number that xcb_connect chose; ":1.1", for example, selects screen 1.
    for (int i = 0; i < screen && it.rem; ++i)
        xcb_screen_next(&it);
    root_ = it.data->root;
    protocolsAtom_ = atom(c, "WM_PROTOCOLS");
    pingAtom_ = atom(c, "_NET_WM_PING");
    pidAtom_ = atom(c, "_NET_WM_PID");
    // The answers go to the root window, for whoever selected its structure
    // (Qt) or its substructure (as the convention asks) there.
    const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(c, root_, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(c);
    // The connection is stored only once setup succeeded, and the thread starts last because run()
    // reads every field set above.
    connection_ = c;
    thread_ = std::thread(&WindowPing::run, this);
}

WindowPing::~WindowPing() {
    // The thread checks the flag once per loop, so the join waits at most about one interval plus
    // any ping round under way.
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    if (connection_)
        xcb_disconnect(xcb(connection_));
}

void WindowPing::watch(qint64 pid) {
    std::lock_guard<std::mutex> lock(mutex_);
    // operator[] inserts a zeroed Process only when the pid is new, so watching it again keeps its
    // figures.
    processes_[pid];
}

void WindowPing::restart(qint64 pid) {
    std::lock_guard<std::mutex> lock(mutex_);
    processes_[pid] = Process();
}

qint64 WindowPing::longestSilenceMs(qint64 pid) const {
    // With longestMs 120 and one window pending since 300 ms ago, the result is 300. An unknown
    // pid gives 0.
    const std::int64_t now = nowMs();
    std::lock_guard<std::mutex> lock(mutex_);
    const auto p = processes_.find(pid);
    if (p == processes_.end())
        return 0;
    qint64 longest = p->second.longestMs;
    for (const auto& w : p->second.windows) {
        if (w.second.pendingSinceMs > 0)
            longest = std::max<qint64>(longest, now - w.second.pendingSinceMs);
    }
    return longest;
}

int WindowPing::answers(qint64 pid) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto p = processes_.find(pid);
    return p == processes_.end() ? 0 : p->second.answers;
}

void WindowPing::run() {
    xcb_connection_t* c = xcb(connection_);
    std::int64_t nextPing = 0;
    // The loop also ends when the connection breaks, and the figures then stop changing.
    while (!stop_.load() && !xcb_connection_has_error(c)) {
        const std::int64_t now = nowMs();
        if (now >= nextPing) {
            pingAll(now);
            nextPing = now + intervalMs_;
        }
        pollfd fd{xcb_get_file_descriptor(c), POLLIN, 0};
        // The wait lasts until X data arrives or the next ping is due. The minimum of 1 keeps an
        // overdue ping from producing a zero or negative timeout, and poll treats a negative one
        // as waiting forever.
        poll(&fd, 1, int(std::max<std::int64_t>(1, nextPing - nowMs())));
        readAnswers(nowMs());
    }
}

void WindowPing::pingAll(std::int64_t now) {
    xcb_connection_t* c = xcb(connection_);
    // A window manager's frame holds the client window two levels down.
    std::vector<xcb_window_t> candidates;
    // Breadth first, three levels deep: children of the root, their children and grandchildren.
    // Only viewable windows are kept or descended into. These server round trips happen before
    // taking the lock, so readers are not held up by the server.
    std::vector<xcb_window_t> level = children(c, root_);
    for (int depth = 0; depth < 3 && !level.empty(); ++depth) {
        std::vector<xcb_window_t> next;
        for (xcb_window_t w : level) {
            if (!viewable(c, w))
                continue;
            candidates.push_back(w);
            const auto inner = children(c, w);
            next.insert(next.end(), inner.begin(), inner.end());
        }
        level.swap(next);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& p : processes_) {
        for (auto& w : p.second.windows)
            w.second.seen = false;
    }
    for (xcb_window_t w : candidates) {
        xcb_get_property_reply_t* r = xcb_get_property_reply(
            c, xcb_get_property(c, 0, w, pidAtom_, XCB_ATOM_CARDINAL, 0, 1), nullptr);
        const bool hasPid = r && r->format == 32 && xcb_get_property_value_length(r) >= 4;
        const qint64 pid =
            hasPid ? *static_cast<const std::uint32_t*>(xcb_get_property_value(r)) : 0;
        std::free(r);
        const auto p = processes_.find(pid);
        if (!hasPid || p == processes_.end())
            continue;
        Window& window = p->second.windows[w];
        window.seen = true;
        // Only a window without an outstanding ping gets a new start time. With pings at 0, 50 and
        // 100 ms and a reply at 130 ms, the recorded wait is 130.
        if (window.pendingSinceMs == 0)
            window.pendingSinceMs = now;
        xcb_client_message_event_t ev;
        std::memset(&ev, 0, sizeof ev);
        ev.response_type = XCB_CLIENT_MESSAGE;
        ev.format = 32;
        ev.window = w;
        ev.type = protocolsAtom_;
        ev.data.data32[0] = pingAtom_;
        ev.data.data32[1] = std::uint32_t(now);
        // The window id travels in the message, so the reply names the window it answers.
        ev.data.data32[2] = w;
        // A send with no event mask and no propagation delivers the event to the client that
        // created the window.
        xcb_send_event(c, 0, w, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ev));
    }
    // A window that went away answers no more.
    for (auto& p : processes_) {
        // Windows not found in this round are dropped, and so are their pending pings.
        for (auto w = p.second.windows.begin(); w != p.second.windows.end();) {
            if (w->second.seen)
                ++w;
            else
                w = p.second.windows.erase(w);
        }
    }
    xcb_flush(c);
}

void WindowPing::readAnswers(std::int64_t now) {
    xcb_connection_t* c = xcb(connection_);
    // Drains every queued event without blocking.
    while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
        // Masking with 0x7f clears the flag for sent events, because the replies arrive as events
        // sent by the client.
        if ((e->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
            const auto* m = reinterpret_cast<const xcb_client_message_event_t*>(e);
            // The reply is matched by the window id it carries, not by the timestamp.
            if (m->type == protocolsAtom_ && m->data.data32[0] == pingAtom_) {
                const std::uint32_t w = m->data.data32[2];
                std::lock_guard<std::mutex> lock(mutex_);
                for (auto& p : processes_) {
                    const auto found = p.second.windows.find(w);
                    // A reply to a window with no pending ping, such as a duplicate or one that
                    // arrives after restart(), is ignored.
                    if (found == p.second.windows.end() || found->second.pendingSinceMs == 0)
                        continue;
                    p.second.longestMs =
                        std::max<qint64>(p.second.longestMs, now - found->second.pendingSinceMs);
                    found->second.pendingSinceMs = 0;
                    ++p.second.answers;
                }
            }
        }
        std::free(e);
    }
}

}  // namespace vexora::test
