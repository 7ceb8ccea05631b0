# One helper per target kind, so warnings, sanitizers and precompiled headers apply the same way everywhere.

set(TARNIVOLK_WARNINGS -Wall -Wextra -Wpedantic -Wnon-virtual-dtor)
set(TARNIVOLK_SOURCE_ROOT ${CMAKE_CURRENT_LIST_DIR}/..)

function(tarnivolk_apply_options target)
  # -pthread everywhere (it defines _REENTRANT): several libraries' compile flags carry it, and a
  # precompiled header is only used under the same macros it was built with.
  target_compile_options(${target} PRIVATE ${TARNIVOLK_WARNINGS} -pthread)
  if(TARNIVOLK_SANITIZE)
    target_compile_options(${target} PRIVATE -Werror -fsanitize=address,undefined -fno-omit-frame-pointer)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()
endfunction()

# Static libraries are thin archives: they name the objects in the build tree instead of holding a second
# copy of them (some 450 MB in the sanitizer build).
foreach(lang C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>")
endforeach()

if(TARNIVOLK_SANITIZE)
  # Every target links the runtimes, including those that only consume a sanitized static library.
  add_link_options(-fsanitize=address,undefined)
  # The test programs and the tarnivolk they run start thousands of times, one process per test. Linked
  # without PIE they leave the loader none of their own relocations to apply (tens of thousands of pages
  # copied at every start), which takes nearly half of their start-up under the sanitizers.
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
endif()

# Precompiled headers. Each set is compiled once, by a target of its own, and reused (REUSE_FROM) by every
# target built with the same flags. GCC refuses a header that was built under other values of the macros
# given on the command line, so these targets carry no definitions that name a folder of the checkout: a
# clone elsewhere then compiles (or fetches from ccache) the very same header. Macros a consumer adds of its
# own must leave these headers unchanged. -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON turns all of this off.
# In the sanitizer build, the code whose optimisation costs the most build time and buys the tests the
# least speed is compiled without it: the tests themselves (expanded assertion macros) and the Asio
# coroutine code of the service (2.4 times faster to compile at -O0, and its tests wait on sockets and
# processes). The engine and the renderers keep -O1.
set(TARNIVOLK_UNOPTIMISED $<$<AND:$<BOOL:${TARNIVOLK_SANITIZE}>,$<CONFIG:Debug>>:-O0>)
# For code with Asio coroutines: once g++ 12 inlines a frame's allocation (boost/asio/impl/awaitable.hpp,
# ending in aligned_alloc) it takes the frame's own operator delete for a mismatch; the pair is Asio's.
set(TARNIVOLK_ASIO_OPTIONS $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)
# For the tests: optimised, g++ 12 inlines the tables of cases and the strings they join ("[" + text) into
# one test body and then warns of overlapping copies, of copies larger than any object or out of its
# bounds and of optionals read before they were set, on paths that do not exist (its bugs 105329 and
# 105651). The code under test keeps these warnings.
set(TARNIVOLK_TEST_OPTIONS $<$<CXX_COMPILER_ID:GNU>:-Wno-restrict -Wno-stringop-overflow -Wno-array-bounds
                                                   -Wno-maybe-uninitialized>)

set(TARNIVOLK_PCH_COMMON
  <algorithm> <array> <cmath> <cstdint> <filesystem> <functional> <map> <memory> <optional> <span> <string>
  <string_view> <utility> <variant> <vector> <fmt/format.h> <tl/expected.hpp>)
set(TARNIVOLK_PCH_GTEST <gtest/gtest.h> <gmock/gmock.h>)
set(TARNIVOLK_PCH_ASIO <boost/asio.hpp> <boost/beast.hpp>)

# _tarnivolk_pch_target(<name> <pic> HEADERS ... LIBS ...): the target that compiles one header set.
function(_tarnivolk_pch_target name pic)
  if(TARGET ${name})
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "HEADERS;LIBS" ${ARGN})
  set(anchor ${CMAKE_BINARY_DIR}/tarnivolk_pch/${name}.cpp)
  file(CONFIGURE OUTPUT ${anchor} CONTENT "// Compiles the precompiled headers of ${name}.\n")
  add_library(${name} OBJECT ${anchor})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ${pic})
  tarnivolk_apply_options(${name})
  if(name MATCHES "^tarnivolk_pch_(test|asio)")
    # A header is only used under the optimisation level it was built with (__OPTIMIZE__).
    target_compile_options(${name} PRIVATE ${TARNIVOLK_UNOPTIMISED})
  endif()
  target_precompile_headers(${name} PRIVATE ${ARG_HEADERS})
