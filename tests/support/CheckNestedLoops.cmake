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

# allowed_<n>: the lines exception n still allows; used_<n>: how many it met.
set(exception_files)
set(index 0)
foreach(exception IN LISTS exceptions)
  string(REPLACE "|" ";" parts "${exception}")
  list(LENGTH parts count)
  if(count LESS 3)
    message(FATAL_ERROR "CheckNestedLoops: exception without its reason or lines: ${exception}")
  endif()
  list(GET parts 0 file)
  list(GET parts 1 why)
  if(why STREQUAL "")
    message(FATAL_ERROR "CheckNestedLoops: exception without its reason: ${file}")
  endif()
  list(SUBLIST parts 2 -1 allowed)
  list(APPEND exception_files "${file}")
  set(allowed_${index} "${allowed}")
  math(EXPR index "${index} + 1")
endforeach()

string(ASCII 1 semicolon)
string(ASCII 2 backslash)
string(ASCII 3 open)
string(ASCII 4 close)

set(found)
set(files 0)
set(scanned)
foreach(folder IN LISTS FOLDERS)
  if(NOT IS_DIRECTORY "${ROOT}/${folder}")
    message(FATAL_ERROR "CheckNestedLoops: no folder ${ROOT}/${folder}")
  endif()
  file(GLOB_RECURSE sources RELATIVE "${ROOT}" "${ROOT}/${folder}/*.cpp" "${ROOT}/${folder}/*.h")
  list(SORT sources)
  foreach(source IN LISTS sources)
    math(EXPR files "${files} + 1")
    list(APPEND scanned "${source}")
    list(FIND exception_files "${source}" excepted)
    # One list element per line, whatever the line holds: ";", "\\" and
    # brackets would otherwise split or join lines, and so shift the numbers or
    # hide a line behind another's comment.
    file(READ "${ROOT}/${source}" content)
    string(REPLACE ";" "${semicolon}" content "${content}")
    string(REPLACE "\\" "${backslash}" content "${content}")
    string(REPLACE "[" "${open}" content "${content}")
    string(REPLACE "]" "${close}" content "${content}")
    string(REPLACE "\n" ";" lines "${content}")
    set(number 0)
    foreach(line IN LISTS lines)
      math(EXPR number "${number} + 1")
      # Code only: what follows "//" is a comment (no rule's text holds it).
      string(FIND "${line}" "//" comment)
      if(comment GREATER -1)
        string(SUBSTRING "${line}" 0 ${comment} line)
      endif()
      if(line MATCHES "^[ \t]*#[ \t]*include")
        continue()
      endif()
      foreach(rule IN LISTS rules)
        if(line MATCHES "${rule}")
          string(STRIP "${line}" shown)
          # A ";" would split the list of findings: it is left out.
          string(REPLACE "${semicolon}" "" shown "${shown}")
          string(REPLACE "${backslash}" "\\" shown "${shown}")
          string(REPLACE "${open}" "[" shown "${shown}")
          string(REPLACE "${close}" "]" shown "${shown}")
          if(excepted GREATER -1)
            list(FIND allowed_${excepted} "${shown}" at)
            if(at GREATER -1)
              list(REMOVE_AT allowed_${excepted} ${at})
              break()
            endif()
          endif()
          list(APPEND found "  ${source}:${number}: ${shown}")
          break()
        endif()
      endforeach()
    endforeach()
  endforeach()
endforeach()

if(files EQUAL 0)
  message(FATAL_ERROR "CheckNestedLoops: no source files under ${FOLDERS} in ${ROOT}")
endif()

# An exception of a scanned file whose lines are gone is stale.
set(stale)
set(index 0)
foreach(file IN LISTS exception_files)
  list(FIND scanned "${file}" seen)
  if(seen GREATER -1 AND NOT "${allowed_${index}}" STREQUAL "")
    string(REPLACE ";" " / " missing "${allowed_${index}}")
    list(APPEND stale "  ${file}: ${missing}")
  endif()
  math(EXPR index "${index} + 1")
endforeach()

if(found)
  string(REPLACE ";" "\n" listed "${found}")
  message(FATAL_ERROR
    "Nested event loop in program code:\n${listed}\n"
    "A message of the server or a peer (a bye, a lost or replaced connection, a refresh, an "
    "error notice) can arrive inside a nested event loop and delete the loop's owner (a "
    "session's window, the file browser, a device card, the signalling socket whose message "
    "opened a warning) while the loop is still on the stack: the controller died so when "
    "signalling reconnected under the warning of a refused call. Open pickers, questions, "
    "warnings and menus with open(), show() or popup() and answer them through callbacks tied "
    "to their owner, as session/files/BrowserAsk, BrowserMenu, controller/PlainMessageBox and "
    "agent/AgentAsk do. No exec(), static dialog function, local QEventLoop or processEvents "
    "in ${FOLDERS} outside the exceptions listed in CheckNestedLoops.cmake.")
endif()
if(stale)
  string(REPLACE ";" "\n" listed "${stale}")
  message(FATAL_ERROR
    "CheckNestedLoops: exceptions for lines that are no longer there (remove them from the "
    "list):\n${listed}")
endif()
message(STATUS "CheckNestedLoops: ${files} files under ${FOLDERS}, no nested event loop")
