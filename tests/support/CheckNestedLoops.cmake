# cmake -DROOT=<source tree> "-DFOLDERS=a;b" -P CheckNestedLoops.cmake
#
# Fails when a C++ file under ROOT/<folder> (each folder with everything below
# it) runs a nested event loop: exec() of any kind, a static QFileDialog,
# QMessageBox, QInputDialog (or other dialog's) get/ask function, a local
# QEventLoop, or processEvents. Comments and #include lines are not read. Each
# finding is named by file and line.
#
# Why: a message of the server or a peer (a bye, a lost or replaced connection,
# a refresh, an error notice) is handled inside whatever event loop runs at the
# time. Inside a nested loop it can delete the loop's owner (a session's window,
# the file browser, a device card, the signalling socket whose message opened a
# warning) while the loop is still on the stack, and the code after the loop
# returns into freed memory: the controller aborted when a session ended under
# the send-file picker, and died when signalling reconnected under the warning
# of a refused call. Pickers, questions, warnings and menus open with open(),
# show() or popup() and answer through callbacks tied to their owner
# (session/files/BrowserAsk, BrowserMenu, controller/PlainMessageBox,
# agent/AgentAsk).
#
# The exceptions: each names one file, why its loop is safe, and the lines of
# code (as they stand, without ";") that it allows there, each once. A line that
# turns up a second time, or elsewhere, is a finding; an exception whose line is
# gone fails too, so that the list only ever shrinks with the code.

cmake_minimum_required(VERSION 3.20)

if(NOT ROOT OR NOT FOLDERS)
  message(FATAL_ERROR "CheckNestedLoops: ROOT and FOLDERS are required")
endif()

set(rules
  "(^|[^A-Za-z0-9_])exec[ \t]*\\("
  "QEventLoop"
  "processEvents[ \t]*\\("
  "Q[A-Za-z]*Dialog::get[A-Za-z]*[ \t]*\\("
  "QMessageBox::(information|question|warning|critical|about|aboutQt)[ \t]*\\(")

# file|why|allowed line|allowed line...
set(exceptions
  "app/CtlMain.cpp|the controller's main loop, run once from main() around its window|return QApplication::exec()"
  "app/AgentMain.cpp|the agent's main loop, run once from main() around its window|return QApplication::exec()"
  "installer/gui/Main.cpp|the installer's main loop in main()|return app.exec()"
  "app/ProgramEntry.cpp|the self-test's wait for the server, which runs before any window or session exists and instead of the main loop|QEventLoop loop|QTimer::singleShot(kWaitMs, &loop, &QEventLoop::quit)|loop.exec()"
  "media/capture/PortalRequest.h|the desktop portal's replies and its consent wait, on the worker thread that starts a capture (see PortalRequest.cpp)|QEventLoop loop_"
  "media/capture/PortalRequest.cpp|the desktop portal's replies and its consent wait: the portal answers only through D-Bus replies and signals, which reach their receivers through the event loop of the worker thread that starts a capture (session/host/CaptureStarter), never a GUI thread's|connect(&timeout_, &QTimer::timeout, &loop_, &QEventLoop::quit)|connect(&watcher, &QDBusPendingCallWatcher::finished, &loop_, &QEventLoop::quit)|loop_.exec()")

include("${CMAKE_CURRENT_LIST_DIR}/SourceScan.cmake")
source_scan(CheckNestedLoops "${ROOT}" FOLDERS rules exceptions)
string(CONCAT why
    "A message of the server or a peer (a bye, a lost or replaced connection, a refresh, an "
    "error notice) can arrive inside a nested event loop and delete the loop's owner (a "
    "session's window, the file browser, a device card, the signalling socket whose message "
    "opened a warning) while the loop is still on the stack: the controller died so when "
    "signalling reconnected under the warning of a refused call. Open pickers, questions, "
    "warnings and menus with open(), show() or popup() and answer them through callbacks tied "
    "to their owner, as session/files/BrowserAsk, BrowserMenu, controller/PlainMessageBox and "
    "agent/AgentAsk do. No exec(), static dialog function, local QEventLoop or processEvents "
    "in ${FOLDERS} outside the exceptions listed in CheckNestedLoops.cmake.")
source_scan_report(CheckNestedLoops FOLDERS
                   "Nested event loop in program code"
                   "${why}" "no nested event loop")
