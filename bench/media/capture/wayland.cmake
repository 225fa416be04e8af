# Wayland capture benchmark; included from this folder's CMakeLists.txt.
vexora_add_bench(wayland_capture SOURCES WaylandCaptureBench.cpp LIBS vexora_media Qt6::Core)
# It drives the test suite's session scripts (headless sway, the portal stack).
target_compile_definitions(bench_wayland_capture PRIVATE
                           VEXORA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
