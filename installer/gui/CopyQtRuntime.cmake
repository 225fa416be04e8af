# Copies the Qt 6 libraries that PROGRAM needs (directly or through each other)
# into DESTINATION.
# cmake -DPROGRAM=<file> -DDESTINATION=<dir> -P CopyQtRuntime.cmake
foreach(var PROGRAM DESTINATION)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "CopyQtRuntime.cmake: ${var} not given")
  endif()
endforeach()

file(GET_RUNTIME_DEPENDENCIES
  EXECUTABLES "${PROGRAM}"
  RESOLVED_DEPENDENCIES_VAR resolved
  UNRESOLVED_DEPENDENCIES_VAR unresolved
  PRE_INCLUDE_REGEXES "^libQt6"
  PRE_EXCLUDE_REGEXES ".*")
if(unresolved)
  message(FATAL_ERROR "Unresolved libraries of ${PROGRAM}: ${unresolved}")
endif()
set(copied 0)
foreach(lib IN LISTS resolved)
  get_filename_component(name "${lib}" NAME)
  if(name MATCHES "^libQt6")
    # Under the name the dynamic linker asks for (the soname link's name).
    file(COPY_FILE "${lib}" "${DESTINATION}/${name}")
    math(EXPR copied "${copied} + 1")
  endif()
endforeach()
if(copied EQUAL 0)
  message(FATAL_ERROR "No Qt 6 library found for ${PROGRAM}")
endif()
