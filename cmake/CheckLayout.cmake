# cmake -DSRC=<src folder> -DALLOWED=<file> -P CheckLayout.cmake
#
# Fails when a source file of one library includes a header of a library it does not
# link (directly or through others). Every library sees the whole src/ folder as its
# include root, so without this an upward or sideways include of a header-only piece
# would still compile. ALLOWED holds one line per library: "<name>:<dep>;<dep>;...".
cmake_minimum_required(VERSION 3.25)
file(STRINGS "${ALLOWED}" lines)
set(bad "")
foreach(line IN LISTS lines)
  string(FIND "${line}" ":" colon)
  string(SUBSTRING "${line}" 0 ${colon} lib)
  math(EXPR rest "${colon} + 1")
  string(SUBSTRING "${line}" ${rest} -1 deps)
  file(GLOB files "${SRC}/${lib}/*.h" "${SRC}/${lib}/*.cpp")
  foreach(file IN LISTS files)
    file(STRINGS "${file}" includes REGEX "^#include \"[a-z0-9_]+/")
    foreach(inc IN LISTS includes)
      string(REGEX REPLACE "^#include \"([a-z0-9_]+)/.*" "\\1" folder "${inc}")
      if(NOT folder STREQUAL lib AND NOT folder IN_LIST deps AND IS_DIRECTORY "${SRC}/${folder}")
        string(APPEND bad "  ${file}: ${inc} (${lib} does not link ${folder})\n")
      endif()
    endforeach()
  endforeach()
endforeach()
if(bad)
  message(FATAL_ERROR "Includes against the library order:\n${bad}")
endif()
