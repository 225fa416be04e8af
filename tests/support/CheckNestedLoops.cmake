# cmake -DROOT=<source tree> "-DFOLDERS=a;b" -P CheckNestedLoops.cmake
#
# Fails when a C++ file under ROOT/<folder> (each folder with everything below
# it) runs a nested event loop: exec() of any kind, a static QFileDialog,
# QMessageBox, QInputDialog (or other dialog's) get/ask function, a local
# QEventLoop, or processEvents. Comments are not read.
#
# Why: a session ends when a message says so (a bye, a lost connection, a
# replacing call) or when the operator closes its window, and the session's
# window, browser and host parts are deleted at that end. Such a message is
# handled inside whatever event loop runs at the time; inside a nested loop the
# owner of that loop is deleted with the loop still on the stack, and the code
# after it returns into freed memory (the controller aborted with an invalid
# free when a session ended under the send-file picker). Pickers, questions and
# menus are opened with open() or popup() and answered through callbacks tied
# to their owner (session/files/BrowserAsk, BrowserMenu).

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

set(found)
set(files 0)
foreach(folder IN LISTS FOLDERS)
  if(NOT IS_DIRECTORY "${ROOT}/${folder}")
    message(FATAL_ERROR "CheckNestedLoops: no folder ${ROOT}/${folder}")
  endif()
  file(GLOB_RECURSE sources RELATIVE "${ROOT}" "${ROOT}/${folder}/*.cpp" "${ROOT}/${folder}/*.h")
  list(SORT sources)
  foreach(source IN LISTS sources)
    math(EXPR files "${files} + 1")
    file(STRINGS "${ROOT}/${source}" lines ENCODING UTF-8)
    set(number 0)
    foreach(line IN LISTS lines)
      math(EXPR number "${number} + 1")
      # Code only: what follows "//" is a comment (no rule's text holds it).
      string(FIND "${line}" "//" comment)
      if(comment GREATER -1)
        string(SUBSTRING "${line}" 0 ${comment} line)
      endif()
      foreach(rule IN LISTS rules)
        if(line MATCHES "${rule}")
          string(STRIP "${line}" shown)
          # A ";" would split the list of findings.
          string(REPLACE ";" "" shown "${shown}")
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
if(found)
  string(REPLACE ";" "\n" listed "${found}")
  message(FATAL_ERROR
    "Nested event loop in session code:\n${listed}\n"
    "A session's end (a bye, a lost connection, a replacing call, its window closed) can "
    "arrive inside a nested event loop and delete the loop's owner (the session window, the "
    "file browser, the host's parts) while the loop is still on the stack: the controller "
    "aborted so when a session ended under the send-file picker's static QFileDialog. Open "
    "pickers, questions and menus with open() or popup() and answer them through callbacks "
    "tied to their owner, as session/files/BrowserAsk and BrowserMenu do. No exec(), static "
    "dialog function, local QEventLoop or processEvents in ${FOLDERS}.")
endif()
message(STATUS "CheckNestedLoops: ${files} files under ${FOLDERS}, no nested event loop")
