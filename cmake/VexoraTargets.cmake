# Build settings shared by every target of the project's own code.

# The sanitizer build links some two hundred large test programs: lld links one in about a
# third of the default linker's time. Without lld, the default linker links them.
if(VEXORA_SANITIZE)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=lld VEXORA_LINKS_WITH_LLD)
endif()

# Warnings as errors and the sanitizers for one target. The fuzzing build
# instruments every library for libFuzzer's coverage feedback; only the fuzz
# targets link libFuzzer itself (vexora_fuzz_defaults).
function(vexora_target_defaults target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  if(VEXORA_FUZZ)
    target_compile_options(${target} PRIVATE
      -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
      -fno-sanitize-recover=undefined)
    # libFuzzer's convention: code may take shortcuts that no release build takes.
    target_compile_definitions(${target} PRIVATE FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  elseif(VEXORA_SANITIZE)
    # float-cast-overflow is not part of GCC's "undefined" group: a number from outside
    # cast to an integer must be caught too.
    target_compile_options(${target} PRIVATE
      -fsanitize=address,undefined,float-cast-overflow -fno-omit-frame-pointer
      -fno-sanitize-recover=undefined,float-cast-overflow)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined,float-cast-overflow)
    if(VEXORA_LINKS_WITH_LLD)
      target_link_options(${target} PRIVATE -fuse-ld=lld)
    endif()
  endif()
endfunction()

# A program target linking the layers it names.
function(vexora_add_program target)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS})
  vexora_target_defaults(${target})
endfunction()

# A libFuzzer target: instrumented like the libraries, linked with libFuzzer's main.
function(vexora_fuzz_defaults target)
  vexora_target_defaults(${target})
  target_link_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined)
endfunction()