endfunction()

# _tarnivolk_reuse_pch(<target> <flavour>): <target> includes the header set <flavour> (lib, test or asio).
# The choice is settled at the end of the target's directory, when its link libraries are
# known: one of them (Qt) may require -fPIC, and the header must then be built with it too.
function(_tarnivolk_reuse_pch target flavour)
  if(CMAKE_DISABLE_PRECOMPILE_HEADERS)
    return()
  endif()
  get_target_property(pending ${target} TARNIVOLK_PCH)
  if(NOT pending)
    # A deferred call reads its arguments when it runs: spell the target's name out now.
    cmake_language(EVAL CODE "cmake_language(DEFER CALL _tarnivolk_pick_pch [[${target}]])")
  endif()
  set_property(TARGET ${target} PROPERTY TARNIVOLK_PCH ${flavour})
endfunction()

# Whether <target> compiles with -fPIC, by its own setting or one its compile-time dependencies impose.
function(_tarnivolk_is_pic target out)
  set(result OFF)
  get_target_property(own ${target} POSITION_INDEPENDENT_CODE)
  if(own)
    set(result ON)
  endif()
  get_target_property(queue ${target} LINK_LIBRARIES)
  set(seen "")
  while(queue AND NOT result)
    list(POP_FRONT queue item)
    string(REGEX REPLACE "^::@\\([^)]*\\)" "" item "${item}")
    if(NOT TARGET "${item}" OR item IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${item})
    get_target_property(pic ${item} INTERFACE_POSITION_INDEPENDENT_CODE)
    get_target_property(options ${item} INTERFACE_COMPILE_OPTIONS)
    if(pic OR "-fPIC" IN_LIST options)
      set(result ON)
    endif()
    get_target_property(deps ${item} INTERFACE_LINK_LIBRARIES)
    if(deps)
      list(APPEND queue ${deps})
    endif()
  endwhile()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

function(_tarnivolk_pick_pch target)
  find_package(fmt REQUIRED)
  find_package(tl-expected REQUIRED)
  get_target_property(flavour ${target} TARNIVOLK_PCH)
  set(headers ${TARNIVOLK_PCH_COMMON})
  set(libs fmt::fmt tl::expected)
  if(flavour MATCHES "^test")
    list(APPEND headers ${TARNIVOLK_PCH_GTEST})
    list(APPEND libs GTest::gtest GTest::gmock)
  endif()
  if(flavour MATCHES "asio$")
    find_package(Boost 1.81 EXACT REQUIRED)
    list(APPEND headers ${TARNIVOLK_PCH_ASIO})
    list(APPEND libs Boost::headers)
  endif()
  _tarnivolk_is_pic(${target} pic)
  if(pic)
    set(flavour ${flavour}_pic)
  endif()
  _tarnivolk_pch_target(tarnivolk_pch_${flavour} ${pic} HEADERS ${headers} LIBS ${libs})
  set_property(TARGET ${target} PROPERTY PRECOMPILE_HEADERS_REUSE_FROM tarnivolk_pch_${flavour})
endfunction()

# tarnivolk_use_asio_pch(<target>): <target> gets Boost.Asio and Beast precompiled, for code that includes
# them (the headers alone take seconds per file). Call it on a library right after tarnivolk_add_library,
# before tarnivolk_add_tests: that library's tests then get it too. On one test file's target
# (<lib>_<file stem>) it serves that file alone.
#   tarnivolk_add_library(server)
#   tarnivolk_use_asio_pch(server)
function(tarnivolk_use_asio_pch target)
  find_package(Boost 1.81 EXACT REQUIRED)
  target_link_libraries(${target} PRIVATE Boost::headers)
  target_compile_options(${target} PRIVATE ${TARNIVOLK_UNOPTIMISED} ${TARNIVOLK_ASIO_OPTIONS})
  _tarnivolk_reuse_pch(${target} asio)
  get_target_property(is_test ${target} TARNIVOLK_TEST)
  if(NOT is_test)
    set_property(TARGET ${target} PROPERTY TARNIVOLK_ASIO_PCH ON)
  endif()
endfunction()

# tarnivolk_add_library(<name>): a static library from libs/<name>/src/*.cpp with public headers in
# libs/<name>/include. Link its dependencies with target_link_libraries afterwards.
function(tarnivolk_add_library name)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  add_library(${name} STATIC ${sources})
  add_library(tarnivolk::${name} ALIAS ${name})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                     PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  tarnivolk_apply_options(${name})
  _tarnivolk_reuse_pch(${name} lib)
