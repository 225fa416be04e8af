#include "tests/agent/DialogScript.h"

#include "tests/agent/AgentDesk.h"
#include "tests/support/DesktopFixture.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QTest>

#include <memory>

namespace vexora::test {

DialogScript::DialogScript(QList<std::function<bool()>> steps) : steps_(std::move(steps)) {
    connect(&timer_, &QTimer::timeout, this, [this] {
        if (busy_ || done())
            return;
        busy_ = true;
        if (steps_.at(next_)())
            ++next_;
        busy_ = false;
        if (done())
            timer_.stop();
    });
    timer_.start(100);
}

// The step ends once the box is gone: a click that reports failure may still
// have landed, and one that did not is made again.
std::function<bool()> DialogScript::answerBox(QString* text, Qt::TextFormat* format) {
    auto seen = std::make_shared<bool>(false);
    return [text, format, seen] {
        auto* box = modal<QMessageBox>();
        if (!box)
            return *seen;
        if (!*seen) {
            *text = box->text();
            *format = box->textFormat();
            DesktopFixture::screenshot(QStringLiteral("box-") + QTest::currentTestFunction());
            *seen = true;
        }
        rawClick(box->button(QMessageBox::Ok));
        return false;
    };
}

bool DialogScript::rawClick(QWidget* w) {
    return DesktopFixture::clickAt(w, w->rect().center());
}

}  // namespace vexora::test
