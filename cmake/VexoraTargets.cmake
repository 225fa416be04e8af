# Build settings shared by every target of the project's own code.

# Warnings as errors and the sanitizers for one target.
function(vexora_target_defaults target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  if(VEXORA_SANITIZE)
    # float-cast-overflow is not part of GCC's "undefined" group: a number from outside
    # cast to an integer must be caught too.
    target_compile_options(${target} PRIVATE
      -fsanitize=address,undefined,float-cast-overflow -fno-omit-frame-pointer
      -fno-sanitize-recover=undefined,float-cast-overflow)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined,float-cast-overflow)
  endif()
endfunction()

# A program target linking the layers it names.
function(vexora_add_program target)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS})
  vexora_target_defaults(${target})
endfunction()