endfunction()

# What every compiled piece of a library's tests shares.
function(_tarnivolk_test_target_settings target lib)
  target_link_libraries(${target} PRIVATE tarnivolk::${lib} ${ARG_LIBS} GTest::gtest GTest::gmock)
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/tests
                                               ${TARNIVOLK_SOURCE_ROOT}/tests/support)
  tarnivolk_apply_options(${target})
  target_compile_options(${target} PRIVATE ${TARNIVOLK_UNOPTIMISED} ${TARNIVOLK_TEST_OPTIONS})
  set_property(TARGET ${target} PROPERTY TARNIVOLK_TEST ON)
  get_target_property(asio ${lib} TARNIVOLK_ASIO_PCH)
  if(asio)
    # The library's Asio set, without GoogleTest: one header image of some 300 MB less on disk, for a
    # second or so of parsing gtest in each of these files.
    _tarnivolk_reuse_pch(${target} asio)
    target_compile_options(${target} PRIVATE ${TARNIVOLK_ASIO_OPTIONS})
  else()
    _tarnivolk_reuse_pch(${target} test)
  endif()
endfunction()

# The folders of tests/support/test_paths.hpp for the test program <exe> of the current library. Only
# this generated file names the checkout's folders, so every other test object stays the same in any clone.
function(_tarnivolk_test_paths exe)
  get_filename_component(TEST_PATHS_FIXTURES ${TARNIVOLK_SOURCE_ROOT}/tests/fixtures ABSOLUTE)
  set(TEST_PATHS_DATA ${CMAKE_CURRENT_SOURCE_DIR}/tests/data)
  set(TEST_PATHS_BINARY ${CMAKE_BINARY_DIR})
  set(TEST_PATHS_TARGET ${exe})
  configure_file(${TARNIVOLK_SOURCE_ROOT}/cmake/test_paths.cpp.in ${CMAKE_CURRENT_BINARY_DIR}/${exe}_paths.cpp @ONLY)
  target_sources(${exe} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/${exe}_paths.cpp)
endfunction()

# tarnivolk_add_tests(<lib> [LIBS extra...]): the tests in tests/*_test.cpp, each test run by ctest in its
# own process, with the fixture and data folders given by tests/support/test_paths.hpp.
# All files link into one executable, <lib>_tests, since linking a sanitized executable costs more than
# compiling most test files. Each test file still has a target of its own, <lib>_<file stem> (an object
# library), for what only that file needs:
#   target_link_libraries(base_process_test PRIVATE Boost::headers)
# tests/support is a library of its own, <lib>_test_support (its headers as "support/<name>.hpp"): the
# library's tests link it, and so do the tests of libraries built on it that share its helpers, through
# LIBS tarnivolk::<lib>_test_support. A test never compiles another library's test files itself.
function(tarnivolk_add_tests lib)
  if(NOT TARNIVOLK_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  file(GLOB support_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/*.cpp)
  if(NOT test_sources)
    return()
  endif()
  set(support ${lib}_test_support)
  if(support_sources)
    add_library(${support} STATIC ${support_sources})
  else()
    add_library(${support} INTERFACE)
  endif()
  add_library(tarnivolk::${support} ALIAS ${support})
  # test_paths::fixtures() and the like come from the generated file of the test program it is linked into.
  target_include_directories(${support} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/tests ${TARNIVOLK_SOURCE_ROOT}/tests/support)
  target_link_libraries(${support} INTERFACE tarnivolk::${lib} GTest::gtest GTest::gmock)
  if(support_sources)
    _tarnivolk_test_target_settings(${support} ${lib})
  endif()
  set(exe ${lib}_tests)
  add_executable(${exe})
  _tarnivolk_test_target_settings(${exe} ${lib})
  target_link_libraries(${exe} PRIVATE ${support})
  _tarnivolk_test_paths(${exe})
  target_link_libraries(${exe} PRIVATE GTest::gtest_main)
  foreach(src ${test_sources})
    get_filename_component(stem ${src} NAME_WE)
    set(obj ${lib}_${stem})
    add_library(${obj} OBJECT ${src})
    _tarnivolk_test_target_settings(${obj} ${lib})
    # What a caller links to one file's target later on reaches the executable as well.
    target_link_libraries(${exe} PRIVATE ${obj} "$<TARGET_PROPERTY:${obj},LINK_LIBRARIES>")
  endforeach()
  # Labelled by library: `ctest -L '^server$'` runs one program's tests.
  gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${lib} ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
endfunction()
