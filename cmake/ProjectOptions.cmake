# Project-wide compiler settings. Kernel variants add their own instruction-set flags
# per object library; everything else stays baseline x86-64 so the dispatcher runs
# on any processor.
option(ORVEX_BUILD_TESTS "Build the test suites" ON)
option(ORVEX_BUILD_BENCH "Build the benchmark programs" ON)
set(ORVEX_SANITIZE "" CACHE STRING "Sanitizer build: empty, 'address' (ASan+UBSan) or 'thread'")

add_compile_options(-Wall -Wextra -ffp-contract=off)

if(ORVEX_SANITIZE STREQUAL "address")
  set(_san -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_compile_options(${_san})
  add_link_options(${_san})
  # The address preset compiles with clang: unoptimised and with both sanitizers, it
  # compiles the project in about half the time gcc takes.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # The code asks gcc's macro whether it runs under ASan; clang 14 does not define it.
    add_compile_definitions(__SANITIZE_ADDRESS__=1)
    # One runtime for every program: the Ruby suites preload the shared one, and the
    # programs they start inherit that preload, which a program with a runtime of its own
    # refuses.
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libclang_rt.asan-${CMAKE_SYSTEM_PROCESSOR}.so
                    OUTPUT_VARIABLE _asan_rt OUTPUT_STRIP_TRAILING_WHITESPACE)
    get_filename_component(_asan_rt_dir "${_asan_rt}" DIRECTORY)
    add_link_options(-shared-libasan -Wl,-rpath,${_asan_rt_dir})
  endif()
elseif(ORVEX_SANITIZE STREQUAL "thread")
  set(_san -fsanitize=thread -fno-omit-frame-pointer)
  add_compile_options(${_san})
  add_link_options(${_san})
elseif(NOT ORVEX_SANITIZE STREQUAL "")
  message(FATAL_ERROR "ORVEX_SANITIZE must be empty, 'address' or 'thread'")
endif()

# Ruby extensions and their minitest suites (needs ORVEX_SANITIZE above).
include(RubyExtension)
