#pragma once

#include <QObject>
#include <QPoint>
#include <QString>
#include <QStringList>

#include <functional>

class QWidget;

namespace vexora {
class FileBrowserDialog;
}

namespace vexora::test {

// Drives a file browser dialog with real X input (xdotool) on the test's
// desktop: clicks on rows and buttons, and answers to its menus and questions,
// which run nested event loops and so are answered from a timer.
class BrowserDriver {
public:
    // `modifier` e.g. "ctrl": held during the click.
    static bool click(QWidget* w, QPoint local, int button = 1, int repeat = 1,
                      const QString& modifier = {});
    static bool clickButton(QWidget* root, const QString& text);
    static bool clickRemote(FileBrowserDialog* d, const QString& name, int button = 1,
                            int repeat = 1, const QString& modifier = {});
    // A row of the local pane (the model lists folders lazily: waits for it).
    static bool clickLocal(FileBrowserDialog* d, const QString& path, int button = 1,
                           int repeat = 1);
    // Types into a line edit and presses Return.
    static bool typeInto(QWidget* edit, const QString& text);
    static QStringList remoteNames(FileBrowserDialog* d);

    // Runs `act` from the event loop every 50 ms until it returns true (at most `ms`).
    static void whenReady(QObject* context, std::function<bool()> act, int ms = 20000);
    // Shown and mapped by the X server: Qt calls a window visible as soon as it
    // asks for it to be mapped, and a click before the window manager has mapped
    // it lands on the window beneath. The answers below wait for this.
    static bool onScreen(const QWidget* w);
    // For whenReady: the open menu's entry `text` chosen by a click.
    static bool chooseMenuEntry(const QString& text);
    // For whenReady: the open text-input dialog answered with `text` and Return.
    static bool answerInput(const QString& text);
    // For whenReady: the open question box answered Yes or No; its text kept.
    static bool answerQuestion(bool yes, QString* text);
};

}  // namespace vexora::test
