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
  gtest_discover_tests(wkz_${name}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120)
endfunction()

# wkz_embedded_python_tests(NAME SOURCES files... DEPS targets...): a GoogleTest
# binary that embeds the interpreter of the project's virtual environment, for
# binding code that needs a live interpreter. Its sources end in .cpp so the
# layer globs leave them out. Built only when the environment exists, and not
# in the sanitizer build (the interpreter is not sanitized).
function(wkz_embedded_python_tests name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  set(venv_python ${CMAKE_SOURCE_DIR}/.venv/bin/python)
  if(NOT EXISTS ${venv_python} OR WKZ_SANITIZE)
    return()
  endif()
  execute_process(
    COMMAND ${venv_python} -c
            "import sysconfig as s; print(s.get_paths()['include']); print(s.get_config_var('LIBDIR')); print(s.get_config_var('LDVERSION'))"
    OUTPUT_VARIABLE info OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    return()
  endif()
  string(REPLACE "\n" ";" info "${info}")
  list(GET info 0 python_include)
  list(GET info 1 python_libdir)
  list(GET info 2 python_version)
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests/cpp ${python_include})
  target_link_directories(${name} PRIVATE ${python_libdir})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} python${python_version} GTest::gtest)
  set_target_properties(${name} PROPERTIES BUILD_RPATH ${python_libdir})
  target_compile_definitions(${name} PRIVATE WKZ_SOURCE_DIR="${CMAKE_SOURCE_DIR}" WKZ_VENV_PYTHON="${venv_python}")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120)
endfunction()
