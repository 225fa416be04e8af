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

set(check "${CMAKE_CURRENT_LIST_DIR}/CheckNestedLoops.cmake")
set(tree "${WORK}/tree")
set(why "Nested event loop in program code")

function(run_check result output)
  execute_process(COMMAND "${CMAKE_COMMAND}" "-DROOT=${tree}" "-DFOLDERS=${FOLDERS}" -P "${check}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(${result} ${rc} PARENT_SCOPE)
  set(${output} "${out}${err}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${tree}")
foreach(folder IN LISTS FOLDERS)
  file(COPY "${ROOT}/${folder}" DESTINATION "${tree}")
endforeach()
run_check(rc out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the check fails on the unchanged copy of ${FOLDERS}:\n${out}")
endif()

set(failures)
set(judged 0)

# `victim` with `line` added at its end (or its text replaced by `text` when
# given); the check must fail naming `place` (or pass when `place` is empty).
function(judge victim line place)
  set(text "${ARGN}")
  file(READ "${tree}/${victim}" original)
  # Each line of the file ends with a newline: the added one is the next.
  string(REGEX MATCHALL "\n" newlines "${original}")
  list(LENGTH newlines count)
  math(EXPR added "${count} + 1")
  math(EXPR second "${count} + 2")
  string(REPLACE "@ADDED@" "${victim}:${added}" place "${place}")
  string(REPLACE "@SECOND@" "${victim}:${second}" place "${place}")
  if(text STREQUAL "")
    file(WRITE "${tree}/${victim}" "${original}${line}\n")
  else()
    file(WRITE "${tree}/${victim}" "${text}")
  endif()
  run_check(rc out)
  file(WRITE "${tree}/${victim}" "${original}")
  set(shown "${victim}: ${line}")
  if(place STREQUAL "")
    if(NOT rc EQUAL 0)
      list(APPEND failures "refused although harmless: ${shown}\n${out}")
    endif()
  elseif(rc EQUAL 0)
    list(APPEND failures "not caught: ${shown}")
  else()
    string(REPLACE "\n  " " " flat "${out}")
    string(FIND "${out}" "${place}" at)
    if(at EQUAL -1)
      list(APPEND failures "caught without its place (${place}): ${shown}\n${out}")
    elseif(NOT flat MATCHES "${why}|no longer there")
      list(APPEND failures "caught without saying why: ${shown}\n${out}")
    endif()
  endif()
  math(EXPR judged "${judged} + 1")
  set(failures "${failures}" PARENT_SCOPE)
  set(judged "${judged}" PARENT_SCOPE)
endfunction()

# One loop in the first source file of each folder.
foreach(folder IN LISTS FOLDERS)
  file(GLOB_RECURSE sources RELATIVE "${tree}" "${tree}/${folder}/*.cpp")
  list(SORT sources)
  list(GET sources 0 victim)
  judge("${victim}" "    box->exec()" "@ADDED@")
endforeach()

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
foreach(row IN LISTS rows)
  string(FIND "${row}" "|" bar)
  string(SUBSTRING "${row}" 0 ${bar} expected)
  math(EXPR start "${bar} + 1")
  string(SUBSTRING "${row}" ${start} -1 line)
  if(expected STREQUAL "fails")
    judge("${victim}" "${line}" "@ADDED@")
  else()
    judge("${victim}" "${line}" "")
  endif()
endforeach()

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

file(REMOVE_RECURSE "${WORK}")

if(failures)
  string(REPLACE ";" "\n" listed "${failures}")
  message(FATAL_ERROR "CheckNestedLoops misjudged:\n${listed}")
endif()
message(STATUS "CheckNestedLoops: ${judged} changed trees judged right")
