# cmake -DROOT=<source tree> "-DFOLDERS=a;b" -DWORK=<scratch folder> -P CheckNestedLoopsSelfTest.cmake
#
# CheckNestedLoops.cmake on a copy of the program folders: it passes on the copy
# as it is; it fails on a nested loop put into a file of each folder, naming the
# file and line and saying why; on one file it judges a table of lines (loops
# fail, the same call in a comment or an open() pass); and its exceptions allow
# only their own lines, once, in their own file, and fail once a line is gone.

cmake_minimum_required(VERSION 3.20)

if(NOT ROOT OR NOT FOLDERS OR NOT WORK)
  message(FATAL_ERROR "CheckNestedLoopsSelfTest: ROOT, FOLDERS and WORK are required")
endif()

include("${CMAKE_CURRENT_LIST_DIR}/SourceScanSelfTest.cmake")
source_scan_selftest_start("${CMAKE_CURRENT_LIST_DIR}/CheckNestedLoops.cmake"
                           "Nested event loop in program code")

# One loop in the first source file of each folder.
judge_each_folder("    box->exec()")

# Brackets, semicolons and backslashes of one line neither join nor split lines:
# the loop on the line after them is found, at its own number.
set(victim "session/files/BrowserAsk.cpp")
judge("${victim}" "    const QString open = QStringLiteral(\"[\\\\\")\;\n    box->exec()"
      "@SECOND@")

# What counts, on one file.
set(rows
  "fails|    const QString p = QFileDialog::getOpenFileName(parent, title)"
  "fails|    if (dialog.exec   () != QDialog::Accepted)"
  "fails|    QEventLoop wait"
  "fails|    QCoreApplication::processEvents()"
  "fails|    QMessageBox::warning(parent, title, question)"
  "fails|    const QString name = QInputDialog::getText(parent, title, label)"
  "fails|    menu.exec(QCursor::pos())"
  "fails|    return QApplication::exec()"
  "passes|    // box->exec() would run a loop of its own"
  "passes|    box->open()"
  "passes|#include <QEventLoop>"
  "passes|    send(QStringLiteral(\"exec_req\"), payload)")
judge_rows("${victim}" rows)

# The exceptions: an allowed line a second time in its file, an allowed line in
# another file, and a file whose allowed line is gone.
judge("app/ProgramEntry.cpp" "    loop.exec()" "@ADDED@")
judge("app/AgentMain.cpp" "    return QApplication::exec()" "@ADDED@")
judge("media/capture/X11ScreenCapture.cpp" "    request.loop().exec()" "@ADDED@")
file(READ "${tree}/app/CtlMain.cpp" ctl_main)
string(REPLACE "return QApplication::exec()" "return 0" without "${ctl_main}")
if(without STREQUAL ctl_main)
  list(APPEND failures "app/CtlMain.cpp no longer holds its main loop as the exception names it")
else()
  judge("app/CtlMain.cpp" "(its main loop removed)" "app/CtlMain.cpp: return QApplication::exec()"
        "${without}")
endif()

source_scan_selftest_finish(CheckNestedLoops)
