# Wayland screen capture: the wlr-screencopy backend and the desktop-portal backend with
# its PipeWire stream. Included from this folder's CMakeLists.txt.
#
# The wlr-screencopy client code is generated at build time from the protocol
# description kept in protocols/ (no Debian package ships it).
find_program(VEXORA_WAYLAND_SCANNER wayland-scanner REQUIRED)
pkg_check_modules(VEXORA_WAYLAND_CAPTURE REQUIRED IMPORTED_TARGET GLOBAL
                  wayland-client libpipewire-0.3)

set(_wlr_xml ${CMAKE_CURRENT_SOURCE_DIR}/protocols/wlr-screencopy-unstable-v1.xml)
set(_wlr_gen ${CMAKE_CURRENT_BINARY_DIR}/protocols)
set(_wlr_header ${_wlr_gen}/wlr-screencopy-unstable-v1-client-protocol.h)
set(_wlr_code ${_wlr_gen}/wlr-screencopy-unstable-v1-protocol.c)
add_custom_command(
  OUTPUT ${_wlr_header} ${_wlr_code}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_wlr_gen}
  COMMAND ${VEXORA_WAYLAND_SCANNER} client-header ${_wlr_xml} ${_wlr_header}
  COMMAND ${VEXORA_WAYLAND_SCANNER} private-code ${_wlr_xml} ${_wlr_code}
  DEPENDS ${_wlr_xml}
  COMMENT "Generating the wlr-screencopy client code"
  VERBATIM)
# The generated code gets a target of its own in this folder, where its rule lives.
# The project builds C++ only, so the tables compile as C++: the client header goes in
# first, whose extern declarations give them external linkage (a const definition alone
# would be internal in C++); their visibility attribute then only draws a warning.
set_source_files_properties(${_wlr_code} PROPERTIES LANGUAGE CXX
  COMPILE_OPTIONS "-Wno-attributes;-include;${_wlr_header}")
add_library(vexora_wlr_protocol OBJECT ${_wlr_header} ${_wlr_code})
target_include_directories(vexora_wlr_protocol PUBLIC ${_wlr_gen})
target_link_libraries(vexora_wlr_protocol PUBLIC PkgConfig::VEXORA_WAYLAND_CAPTURE)
set_target_properties(vexora_wlr_protocol PROPERTIES POSITION_INDEPENDENT_CODE ON)

target_sources(vexora_media PRIVATE
  FrameConverter.cpp
  PipeWireDeleter.cpp
  PortalRequest.cpp
  PortalScreenCapture.cpp
  PortalStream.cpp
  WaylandDeleter.cpp
  WlrScreencopyCapture.cpp
)
target_link_libraries(vexora_media PRIVATE vexora_wlr_protocol PkgConfig::VEXORA_WAYLAND_CAPTURE
                      Qt6::DBus)
