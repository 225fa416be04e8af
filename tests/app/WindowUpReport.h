#pragma once

class QWidget;

namespace vexora::test {

// Once the event loop runs, prints "window up: <title> styleSheet=<SHA-1 of the
// application's style sheet as UTF-8, or "none"> quitOnLastWindowClosed=<0|1>"
// to standard output, so that a test driving the program sees what the entry set up.
void reportWindowUp(const QWidget& window);

}  // namespace vexora::test
