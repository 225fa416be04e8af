# Build settings shared by every target of the project's own code.

# Warnings as errors and the sanitizers for one target.
function(vexora_target_defaults target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  if(VEXORA_SANITIZE)
    target_compile_options(${target} PRIVATE
      -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()
endfunction()

# A program target linking the layers it names.
function(vexora_add_program target)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS})
  vexora_target_defaults(${target})
endfunction()
