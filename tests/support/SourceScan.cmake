# include(SourceScan.cmake), then
#   source_scan(<name> <root> <folders var> <rules var> <exceptions var>)
#
# Reads every C++ file under <root>/<folder> (each folder with everything below
# it) line by line and matches each line of code against the regular
# expressions of <rules var>. Comments ("//" to the line's end) and #include
# lines are not read. The exceptions (<exceptions var>, one "file|why|allowed
# line|allowed line..." each) name one file, why it is allowed, and the lines
# of code (as they stand, without ";") that they allow there, each once. A
# line that turns up a second time, or elsewhere, is a finding; an exception
# whose line is gone is stale, so that the list only ever shrinks with the
# code. <name> opens the messages of malformed input.
#
# Sets, in the caller: SOURCE_SCAN_FILES (how many files were read),
# SOURCE_SCAN_FOUND (one "  file:line: code" each) and SOURCE_SCAN_STALE (one
# "  file: line / line" each). The caller words its own verdict.

function(source_scan name root folders_var rules_var exceptions_var)
  # allowed_<n>: the lines exception n still allows.
  set(exception_files)
  set(index 0)
  foreach(exception IN LISTS ${exceptions_var})
    string(REPLACE "|" ";" parts "${exception}")
    list(LENGTH parts count)
    if(count LESS 3)
      message(FATAL_ERROR "${name}: exception without its reason or lines: ${exception}")
    endif()
    list(GET parts 0 file)
    list(GET parts 1 why)
    if(why STREQUAL "")
      message(FATAL_ERROR "${name}: exception without its reason: ${file}")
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
  foreach(folder IN LISTS ${folders_var})
    if(NOT IS_DIRECTORY "${root}/${folder}")
      message(FATAL_ERROR "${name}: no folder ${root}/${folder}")
    endif()
    file(GLOB_RECURSE sources RELATIVE "${root}" "${root}/${folder}/*.cpp" "${root}/${folder}/*.h")
    list(SORT sources)
    foreach(source IN LISTS sources)
      math(EXPR files "${files} + 1")
      list(APPEND scanned "${source}")
      list(FIND exception_files "${source}" excepted)
      # One list element per line, whatever the line holds: ";", "\\" and
      # brackets would otherwise split or join lines, and so shift the numbers
      # or hide a line behind another's comment.
      file(READ "${root}/${source}" content)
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
        foreach(rule IN LISTS ${rules_var})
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
    message(FATAL_ERROR "${name}: no source files under ${${folders_var}} in ${root}")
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

  set(SOURCE_SCAN_FILES "${files}" PARENT_SCOPE)
  set(SOURCE_SCAN_FOUND "${found}" PARENT_SCOPE)
  set(SOURCE_SCAN_STALE "${stale}" PARENT_SCOPE)
endfunction()

# Fails with <verdict>, the findings and <why>, or with the stale exceptions;
# else says how many files were read, ending with <passed>.
function(source_scan_report name folders_var verdict why passed)
  if(SOURCE_SCAN_FOUND)
    string(REPLACE ";" "\n" listed "${SOURCE_SCAN_FOUND}")
    message(FATAL_ERROR "${verdict}:\n${listed}\n${why}")
  endif()
  if(SOURCE_SCAN_STALE)
    string(REPLACE ";" "\n" listed "${SOURCE_SCAN_STALE}")
    message(FATAL_ERROR
      "${name}: exceptions for lines that are no longer there (remove them from the "
      "list):\n${listed}")
  endif()
  message(STATUS "${name}: ${SOURCE_SCAN_FILES} files under ${${folders_var}}, ${passed}")
endfunction()
