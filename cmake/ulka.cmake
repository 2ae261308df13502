# ulka_library(<name> [DEPS <targets>...])
# A library from every source beside the calling CMakeLists.txt; headers sit with the sources.
function(ulka_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    set(scope PUBLIC)
  else()
    add_library(${name} INTERFACE)
    set(scope INTERFACE)
  endif()
  # Every include names its folder ("link/crc.h"), so the top of the tree is the one include
  # directory; installed, the headers sit under include/ulka/<folder> as they do here.
  target_include_directories(${name} ${scope}
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}> $<BUILD_INTERFACE:${PROJECT_BINARY_DIR}/generated>
    $<INSTALL_INTERFACE:include/ulka>)
  target_link_libraries(${name} ${scope} ${ARG_DEPS} Threads::Threads ulka_sanitize)
  # ulka_sdk is ulka::sdk, in the tree and in the installed package alike.
  string(REGEX REPLACE "^ulka_" "" export_name ${name})
  set_target_properties(${name} PROPERTIES EXPORT_NAME ${export_name})
  add_library(ulka::${export_name} ALIAS ${name})
endfunction()

# ulka_tests(<label> [DEPS <targets>...])
# One test program for every *_test.cpp beside the calling CMakeLists.txt. Every case runs in a
# process of its own, because the link core's state is process-wide. The folder's *_fixture.cpp
# files are compiled once, into the object library <label>_fixtures, and linked into every
# program (objects, not an archive, so that a fixture nobody calls by name still registers).
# The shared support of tests/support (ulka_test_support) is linked into every program too.
# CPU_BOUND names programs (by stem) whose cases are pure computation: on a machine loaded many
# times over they take as long as the share of a core they get, so they have 600 s, not 120.
function(ulka_tests label)
  cmake_parse_arguments(ARG "" "TIMEOUT" "DEPS;CPU_BOUND" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  file(GLOB helpers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_fixture.cpp)
  set(fixtures "")
  if(helpers)
    set(fixtures ${label}_fixtures)
    add_library(${fixtures} OBJECT ${helpers})
    target_include_directories(${fixtures} PUBLIC ${PROJECT_SOURCE_DIR}/tests)
    target_link_libraries(${fixtures} PUBLIC ${ARG_DEPS} ulka_test_support GTest::gtest GTest::gmock Threads::Threads)
  endif()
  foreach(src ${tests})
    get_filename_component(stem ${src} NAME_WE)
    set(exe ${label}_${stem})
    add_executable(${exe} ${src})
    target_include_directories(${exe} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    target_link_libraries(${exe} PRIVATE ${fixtures} ${ARG_DEPS} ulka_test_support GTest::gtest GTest::gmock GTest::gtest_main
                          Threads::Threads)
    set(limit ${ARG_TIMEOUT})
    if(stem IN_LIST ARG_CPU_BOUND)
      set(limit 600)
    endif()
    gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST
      PROPERTIES LABELS ${label} TIMEOUT ${limit}
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endforeach()
endfunction()

# ulka_fuzz_target(<exe> SOURCES <files>... DEPS <targets>... SEEDS <dirs>... [SECONDS <s>] [MAX_LEN <n>]
#                  [INCLUDES <dirs>...])
# A libFuzzer program run as a test labelled fuzz: SECONDS (default ULKA_FUZZ_SECONDS) from the
# seeds in SEEDS, what it finds new kept in the build tree. Every run has a per-input time-out, so
# a hang is reported within the run, and a memory limit, so a leak or a runaway allocation is too.
set(ULKA_FUZZ_SECONDS 20 CACHE STRING "Seconds each fuzz target runs as a test")
function(ulka_fuzz_target exe)
  cmake_parse_arguments(ARG "" "SECONDS;MAX_LEN" "SOURCES;DEPS;INCLUDES;SEEDS" ${ARGN})
  if(NOT ARG_SECONDS)
    set(ARG_SECONDS ${ULKA_FUZZ_SECONDS})
  endif()
  add_executable(${exe} ${ARG_SOURCES})
  target_include_directories(${exe} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${ARG_INCLUDES})
  target_link_libraries(${exe} PRIVATE ${ARG_DEPS})
  target_compile_options(${exe} PRIVATE -fsanitize=fuzzer)
  target_link_options(${exe} PRIVATE -fsanitize=fuzzer)
  set(corpus ${CMAKE_CURRENT_BINARY_DIR}/fuzz_corpus/${exe})
  file(MAKE_DIRECTORY ${corpus})
  set(extra "")
  if(ARG_MAX_LEN)
    set(extra -max_len=${ARG_MAX_LEN})
  endif()
  add_test(NAME ${exe}
    COMMAND ${exe} -max_total_time=${ARG_SECONDS} -timeout=10 -rss_limit_mb=2048
            -print_final_stats=1 ${extra} ${corpus} ${ARG_SEEDS})
  math(EXPR limit "${ARG_SECONDS} * 3 + 60")
  set_tests_properties(${exe} PROPERTIES LABELS fuzz TIMEOUT ${limit})
  set_property(GLOBAL APPEND PROPERTY ULKA_FUZZ_TARGETS ${exe})
endfunction()
