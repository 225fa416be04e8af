# cmake -DROOT=<source tree> "-DFOLDERS=a;b" -DWORK=<scratch folder> -P CheckBlockingCallsSelfTest.cmake
#
# CheckBlockingCalls.cmake on a copy of the program folders: it passes on the
# copy as it is; it fails on a blocking name look-up put into a file of each
# folder, naming the file and line and saying why; on one file it judges a table
# of lines (blocking calls fail; the same call in a comment, an asynchronous
# look-up or a signal connection pass); and its exceptions allow only their own
# lines, once, in their own file, and fail once a line is gone.

cmake_minimum_required(VERSION 3.20)

if(NOT ROOT OR NOT FOLDERS OR NOT WORK)
  message(FATAL_ERROR "CheckBlockingCallsSelfTest: ROOT, FOLDERS and WORK are required")
endif()

set(check "${CMAKE_CURRENT_LIST_DIR}/CheckBlockingCalls.cmake")
set(tree "${WORK}/tree")
set(why "Call that the network or a server can hold")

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

# One blocking look-up in the first source file of each folder.
foreach(folder IN LISTS FOLDERS)
  file(GLOB_RECURSE sources RELATIVE "${tree}" "${tree}/${folder}/*.cpp")
  list(SORT sources)
  list(GET sources 0 victim)
  judge("${victim}" "    const auto info = QHostInfo::fromName(host)" "@ADDED@")
endforeach()

# Brackets, semicolons and backslashes of one line neither join nor split lines:
# the call on the line after them is found, at its own number.
set(victim "session/RemoteSessionWindow.cpp")
judge("${victim}" "    const QString open = QStringLiteral(\"[\\\\\")\;\n    gethostbyname(name)"
      "@SECOND@")

# What counts, on one file.
set(rows
  "fails|    if (getaddrinfo(name, nullptr, &hints, &list) != 0)"
  "fails|    hostent* h = gethostbyname(name)"
  "fails|    gethostbyname_r(name, &h, buf, sizeof buf, &out, &err)"
  "fails|    getnameinfo(addr, len, host, sizeof host, nullptr, 0, 0)"
  "fails|    res_query(name, C_IN, T_A, answer, sizeof answer)"
  "fails|    const QHostInfo info = QHostInfo :: fromName (relay)"
  "fails|    if (::connect(fd, addr, len) != 0)"
  "fails|    socket.waitForConnected(3000)"
  "fails|    socket_->waitForReadyRead()"
  "fails|    ssl.waitForEncrypted(5000)"
  "fails|    process.waitForFinished(-1)"
  "fails|    pa_simple* s = pa_simple_new(nullptr, name, dir, nullptr, stream, &ss, nullptr, nullptr, &err)"
  "fails|    pa_context_connect(context, server, PA_CONTEXT_NOFLAGS, nullptr)"
  "fails|    const QDBusMessage reply = bus.call(message, QDBus::Block)"
  "passes|    bus.callWithCallback(message, this, SLOT(answered(QDBusMessage)))"
  "passes|    // getaddrinfo(name) would hold the GUI thread"
  "passes|    QHostInfo::lookupHost(relay, this, [this](const QHostInfo& info) { take(info) })"
  "passes|    QObject::connect(socket, &QTcpSocket::connected, this, [this] { go() })"
  "passes|    connect(button, &QPushButton::clicked, this, &Window::call)"
  "passes|    lookup_ = HostLookup::start(host, port)"
  "passes|    waitForFrame()"
  "passes|#include <netdb.h>"
  "passes|    log(QStringLiteral(\"getaddrinfo failed\"))")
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
set(resolve_line
    "    const int failed = getaddrinfo(host.toUtf8().constData(), service.constData(), &hints, &list)")
judge("core/p2p/HostResolver.cpp" "${resolve_line}" "@ADDED@")
judge("core/p2p/HostLookup.cpp" "${resolve_line}" "@ADDED@")
judge("agent/AgentWindow.cpp" "${resolve_line}" "@ADDED@")
# The relay's name resolved on the caller's thread, as it once was.
judge("core/p2p/P2PTransportPath.cpp" "    const auto resolved = HostResolver::resolve(host, port)"
      "@ADDED@")
judge("core/p2p/StunClient.cpp" "    const auto more = HostResolver::resolveAll(servers, stop, kLookupLimitMs)"
      "@ADDED@")
file(READ "${tree}/media/audio/PulseSimple.cpp" pulse)
string(REPLACE "pa_simple_new(" "pa_simple_new_later(" without "${pulse}")
if(without STREQUAL pulse)
  list(APPEND failures "media/audio/PulseSimple.cpp no longer opens its stream as the exception names it")
else()
  judge("media/audio/PulseSimple.cpp" "(its stream's opening renamed)"
        "media/audio/PulseSimple.cpp: pa_simple* s = pa_simple_new(" "${without}")
endif()

file(REMOVE_RECURSE "${WORK}")

if(failures)
  string(REPLACE ";" "\n" listed "${failures}")
  message(FATAL_ERROR "CheckBlockingCalls misjudged:\n${listed}")
endif()
message(STATUS "CheckBlockingCalls: ${judged} changed trees judged right")
