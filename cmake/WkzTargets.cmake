# wkz_layer(NAME [DEPS targets...]): one static library per source folder.
# Every .cc under the folder belongs to it, so adding a file needs no CMake edit.
function(wkz_layer name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc ${CMAKE_CURRENT_SOURCE_DIR}/*.S)
  if(NOT sources)
    # A layer whose first files have not been written yet: header-only for now.
    add_library(wkz_${name} INTERFACE)
    target_include_directories(wkz_${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(wkz_${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(wkz_${name} STATIC ${sources})
  target_include_directories(wkz_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(wkz_${name} PUBLIC ${ARG_DEPS})
endfunction()

# wkz_layer_tests(NAME [DEPS targets...]): one GoogleTest binary from every
# *_test.cc in the folder, registered with ctest.
function(wkz_layer_tests name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  if(NOT sources)
    return()
  endif()
  add_executable(wkz_${name}_tests ${sources})
  target_include_directories(wkz_${name}_tests PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests/cpp)
  target_link_libraries(wkz_${name}_tests PRIVATE wkz_${name} ${ARG_DEPS} GTest::gtest GTest::gtest_main)
  target_compile_definitions(wkz_${name}_tests PRIVATE WKZ_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  include(GoogleTest)
  gtest_discover_tests(wkz_${name}_tests DISCOVERY_MODE PRE_TEST)
endfunction()
