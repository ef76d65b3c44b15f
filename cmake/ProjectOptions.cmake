# Project-wide compiler settings. Kernel variants add their own instruction-set flags
# per object library; everything else stays baseline x86-64 so the dispatcher runs
# on any processor.
option(ORVEX_BUILD_TESTS "Build the test suites" ON)
option(ORVEX_BUILD_BENCH "Build the benchmark programs" ON)
set(ORVEX_SANITIZE "" CACHE STRING "Sanitizer build: empty, 'address' (ASan+UBSan) or 'thread'")

add_compile_options(-Wall -Wextra -ffp-contract=off)

# mold links in a small part of the processor time ld takes, most of all the sanitizer
# builds' suites of a hundred megabytes each; ld links where mold is missing.
find_program(ORVEX_MOLD mold)
if(ORVEX_MOLD)
  add_link_options(-fuse-ld=mold)
endif()

if(ORVEX_SANITIZE STREQUAL "address")
  set(_san -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_compile_options(${_san})
  add_link_options(${_san})
elseif(ORVEX_SANITIZE STREQUAL "thread")
  set(_san -fsanitize=thread -fno-omit-frame-pointer)
  add_compile_options(${_san})
  add_link_options(${_san})
elseif(NOT ORVEX_SANITIZE STREQUAL "")
  message(FATAL_ERROR "ORVEX_SANITIZE must be empty, 'address' or 'thread'")
endif()

# Ruby extensions and their minitest suites (needs ORVEX_SANITIZE above).
include(RubyExtension)
