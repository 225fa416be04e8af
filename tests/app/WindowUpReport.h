#pragma once

class QWidget;

namespace vexora::test {

// Once the event loop runs, prints "window up: <title> styleSheet=<SHA-1 of the
// application's style sheet as UTF-8, or "none"> quitOnLastWindowClosed=<0|1>"
// to standard output, so that a test driving the program sees what the entry set up.
// Then prints "qt texts: " and the texts that Qt's own standard widgets show in the
// program, "|"-separated: a question box's Yes and No, a button box's OK, Cancel
// and Close, and the file system model's four column headers (the file picker's
// and the file browser's local pane).
void reportWindowUp(const QWidget& window);

}  // namespace vexora::test
