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

include("${CMAKE_CURRENT_LIST_DIR}/SourceScanSelfTest.cmake")
source_scan_selftest_start("${CMAKE_CURRENT_LIST_DIR}/CheckBlockingCalls.cmake"
                           "Call that the network or a server can hold")

# One blocking look-up in the first source file of each folder.
judge_each_folder("    const auto info = QHostInfo::fromName(host)")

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
judge_rows("${victim}" rows)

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

source_scan_selftest_finish(CheckBlockingCalls)
