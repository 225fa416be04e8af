#pragma once

#include <QApplication>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

class QWidget;

#include <functional>

namespace vexora::test {

// Steps run one after the other from a timer, also inside the event loop of a
// modal dialog that the test's own action opened. Each step is retried every
// 100 ms until it returns true; a step is never entered twice at once.
class DialogScript : public QObject {
public:
    explicit DialogScript(QList<std::function<bool()>> steps);
    bool done() const { return next_ >= steps_.size(); }

    // The visible modal widget of type T, or null.
    template <typename T>
    static T* modal() {
        auto* w = qobject_cast<T*>(QApplication::activeModalWidget());
        return w && w->isVisible() ? w : nullptr;
    }
    // A step: the message box that is up, answered with OK once its text and
    // text format were recorded.
    static std::function<bool()> answerBox(QString* text, Qt::TextFormat* format);
    // A left click in the middle of `w` without asking the window manager to
    // activate its window first (a modal window on top takes it as it is).
    static bool rawClick(QWidget* w);

private:
    QList<std::function<bool()>> steps_;
    QTimer timer_;
    int next_ = 0;
    bool busy_ = false;
};

}  // namespace vexora::test
