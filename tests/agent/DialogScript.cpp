#include "tests/agent/DialogScript.h"

#include "tests/agent/AgentDesk.h"
#include "tests/support/DesktopFixture.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QTest>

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

std::function<bool()> DialogScript::answerBox(QString* text, Qt::TextFormat* format) {
    return [text, format] {
        auto* box = modal<QMessageBox>();
        if (!box)
            return false;
        *text = box->text();
        *format = box->textFormat();
        DesktopFixture::screenshot(QStringLiteral("box-") + QTest::currentTestFunction());
        return AgentDesk::click(box->button(QMessageBox::Ok));
    };
}

}  // namespace vexora::test
