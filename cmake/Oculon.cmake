# Helpers shared by every directory's CMakeLists.txt.

# Add each listed directory that has a CMakeLists.txt (modules land one by one).
function(oculon_add_dirs)
  foreach(d IN LISTS ARGN)
    if(EXISTS ${CMAKE_SOURCE_DIR}/${d}/CMakeLists.txt)
      add_subdirectory(${CMAKE_SOURCE_DIR}/${d} ${CMAKE_BINARY_DIR}/${d})
    endif()
  endforeach()
endfunction()

# Our own warning policy: -Wall -Wextra clean. Dependencies come in as system
# includes (imported targets / pkg-config), so their warnings never show.
function(oculon_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(OCULON_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  # Log lines carry the source path relative to the tree ("misc/system/system").
  target_compile_options(${target} PRIVATE -fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=)
endfunction()

# Product sources of a directory: oculon_sources(a.cpp b.cpp)
function(oculon_sources)
  target_sources(oculon_core PRIVATE ${ARGN})
endfunction()

# The one sanitizer suppression list (tests/sanitizer_defaults.cpp): linked
# into every test executable, and in sanitizer builds into every other
# executable the tests run (the process, fixtures, harnesses, benchmarks).
function(oculon_sanitizer_defaults target)
  if(CMAKE_CXX_FLAGS MATCHES "-fsanitize")
    target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests/sanitizer_defaults.cpp)
  endif()
endfunction()

# The device sandbox launcher: every test executable runs inside a fresh
# device root unless it is registered with NO_SANDBOX.
set(OCULON_DEVROOT ${CMAKE_BINARY_DIR}/tools/devroot/devroot CACHE INTERNAL "")

# A test's CTest time-out guards against a hung test, never against a slow
# one: 300 s unless the test names its own, times OCULON_TEST_TIMEOUT_SCALE
# (the sanitizer presets run several times slower).
set(OCULON_TEST_TIMEOUT_SCALE 1 CACHE STRING "Factor on every test's CTest time-out")
# The sanitizer a preset builds with (address, thread, or empty); Python
# tests see it as OCULON_SANITIZER.
set(OCULON_SANITIZER "" CACHE STRING "Sanitizer of this build")
function(oculon_test_timeout var)
  if(NOT ${var})
    set(${var} 300)
  endif()
  math(EXPR scaled "${${var}} * ${OCULON_TEST_TIMEOUT_SCALE}")
  set(${var} ${scaled} PARENT_SCOPE)
endfunction()

# oculon_test(name SOURCES ... [LIBS ...] [NO_SANDBOX] [TIMEOUT s] [LABELS ...])
# One GoogleTest executable = one CTest test, run inside its own device root.
function(oculon_test name)
  cmake_parse_arguments(T "NO_SANDBOX" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  find_package(GTest REQUIRED)
  add_executable(${name} ${T_SOURCES} ${CMAKE_SOURCE_DIR}/tests/sanitizer_defaults.cpp)
  target_link_libraries(${name} PRIVATE oculon_core GTest::gtest GTest::gtest_main GTest::gmock ${T_LIBS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    OCULON_SOURCE_DIR="${CMAKE_SOURCE_DIR}" OCULON_BINARY_DIR="${CMAKE_BINARY_DIR}")
  oculon_warnings(${name})
  if(T_NO_SANDBOX OR NOT EXISTS ${CMAKE_SOURCE_DIR}/tools/devroot/CMakeLists.txt)
    add_test(NAME ${name} COMMAND ${name})
  else()
    add_test(NAME ${name} COMMAND ${OCULON_DEVROOT} -- $<TARGET_FILE:${name}>)
  endif()
  oculon_test_timeout(T_TIMEOUT)
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
endfunction()

# oculon_py_test(name SCRIPT path [NO_SANDBOX] [TIMEOUT s]): a pytest file run
# with Debian's python3 (the one that sees python3-crcmod, -onnx, -pytest).
function(oculon_py_test name)
  cmake_parse_arguments(T "NO_SANDBOX" "SCRIPT;TIMEOUT" "" ${ARGN})
  set(cmd /usr/bin/python3 -B -m pytest -q -p no:cacheprovider ${T_SCRIPT})
  if(T_NO_SANDBOX)
    add_test(NAME ${name} COMMAND ${cmd})
  else()
    add_test(NAME ${name} COMMAND ${OCULON_DEVROOT} -- ${cmd})
  endif()
  oculon_test_timeout(T_TIMEOUT)
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "OCULON_SOURCE_DIR=${CMAKE_SOURCE_DIR};OCULON_BINARY_DIR=${CMAKE_BINARY_DIR};OCULON_SANITIZER=${OCULON_SANITIZER};OCULON_TEST_TIMEOUT_SCALE=${OCULON_TEST_TIMEOUT_SCALE}")
endfunction()

# oculon_fuzz(name SOURCES ... CORPUS dir): a libFuzzer harness. In the fuzz
# preset it is built with -fsanitize=fuzzer,address; in every other build the
# same harness is linked with a small replay main and run over its committed
# corpus as a test, so the corpus is exercised on every run of the tests.
function(oculon_fuzz name)
  cmake_parse_arguments(F "" "CORPUS" "SOURCES" ${ARGN})
  add_executable(${name} ${F_SOURCES} ${CMAKE_SOURCE_DIR}/tests/sanitizer_defaults.cpp)
  target_link_libraries(${name} PRIVATE oculon_core)
  oculon_warnings(${name})
  oculon_sanitizer_defaults(${name})
  if(OCULON_FUZZ_ONLY)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  else()
    target_sources(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/fuzz/replay_main.cpp)
    add_test(NAME ${name} COMMAND ${OCULON_DEVROOT} -- $<TARGET_FILE:${name}> ${F_CORPUS})
    set_tests_properties(${name} PROPERTIES TIMEOUT 120 LABELS fuzz)
  endif()
endfunction()
