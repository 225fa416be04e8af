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

# allowed_<n>: the lines exception n still allows; used_<n>: how many it met.
set(exception_files)
set(index 0)
foreach(exception IN LISTS exceptions)
  string(REPLACE "|" ";" parts "${exception}")
  list(LENGTH parts count)
  if(count LESS 3)
    message(FATAL_ERROR "CheckBlockingCalls: exception without its reason or lines: ${exception}")
  endif()
  list(GET parts 0 file)
  list(GET parts 1 why)
  if(why STREQUAL "")
    message(FATAL_ERROR "CheckBlockingCalls: exception without its reason: ${file}")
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
    message(FATAL_ERROR "CheckBlockingCalls: no folder ${ROOT}/${folder}")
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
  message(FATAL_ERROR "CheckBlockingCalls: no source files under ${FOLDERS} in ${ROOT}")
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
    "Call that the network or a server can hold, in program code:\n${listed}\n"
    "On the GUI thread such a call freezes every window of the program for as long as the "
    "name server, the peer or the sound server takes: both programs stood still for 11-19 s "
    "at a session's start when the relay's name did not resolve. Run it on a worker thread "
    "(as core/p2p/HostLookup does for a name) or use an asynchronous API "
    "(QHostInfo::lookupHost, a socket's signals) and let the caller go on. None in "
    "${FOLDERS} outside the exceptions listed in CheckBlockingCalls.cmake, each of which "
    "says why its call never runs on a GUI thread.")
endif()
if(stale)
  string(REPLACE ";" "\n" listed "${stale}")
  message(FATAL_ERROR
    "CheckBlockingCalls: exceptions for lines that are no longer there (remove them from the "
    "list):\n${listed}")
endif()
message(STATUS "CheckBlockingCalls: ${files} files under ${FOLDERS}, no blocking call")
