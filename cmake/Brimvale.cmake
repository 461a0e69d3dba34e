# Helpers shared by every folder's CMakeLists.txt.
include(GoogleTest)
include(GNUInstallDirs)

if(BRIMVALE_SANITIZE)
  add_compile_options(-fsanitize=${BRIMVALE_SANITIZE} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${BRIMVALE_SANITIZE})
  if(BRIMVALE_SANITIZE MATCHES "undefined")
    add_compile_options(-fno-sanitize-recover=undefined)
    # clang's check of dynamic types also inspects the standard library's own objects (the state
    # of a std::thread), whose type information the GCC-built library does not give it.
    if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
      add_compile_options(-fno-sanitize=vptr)
    endif()
  endif()
endif()

# brimvale_compile_apart(FILE ...): files a unity build (BRIMVALE_UNITY_BUILD) compiles on their
# own, outside the batches of their target: they define a file-local name that another file of the
# same target also defines, or they include X11 headers, whose macros (None, Status, Bool) break
# the headers of the files after them.
function(brimvale_compile_apart)
  set_source_files_properties(${ARGN} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

# brimvale_web_extension_beside(): the build's web-process extension folder, linked as
# webkit-extensions/ into the current binary folder, where its programs are: the ad code looks for
# it beside the executable (and in the installed folder), never at a path of the build. The media
# decoder's folder, libexec/, is linked beside them the same way.
function(brimvale_web_extension_beside)
  if(NOT CMAKE_CURRENT_BINARY_DIR STREQUAL PROJECT_BINARY_DIR)
    file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    file(CREATE_LINK ${PROJECT_BINARY_DIR}/webkit-extensions ${CMAKE_CURRENT_BINARY_DIR}/webkit-extensions SYMBOLIC)
    file(CREATE_LINK ${PROJECT_BINARY_DIR}/libexec ${CMAKE_CURRENT_BINARY_DIR}/libexec SYMBOLIC)
  endif()
endfunction()

# Precompiled headers: the standard headers most of our files include and the heavy third-party
# ones (the toolkit, the web engine, JSON, and for test programs the test framework) are parsed
# once per build tree instead of once per file or unity batch. Two carrier targets build them, one
# for the libraries and one for the tests, with the tree's own options; every library and test
# program reuses one of them, so it must be compiled with the same options (a target that adds a
# code-generation option, such as the fuzzers' coverage, gets a carrier of its own).
# AUTO: on with clang, unless a compiler launcher is set. GCC loads its far larger precompiled
# headers into every unit and measured no quicker with them; a compiler cache passes over files
# compiled against a precompiled header unless it is configured for them, and saves that work anyway.
set(BRIMVALE_PRECOMPILED_HEADERS AUTO CACHE STRING "Precompile the heavy headers (ON, OFF, AUTO)")
set(brimvale_pch_on ${BRIMVALE_PRECOMPILED_HEADERS})
if(BRIMVALE_PRECOMPILED_HEADERS STREQUAL "AUTO")
  if(CMAKE_CXX_COMPILER_LAUNCHER OR NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    set(brimvale_pch_on OFF)
  else()
    set(brimvale_pch_on ON)
  endif()
endif()
set(BRIMVALE_PCH_HEADERS
  <algorithm> <any> <array> <atomic> <chrono> <condition_variable> <cstddef> <cstdint> <deque>
  <filesystem> <functional> <map> <memory> <mutex> <optional> <set> <stdexcept> <string>
  <string_view> <thread> <unordered_set> <utility> <variant> <vector>
  <nlohmann/json.hpp> <gtk/gtk.h> <webkit2/webkit2.h>)

# brimvale_pch_carrier(NAME [TEST] [OPTIONS option ...]): the target NAME that builds the
# precompiled headers (with the test framework's for TEST) that other targets reuse.
function(brimvale_pch_carrier name)
  cmake_parse_arguments(ARG "TEST" "" "OPTIONS" ${ARGN})
  # A target needs a source of its own; the headers are what it builds.
  set(source ${PROJECT_BINARY_DIR}/pch/${name}.cpp)
  file(CONFIGURE OUTPUT ${source} CONTENT "// Builds only the precompiled headers.\n")
  add_library(${name} OBJECT ${source})
  set(headers ${BRIMVALE_PCH_HEADERS})
  if(ARG_TEST)
    list(APPEND headers <gtest/gtest.h>)
    # Every test program links the framework, and so has its definitions.
    target_link_libraries(${name} PRIVATE GTest::gtest)
  endif()
  # The libraries' include folders only: the macros their compile options define must be the same
  # in every target that reuses the headers. -pthread, which most targets get from their libraries,
  # is given to all of them (brimvale_precompiled_headers).
  foreach(library PkgConfig::WEBKIT nlohmann_json::nlohmann_json)
    target_include_directories(${name} SYSTEM PRIVATE
      $<TARGET_PROPERTY:${library},INTERFACE_INCLUDE_DIRECTORIES>)
  endforeach()
  target_compile_options(${name} PRIVATE -pthread ${ARG_OPTIONS})
  brimvale_warnings(${name})
  target_precompile_headers(${name} PRIVATE ${headers})
endfunction()

# brimvale_precompiled_headers(TARGET library|test): TARGET reuses the headers of its kind.
function(brimvale_precompiled_headers target kind)
  if(brimvale_pch_on)
    if(NOT TARGET brimvale_pch_${kind})
      if(kind STREQUAL "test")
        brimvale_pch_carrier(brimvale_pch_${kind} TEST)
      else()
        brimvale_pch_carrier(brimvale_pch_${kind})
      endif()
    endif()
    target_precompile_headers(${target} REUSE_FROM brimvale_pch_${kind})
    target_compile_options(${target} PRIVATE -pthread)
  endif()
endfunction()

# Warnings are errors for our own code only.
function(brimvale_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

# brimvale_library(NAME SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...] [NOT_INSTALLED])
# One static library per folder. Headers are included by folder: "server/HttpServer.h", and for
# the platform layers "dispatch/Dispatch.h", "foundation/UserDefaults.h", ...
# Every library is installed (cmake/Install.cmake: the archive, the headers of its folder, and
# the target Brimvale::NAME in the CMake package) unless it says NOT_INSTALLED. The archive is
# libbrimvale_NAME.a, so that names such as "util" do not meet the system's own libraries.
function(brimvale_library name)
  cmake_parse_arguments(ARG "NOT_INSTALLED" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  if(NOT ARG_SOURCES)
    message(FATAL_ERROR "${name}: no sources in ${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})
  add_library(brimvale::${name} ALIAS ${name})
  set_target_properties(${name} PROPERTIES OUTPUT_NAME brimvale_${name} EXPORT_NAME ${name})
  target_include_directories(${name} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/src>
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/src/platform>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/brimvale>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/brimvale/platform>)
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
  brimvale_warnings(${name})
  brimvale_precompiled_headers(${name} library)
  if(NOT ARG_NOT_INSTALLED)
    set_property(GLOBAL APPEND PROPERTY BRIMVALE_INSTALLED_LIBRARIES ${name})
    set_target_properties(${name} PROPERTIES BRIMVALE_HEADER_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
endfunction()

# brimvale_test(NAME SOURCES ... LIBS ... [LABELS e2e] [TSAN | TSAN_SUITES suite ...] [NOT_TSAN_SUITES suite ...]
#               [SERIAL_SUITES suite ...])
# A GoogleTest executable; each test case becomes one ctest test. Label "e2e" marks whole-app
# runs (skipped in the sanitizer pass); every other test is labelled "unit". TSAN also labels
# every test case "tsan", TSAN_SUITES only the cases of the named suites; the ThreadSanitizer
# pass runs `ctest -L tsan`. Suites named "...DeathTest" are never labelled "tsan" (they fork), nor
# those named in NOT_TSAN_SUITES (cases that run a real web view, whose threads are WebKit's).
# SERIAL_SUITES run alone: their cases move the one shared virtual display's pointer and keyboard,
# which the windows of tests running beside them would take or steal.
# ctest ends a test case after BRIMVALE_TEST_TIMEOUT seconds; whole-app tests see that limit as
# BRIMVALE_TEST_TIMEOUT_SECONDS, to end their waits in time to report what they saw.
set(BRIMVALE_TEST_TIMEOUT 120)
function(brimvale_test name)
  cmake_parse_arguments(ARG "TSAN" "" "SOURCES;LIBS;LABELS;TSAN_SUITES;NOT_TSAN_SUITES;SERIAL_SUITES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  brimvale_web_extension_beside()
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock test_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE BRIMVALE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                             BRIMVALE_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if("e2e" IN_LIST ARG_LABELS)
    target_compile_definitions(${name} PRIVATE BRIMVALE_TEST_TIMEOUT_SECONDS=${BRIMVALE_TEST_TIMEOUT})
    set(label e2e)
  else()
    set(label unit)
  endif()
  brimvale_warnings(${name})
  brimvale_precompiled_headers(${name} test)
  # The sanitizer passes build only the programs they run (see brimvale_test_groups below).
  if(label STREQUAL "unit")
    set_property(GLOBAL APPEND PROPERTY BRIMVALE_UNIT_TEST_TARGETS ${name})
    if(NOT BRIMVALE_UNIT_TESTS_IN_ALL)
      set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
    endif()
  endif()
  if(ARG_TSAN OR ARG_TSAN_SUITES)
    set_property(GLOBAL APPEND PROPERTY BRIMVALE_TSAN_TEST_TARGETS ${name})
  endif()
  if(BRIMVALE_TESTS_BY_SUITE AND label STREQUAL "unit")
    brimvale_test_suites(${name})
    return()
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS ${label} TIMEOUT ${BRIMVALE_TEST_TIMEOUT})
  if(ARG_TSAN OR ARG_TSAN_SUITES)
    # Discovery hands properties on as a flat list, so a second label cannot travel with it.
    # This script runs after the discovered tests are defined and adds "tsan" to the chosen ones.
    if(ARG_TSAN)
      set(suites "*")
    else()
      set(suites "${ARG_TSAN_SUITES}")
    endif()
    set(script "${CMAKE_CURRENT_BINARY_DIR}/${name}_tsan_labels.cmake")
    file(WRITE "${script}" "set(suites [==[${suites}]==])
set(left_out [==[${ARG_NOT_TSAN_SUITES}]==])
foreach(test IN LISTS ${name}_TESTS)
  string(REGEX MATCH \"^[^.]+\" suite \"\${test}\")
  list(FIND suites \"\${suite}\" found)
  list(FIND left_out \"\${suite}\" excluded)
  if(NOT suite MATCHES \"DeathTest$\" AND excluded EQUAL -1 AND (suites STREQUAL \"*\" OR found GREATER -1))
    set_tests_properties(\"\${test}\" PROPERTIES LABELS \"${label};tsan\")
  endif()
endforeach()
")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
  endif()
  if(ARG_SERIAL_SUITES)
    set(script "${CMAKE_CURRENT_BINARY_DIR}/${name}_serial.cmake")
    file(WRITE "${script}" "set(suites [==[${ARG_SERIAL_SUITES}]==])
foreach(test IN LISTS ${name}_TESTS)
  string(REGEX MATCH \"^[^.]+\" suite \"\${test}\")
  list(FIND suites \"\${suite}\" found)
  if(found GREATER -1)
    set_tests_properties(\"\${test}\" PROPERTIES RUN_SERIAL TRUE)
  endif()
endforeach()
")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
  endif()
endfunction()

# brimvale_test_suites(NAME), from brimvale_test with BRIMVALE_TESTS_BY_SUITE: one ctest test
# per suite, "Suite.*", its cases run in one process, labelled "unit"; SERIAL_SUITES run alone.
# None is labelled "tsan": the ThreadSanitizer pass needs a process per case (a case that forks
# must be its program's only thread). The suites are listed when ctest starts, as
# gtest_discover_tests' PRE_TEST mode does: a program not built has none. A suite is ended after
# 900 s.
function(brimvale_test_suites name)
  file(GENERATE OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake" CONTENT "set(exe [==[$<TARGET_FILE:${name}>]==])
set(serial [==[${ARG_SERIAL_SUITES}]==])
if(EXISTS \"\${exe}\")
  execute_process(COMMAND \"\${exe}\" --gtest_list_tests WORKING_DIRECTORY [==[${CMAKE_CURRENT_BINARY_DIR}]==]
                  OUTPUT_VARIABLE listed RESULT_VARIABLE listing TIMEOUT 60)
  if(NOT listing EQUAL 0)
    message(FATAL_ERROR \"\${exe} --gtest_list_tests failed: \${listing}\")
  endif()
  # A suite's line starts at the line's start and ends its name with a dot; its cases are indented.
  string(REGEX MATCHALL \"(^|\\n)[A-Za-z_][A-Za-z0-9_/]*\\\\.\" heads \"\${listed}\")
  foreach(head IN LISTS heads)
    string(STRIP \"\${head}\" head)
    string(REGEX REPLACE \"\\\\.$\" \"\" suite \"\${head}\")
    add_test(\"\${suite}.*\" \"\${exe}\" \"--gtest_filter=\${suite}.*\")
    set_tests_properties(\"\${suite}.*\" PROPERTIES LABELS unit
                         WORKING_DIRECTORY [==[${CMAKE_CURRENT_BINARY_DIR}]==] TIMEOUT 900)
    list(FIND serial \"\${suite}\" alone)
    if(alone GREATER -1)
      set_tests_properties(\"\${suite}.*\" PROPERTIES RUN_SERIAL TRUE)
    endif()
  endforeach()
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake")
endfunction()

# brimvale_test_groups(): after every test folder is added, one target per pass that builds just
# the test programs it runs: `unit_tests` (every program whose cases are labelled "unit", for the
# address-sanitizer pass) and `tsan_tests` (every program with cases labelled "tsan"). A program
# that is not built has no cases for ctest to find, so a hand-kept list would skip them silently.
function(brimvale_test_groups)
  foreach(group unit tsan)
    string(TOUPPER ${group} upper)
    get_property(targets GLOBAL PROPERTY BRIMVALE_${upper}_TEST_TARGETS)
    add_custom_target(${group}_tests)
    if(targets)
      add_dependencies(${group}_tests ${targets})
    endif()
  endforeach()
endfunction()
