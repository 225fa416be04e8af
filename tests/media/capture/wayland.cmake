# Tests of the Wayland capture backends; included from this folder's CMakeLists.txt.
vexora_add_test(NAME capture_wlr SOURCES tst_WlrScreencopyCapture.cpp
                LIBS vexora_media LABELS capture wayland TIMEOUT 600)
