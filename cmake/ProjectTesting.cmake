include(GoogleTest)
find_package(GTest REQUIRED)
find_package(Threads REQUIRED)

# orvex_add_gtest(<name> SOURCES ... LIBS ... [LABELS ...] [RESOURCE_LOCK ...] [TEST_PREFIX <text>])
# Suites labelled "tsan" are the ones that exercise concurrency; the ThreadSanitizer
# build registers only those, since the rest gains nothing from it and costs CI time.
# RESOURCE_LOCK names what the suite's tests hold that others must not hold at the same
# time in a parallel run (a system-wide name, a fixed port); such tests cost more (see
# ORVEX_LOCKED_TEST_COST). TEST_PREFIX goes in front of every test name, for the same
# sources registered once more against another library.
# The tests under one lock run one after another, a chain as long as a tenth of a run or
# more. CTest starts the tests of higher cost first (before it has timed any), so the chain
# runs beside the other tests from the start instead of alone at the end, where on a
# machine of two cores it left one idle for minutes.
set(ORVEX_LOCKED_TEST_COST 1000)

function(orvex_add_gtest name)
  cmake_parse_arguments(ARG "" "TEST_PREFIX" "SOURCES;LIBS;LABELS;RESOURCE_LOCK" ${ARGN})
  if(ORVEX_SANITIZE STREQUAL "thread" AND NOT "tsan" IN_LIST ARG_LABELS)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  # A suite's own code is checked for memory errors, not for undefined behaviour: the
  # libraries under test keep both checks, and in a suite, whose code is mostly the test
  # framework's expanded macros, the behaviour checks cost a third of its compile time.
  if(ORVEX_SANITIZE STREQUAL "address")
    target_compile_options(${name} PRIVATE -fno-sanitize=undefined)
    # Each test case is a process of its own, and a position-independent suite of this
    # build has over a million addresses to relocate at every start: a quarter of the
    # process's start, which runs some nine hundred times per build.
    target_link_options(${name} PRIVATE -no-pie)
  endif()
  # A suite's own code, mostly the framework's macros, is optimised less than the libraries
  # it tests, which keep the build's level: at -O2 the suites took two fifths longer to
  # compile than at -O1.
  if(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
    target_compile_options(${name} PRIVATE -O1)
  endif()
  # An empty label list would vanish from the call and leave RESOURCE_LOCK as a label.
  if(ARG_RESOURCE_LOCK AND ARG_LABELS)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_PREFIX "${ARG_TEST_PREFIX}" PROPERTIES LABELS "${ARG_LABELS}" RESOURCE_LOCK "${ARG_RESOURCE_LOCK}" COST ${ORVEX_LOCKED_TEST_COST})
  elseif(ARG_RESOURCE_LOCK)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_PREFIX "${ARG_TEST_PREFIX}" PROPERTIES RESOURCE_LOCK "${ARG_RESOURCE_LOCK}" COST ${ORVEX_LOCKED_TEST_COST})
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_PREFIX "${ARG_TEST_PREFIX}" PROPERTIES LABELS "${ARG_LABELS}")
  endif()
endfunction()
