# tovik_add_library_pch(<target>)
# CI and scripts/run.sh build without a compiler cache (TOVIK_PCH): the outside headers that the wire
# model and the server's layers parse in nearly every file (the standard library, fmt, Boost.JSON's
# value) are precompiled once, in <target>, and each library of tovik_add_library reuses that
# header. Its compile flags are the libraries' own (the repository root and those of tovik_shared's
# libraries).
function(tovik_add_library_pch target)
  set(stub ${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp)
  file(GENERATE OUTPUT ${stub} CONTENT "// The precompiled header of the server's libraries is built with this file.\n")
  add_library(${target} OBJECT ${stub})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE Boost::json OpenSSL::Crypto fmt::fmt)
  target_precompile_headers(${target} PRIVATE <algorithm> <array> <atomic> <chrono> <cstdint> <deque> <expected>
                            <functional> <map> <memory> <mutex> <optional> <ranges> <span> <string> <string_view>
                            <unordered_map> <unordered_set> <utility> <variant> <vector> <fmt/format.h>
                            <boost/json/value.hpp> <boost/json/parse.hpp> <boost/json/serialize.hpp>)
endfunction()

# tovik_add_library(<target> DIR <dir> [RECURSE] [EXCLUDE <file>...])
# Collects every .cpp of a folder into one static library, so that adding a source file needs no
# CMake edit. The include root is the repository root: headers are included as "server/db/pool.hpp".
# With TOVIK_PCH it reuses the precompiled header of tovik_library_pch.
function(tovik_add_library target)
  cmake_parse_arguments(ARG "RECURSE" "DIR" "EXCLUDE" ${ARGN})
  if(ARG_RECURSE)
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${ARG_DIR}/*.cpp")
  else()
    file(GLOB sources CONFIGURE_DEPENDS "${ARG_DIR}/*.cpp")
  endif()
  foreach(excluded IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM sources "${ARG_DIR}/${excluded}")
  endforeach()
  if(NOT sources)
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
  else()
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    # The server's libraries compile in batches of sixteen: their files share most of their headers,
    # and a release build of the server alone spent about a tenth of its time parsing them again
    # in each further batch of eight.
    set_target_properties(${target} PROPERTIES UNITY_BUILD_BATCH_SIZE 16)
    if(TARGET tovik_library_pch)
      target_precompile_headers(${target} REUSE_FROM tovik_library_pch)
    endif()
  endif()
endfunction()

# tovik_add_layer(<target> DIR <folder of server/> [USES <layer>...] [LINKS <library>...]
#                 [EXCLUDE <file>...])
# One server layer: the static library of the folder's .cpp files. USES names the layers below whose
# headers the folder includes, LINKS the outside libraries its sources call; both link privately.
# Before the library builds, every `#include "server/<folder>/..."` in the folder is checked against
# its own folder and those of USES: an include of any other layer (one above it, or one it does not
# declare) fails the build with the file and the line. So does a reading of the time past the
# server's clock (cmake/check_clock_reads.cmake).
function(tovik_add_layer target)
  cmake_parse_arguments(ARG "" "DIR" "USES;LINKS;EXCLUDE" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_DIR})
  tovik_add_library(${target} DIR ${dir} EXCLUDE ${ARG_EXCLUDE})
  set_property(TARGET ${target} PROPERTY TOVIK_LAYER_FOLDER ${ARG_DIR})

  get_target_property(type ${target} TYPE)
  if(type STREQUAL "STATIC_LIBRARY")
    target_link_libraries(${target} PRIVATE tovik_shared ${ARG_USES} ${ARG_LINKS})
  else()
    target_link_libraries(${target} INTERFACE tovik_shared ${ARG_USES} ${ARG_LINKS})
  endif()

  set(allowed ${ARG_DIR})
  foreach(used IN LISTS ARG_USES)
    get_target_property(folder ${used} TOVIK_LAYER_FOLDER)
    if(NOT folder)
      message(FATAL_ERROR "${target}: USES ${used}, which is no layer declared before it")
    endif()
    list(APPEND allowed ${folder})
  endforeach()

  file(GLOB files CONFIGURE_DEPENDS "${dir}/*.cpp" "${dir}/*.hpp")
  set(list_file ${CMAKE_CURRENT_BINARY_DIR}/layers/${target}.cmake)
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/layers/${target}.checked)
  file(GENERATE OUTPUT ${list_file} CONTENT
    "set(LAYER \"${ARG_DIR}\")\nset(ALLOWED \"${allowed}\")\nset(FILES \"${files}\")\n")
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DLIST=${list_file} -P ${PROJECT_SOURCE_DIR}/cmake/check_clock_reads.cmake
    COMMAND ${CMAKE_COMMAND} -DLIST=${list_file} -DSTAMP=${stamp}
            -P ${PROJECT_SOURCE_DIR}/cmake/check_layer_includes.cmake
    DEPENDS ${files} ${list_file} ${PROJECT_SOURCE_DIR}/cmake/check_layer_includes.cmake
            ${PROJECT_SOURCE_DIR}/cmake/check_clock_reads.cmake
    COMMENT "Checking the includes and clock reads of server/${ARG_DIR}"
    VERBATIM)
  add_custom_target(${target}_includes DEPENDS ${stamp})
  add_dependencies(${target} ${target}_includes)
endfunction()

# tovik_test_suite_flags(<target> LIBS <libs>...)
# What every test suite compiles and links with: the suites share one precompiled header, which holds
# only while their compile flags are the same.
function(tovik_test_suite_flags target)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest tovik_test_main)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  # The loopback stand-ins for outside services (tests/node, set up by `npm ci`).
  target_compile_definitions(${target} PRIVATE TOVIK_TEST_NODE_DIR="${PROJECT_SOURCE_DIR}/tests/node")
endfunction()

# tovik_add_test_suite_pch(<target> LIBS <libs>...)
# CI builds without a compiler cache: the headers every suite parses are precompiled once, in
# <target>, and each suite reuses that header (one file of about 150 MB instead of one per suite).
# LIBS are the suites' outside libraries (not their layers, which add no compile flags).
function(tovik_add_test_suite_pch target)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  set(stub ${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp)
  file(GENERATE OUTPUT ${stub} CONTENT "// The precompiled header of the test suites is built with this file.\n")
  add_library(${target} OBJECT ${stub})
  tovik_test_suite_flags(${target} LIBS ${ARG_LIBS})
  target_precompile_headers(${target} PRIVATE <gtest/gtest.h> <boost/json.hpp> <string> <vector> <chrono> <thread>
                            <memory> <optional> <functional> <algorithm>
                            "${PROJECT_SOURCE_DIR}/server/base/app_state.hpp"
                            "${PROJECT_SOURCE_DIR}/server/http/service.hpp"
                            "${PROJECT_SOURCE_DIR}/tests/support/server_process.hpp")
endfunction()

# tovik_add_test_suite(<name> DIR <dir> LIBS <libs>... [PCH <target>])
# One GoogleTest executable per test folder, registered with CTest under the label <name>; PCH names
# the target whose precompiled header it reuses (tovik_add_test_suite_pch, with TOVIK_PCH).
function(tovik_add_test_suite name)
  cmake_parse_arguments(ARG "" "DIR;PCH" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${ARG_DIR}/*.cpp")
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  if(ARG_PCH)
    target_precompile_headers(${name} REUSE_FROM ${ARG_PCH})
  endif()
  tovik_test_suite_flags(${name} LIBS ${ARG_LIBS})
  # Each test carries its suite's name as a label, so a run can pick suites: ctest -L tests_db
  # A test that skips itself is reported as skipped, not as passed (ctest lists them after the run);
  # a failed suite set-up, which GoogleTest also shows as skipped tests, fails.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${name} ENVIRONMENT
    "TOVIK_SERVER_BIN=$<TARGET_FILE:tovik-server>" SKIP_RETURN_CODE ${TOVIK_TEST_SKIPPED})
endfunction()
