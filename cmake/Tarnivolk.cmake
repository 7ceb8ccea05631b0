# One helper per target kind, so warnings and sanitizers apply the same way everywhere.

set(TARNIVOLK_WARNINGS -Wall -Wextra -Wpedantic -Wnon-virtual-dtor)
set(TARNIVOLK_SOURCE_ROOT ${CMAKE_CURRENT_LIST_DIR}/..)

function(tarnivolk_apply_options target)
  target_compile_options(${target} PRIVATE ${TARNIVOLK_WARNINGS})
  if(TARNIVOLK_SANITIZE)
    target_compile_options(${target} PRIVATE -Werror -fsanitize=address,undefined -fno-omit-frame-pointer)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()
endfunction()

if(TARNIVOLK_SANITIZE)
  # Every target links the runtimes, including those that only consume a sanitized static library.
  add_link_options(-fsanitize=address,undefined)
endif()

# tarnivolk_add_library(<name>): a static library from libs/<name>/src/*.cpp with public headers in
# libs/<name>/include. Link its dependencies with target_link_libraries afterwards.
function(tarnivolk_add_library name)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  add_library(${name} STATIC ${sources})
  add_library(tarnivolk::${name} ALIAS ${name})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                     PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  tarnivolk_apply_options(${name})
endfunction()

# tarnivolk_add_tests(<lib> [LIBS extra...] [SOURCES extra...] [INCLUDES dirs...]): one test executable per
# tests/*_test.cpp, each test run by ctest in its own process, with the fixture folder known as
# TARNIVOLK_FIXTURES. SOURCES and INCLUDES borrow another library's test support.
function(tarnivolk_add_tests lib)
  if(NOT TARNIVOLK_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "LIBS;SOURCES;INCLUDES" ${ARGN})
  file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  file(GLOB support_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/*.cpp)
  foreach(src ${test_sources})
    get_filename_component(stem ${src} NAME_WE)
    set(exe ${lib}_${stem})
    add_executable(${exe} ${src} ${support_sources} ${ARG_SOURCES})
    target_link_libraries(${exe} PRIVATE tarnivolk::${lib} ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
    target_include_directories(${exe} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/tests ${ARG_INCLUDES})
    target_compile_definitions(${exe} PRIVATE
      TARNIVOLK_FIXTURES="${TARNIVOLK_SOURCE_ROOT}/tests/fixtures"
      TARNIVOLK_TEST_DATA="${CMAKE_CURRENT_SOURCE_DIR}/tests/data"
      TARNIVOLK_BINARY_DIR="${CMAKE_BINARY_DIR}")
    tarnivolk_apply_options(${exe})
    gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 60
      PROPERTIES ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
  endforeach()
endfunction()
