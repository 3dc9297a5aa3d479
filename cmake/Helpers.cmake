# orv_library(<folder> [DEPS ...]): a static library from every .cpp of src/<folder>.
function(orv_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(srcs)
    add_library(orv_${name} STATIC ${srcs})
    target_include_directories(orv_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(orv_${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(orv_${name} INTERFACE)
    target_include_directories(orv_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(orv_${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# orv_unit_tests(<folder> [DEPS ...] [EXCLUDE files...]): one GoogleTest executable from
# tests/<folder>/*_test.cpp, less the EXCLUDE files (names within the folder).
function(orv_unit_tests name)
  cmake_parse_arguments(ARG "" "" "DEPS;EXCLUDE" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${name}/*_test.cpp)
  foreach(excluded IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/${name}/${excluded})
  endforeach()
  if(NOT srcs)
    return()
  endif()
  add_executable(${name}_tests ${srcs})
  target_link_libraries(${name}_tests PRIVATE ${ARG_DEPS} GTest::gtest_main GTest::gmock)
  target_include_directories(${name}_tests PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  # One variable only: a second one would be split off by gtest discovery's list handling.
  # The test distribution server sits beside the tests in the same bin/ directory.
  if(CMAKE_CROSSCOMPILING)
    return()  # the Windows build's tests are run under wine by scripts/wine-tests
  endif()
  gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "ORV_LAUNCHER_BIN=$<TARGET_FILE:HalvornLauncher>")
endfunction()
