# cmake -DROOT=<source tree> "-DFOLDERS=a;b" -P CheckBlockingCalls.cmake
#
# Fails when a C++ file under ROOT/<folder> (each folder with everything below
# it) makes a call that the network or a server can hold for as long as it
# likes: a name look-up (getaddrinfo, getnameinfo, gethostbyname, res_query,
# QHostInfo::fromName, the transport's own HostResolver), a blocking socket
# connect (::connect), a Qt waitFor... call (sockets, servers, processes,
# futures), a blocking D-Bus call (QDBus::Block) or the opening of a sound
# server's stream or context (pa_simple_new, pa_context_connect). Comments and
# #include lines are not read. Each finding is named by file and line.
#
# Why: on the GUI thread such a call freezes every window of the program for
# as long as the name server, the peer or the sound server takes: both
# programs stood still for 11-19 s at a session's start when the relay's name
# did not resolve because the café's name server dropped queries. These calls
# belong on a worker thread (core/p2p/HostLookup, the STUN query on the
# transport's thread, the sound streams on their own threads) or to an
# asynchronous API (QHostInfo::lookupHost, a socket's signals), and the caller
# goes on.
#
# The exceptions: each names one file, why its calls are allowed there (they
# run on a worker thread, or why not yet), and the lines of code (as they stand, without ";") that it allows
# there, each once. A line that turns up a second time, or elsewhere, is a
# finding; an exception whose line is gone fails too, so that the list only
# ever shrinks with the code.

cmake_minimum_required(VERSION 3.20)

if(NOT ROOT OR NOT FOLDERS)
  message(FATAL_ERROR "CheckBlockingCalls: ROOT and FOLDERS are required")
endif()

set(rules
  "(^|[^A-Za-z0-9_])(getaddrinfo|getnameinfo|gethostbyname2?(_r)?|gethostbyaddr(_r)?)[ \t]*\\("
  "(^|[^A-Za-z0-9_])res_n?(query|search|send)[ \t]*\\("
  "QHostInfo[ \t]*::[ \t]*fromName[ \t]*\\("
  "(^|[^A-Za-z0-9_:])::[ \t]*connect[ \t]*\\("
  "waitFor(Connected|Disconnected|ReadyRead|BytesWritten|Encrypted|NewConnection|Started|Finished)[ \t]*\\("
  "(^|[^A-Za-z0-9_])(pa_simple_new|pa_context_connect)[ \t]*\\("
  "HostResolver[ \t]*::[ \t]*resolve(All)?[ \t]*\\("
  "QDBus[ \t]*::[ \t]*Block")

# file|why|allowed line|allowed line...
set(exceptions
  "core/p2p/HostResolver.cpp|runs only on workers: the thread of each HostLookup and the worker of the STUN query, which the transport's own thread starts|std::optional<sockaddr_in> HostResolver::resolve(const QString& host, std::uint16_t port) {|const int failed = getaddrinfo(host.toUtf8().constData(), service.constData(), &hints, &list)|std::optional<std::vector<sockaddr_in>> HostResolver::resolveAll(const std::vector<Endpoint>& list,"
  "core/p2p/HostLookup.cpp|the look-up's own detached thread|const auto address = HostResolver::resolve(host, port)"
  "core/p2p/StunClient.cpp|the STUN query runs on the transport's own thread, and waits no longer than its bound|const auto addresses = HostResolver::resolveAll(servers, stop, kLookupLimitMs)"
  "media/audio/PulseSimple.cpp|streams open only on the recording thread (PulseAudioCapture) and the player's thread (AudioPlayQueue)|pa_simple* s = pa_simple_new(nullptr, \"Vexora\", direction, params.device, params.streamName,")

include("${CMAKE_CURRENT_LIST_DIR}/SourceScan.cmake")
source_scan(CheckBlockingCalls "${ROOT}" FOLDERS rules exceptions)
string(CONCAT why
    "On the GUI thread such a call freezes every window of the program for as long as the "
    "name server, the peer or the sound server takes: both programs stood still for 11-19 s "
    "at a session's start when the relay's name did not resolve. Run it on a worker thread "
    "(as core/p2p/HostLookup does for a name) or use an asynchronous API "
    "(QHostInfo::lookupHost, a socket's signals) and let the caller go on. None in "
    "${FOLDERS} outside the exceptions listed in CheckBlockingCalls.cmake, each of which "
    "says why its call never runs on a GUI thread.")
source_scan_report(CheckBlockingCalls FOLDERS
                   "Call that the network or a server can hold, in program code"
                   "${why}" "no blocking call")
