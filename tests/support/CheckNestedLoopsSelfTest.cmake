# cmake -DROOT=<source tree> -DWORK=<scratch folder> -P CheckNestedLoopsSelfTest.cmake
#
# CheckNestedLoops.cmake on a copy of session/: it passes on the copy as it is,
# fails on each nested loop put into one file of it, naming the file and line
# and saying why, and passes again when the same call stands in a comment.

cmake_minimum_required(VERSION 3.20)

set(check "${CMAKE_CURRENT_LIST_DIR}/CheckNestedLoops.cmake")
set(victim "session/files/BrowserAsk.cpp")

function(run_check root result output)
  execute_process(COMMAND "${CMAKE_COMMAND}" "-DROOT=${root}" "-DFOLDERS=session" -P "${check}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(${result} ${rc} PARENT_SCOPE)
  set(${output} "${out}${err}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/clean")
file(COPY "${ROOT}/session" DESTINATION "${WORK}/clean")
run_check("${WORK}/clean" rc out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the check fails on the unchanged copy of session/:\n${out}")
endif()

file(STRINGS "${ROOT}/${victim}" original_lines)
list(LENGTH original_lines count)
math(EXPR added_line "${count} + 1")
file(READ "${ROOT}/${victim}" original)

# "fails" rows: the check must fail and name the line; "passes" rows must pass.
set(rows
  "fails|    const QString p = QFileDialog::getOpenFileName(parent, title)\;"
  "fails|    box->exec()\;"
  "fails|    if (dialog.exec   () != QDialog::Accepted)"
  "fails|    QEventLoop wait\;"
  "fails|    QCoreApplication::processEvents()\;"
  "fails|    QMessageBox::warning(parent, title, question)\;"
  "fails|    const QString name = QInputDialog::getText(parent, title, label)\;"
  "fails|    menu.exec(QCursor::pos())\;"
  "passes|    // box->exec() would run a loop of its own"
  "passes|    box->open()\;"
  "passes|    send(QStringLiteral(\"exec_req\"), payload)\;")

set(failures)
set(index 0)
foreach(row IN LISTS rows)
  math(EXPR index "${index} + 1")
  string(FIND "${row}" "|" bar)
  string(SUBSTRING "${row}" 0 ${bar} expected)
  math(EXPR start "${bar} + 1")
  string(SUBSTRING "${row}" ${start} -1 line)
  set(root "${WORK}/row${index}")
  file(MAKE_DIRECTORY "${root}")
  file(COPY "${ROOT}/session" DESTINATION "${root}")
  file(WRITE "${root}/${victim}" "${original}${line}\n")
  run_check("${root}" rc out)
  if(expected STREQUAL "fails")
    if(rc EQUAL 0)
      list(APPEND failures "not caught: ${line}")
    elseif(NOT out MATCHES "${victim}:${added_line}:")
      list(APPEND failures "caught without its place (${victim}:${added_line}): ${out}")
    elseif(NOT out MATCHES "can arrive inside a nested event loop and delete")
      list(APPEND failures "caught without saying why: ${out}")
    endif()
  elseif(NOT rc EQUAL 0)
    list(APPEND failures "refused although harmless: ${line}\n${out}")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK}")

if(failures)
  string(REPLACE ";" "\n" listed "${failures}")
  message(FATAL_ERROR "CheckNestedLoops misjudged:\n${listed}")
endif()
list(LENGTH rows checked)
message(STATUS "CheckNestedLoops: ${checked} inserted lines judged right")
