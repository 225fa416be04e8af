# Tests of the Wayland capture backends; included from this folder's CMakeLists.txt.
vexora_add_test(NAME media_capture_wlr SOURCES tst_WlrScreencopyCapture.cpp
                LIBS vexora_media LABELS media capture wayland TIMEOUT 600)

# The portal backend runs in a probe process as the desktop's user.
add_executable(vexora-portal-probe PortalCaptureProbe.cpp)
target_link_libraries(vexora-portal-probe PRIVATE vexora_media vexora_test_support)
vexora_target_defaults(vexora-portal-probe)
vexora_add_test(NAME media_capture_portal SOURCES tst_PortalScreenCapture.cpp
                LABELS media capture wayland TIMEOUT 600)
add_dependencies(tst_media_capture_portal vexora-portal-probe)
set_property(TEST media_capture_portal APPEND PROPERTY ENVIRONMENT
             "VEXORA_PORTAL_PROBE=$<TARGET_FILE:vexora-portal-probe>")

vexora_add_test(NAME media_capture_wlr_protocol SOURCES tst_WlrScreencopyProtocol.cpp
                LIBS vexora_media LABELS media capture wayland)

vexora_add_test(NAME media_capture_portal_handshake SOURCES tst_PortalHandshake.cpp
                LIBS vexora_media LABELS media capture wayland)
vexora_add_test(NAME media_capture_wayland_frames SOURCES tst_WaylandFrameConversion.cpp
                LIBS vexora_media PkgConfig::VEXORA_WAYLAND_CAPTURE LABELS media capture)
