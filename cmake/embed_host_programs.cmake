# Writes OUTPUT, a C++ header with each of INPUTS (files separated by commas) as a
# string constant: kHost and the file's name without its extension in camel
# case (direct_cleanup.sh gives kHostDirectCleanup), inside a raw string
# literal whose delimiter no input may hold. Lines that hold only a comment,
# and the documentation strings of Python's functions (three quotes at a
# line's start, up to the next three), are left out: every program goes to
# the host inside a command line, which Windows bounds at 32767 characters.
# Run with cmake -P.
string(REPLACE "," ";" INPUTS "${INPUTS}")
set(delimiter "kv_host_text")
set(header "// Generated from src-cli/host/remote/ by cmake/embed_host_programs.cmake.\n")
string(APPEND header "#pragma once\n\nnamespace korvane {\n")
foreach(input ${INPUTS})
  file(READ ${input} text)
  string(REGEX REPLACE "\n[ \t]*#[^\n]*" "" text "\n${text}")
  string(REGEX REPLACE "\n[ \t]*\"\"\"([^\"]|\"[^\"]|\"\"[^\"])*\"\"\"" "" text "${text}")
  string(SUBSTRING "${text}" 1 -1 text)
  string(FIND "${text}" ")${delimiter}\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${input} holds the raw string delimiter ${delimiter}")
  endif()
  get_filename_component(stem ${input} NAME_WE)
  string(REPLACE "_" ";" words ${stem})
  set(name "kHost")
  foreach(word ${words})
    string(SUBSTRING ${word} 0 1 first)
    string(SUBSTRING ${word} 1 -1 rest)
    string(TOUPPER ${first} first)
    string(APPEND name ${first} ${rest})
  endforeach()
  string(APPEND header "\ninline constexpr const char ${name}[] = R\"${delimiter}(${text})${delimiter}\";\n")
endforeach()
string(APPEND header "\n}  // namespace korvane\n")
# Rewritten only when it changes, so that what includes it is not rebuilt.
file(WRITE ${OUTPUT}.new "${header}")
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
