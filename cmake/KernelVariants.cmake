# Kernel variants by instruction set.
#
# orvex_add_kernel_variants(<family> TARGET <library> SOURCES <file>...)
#
# Compiles the sources of one kernel family three times, each into its own object library
# (<family>_sse41, <family>_avx, <family>_avx512) with that variant's instruction-set flags
# and ORVEX_KERNEL_LANES set to 4, 8 or 16, and adds the three sets of objects to <library>.
# Everything else in the project stays baseline x86-64, so the dispatcher that picks a
# variant runs on any processor.
#
# A variant source includes nothing but the intrinsics and <cstdint> and defines everything
# it uses inside its own namespace (kernels::sse41, kernels::avx, kernels::avx512): an
# inline or template function shared with other files may be kept by the linker in its
# AVX-512 form and crash processors without AVX-512.

# AVX means AVX alone: no AVX2, FMA or F16C, so the AVX variant computes exactly what the
# SSE4.1 variant computes. The AVX-512 variant's half conversions are the 512-bit forms,
# which AVX-512F itself provides.
set(ORVEX_KERNEL_FLAGS_SSE41 -msse4.1)
set(ORVEX_KERNEL_FLAGS_AVX -mavx)
set(ORVEX_KERNEL_FLAGS_AVX512 -mavx512f -mavx512dq -mavx512cd -mavx512bw -mavx512vl)

function(orvex_add_kernel_variants family)
  cmake_parse_arguments(ARG "" "TARGET" "SOURCES" ${ARGN})
  if(NOT ARG_TARGET OR NOT ARG_SOURCES)
    message(FATAL_ERROR "orvex_add_kernel_variants(${family}): TARGET and SOURCES are required")
  endif()
  foreach(variant IN ITEMS "sse41;4;SSE41" "avx;8;AVX" "avx512;16;AVX512")
    list(GET variant 0 suffix)
    list(GET variant 1 lanes)
    list(GET variant 2 flags)
    set(objects ${family}_${suffix})
    add_library(${objects} OBJECT ${ARG_SOURCES})
    target_compile_options(${objects} PRIVATE ${ORVEX_KERNEL_FLAGS_${flags}})
    target_compile_definitions(${objects} PRIVATE ORVEX_KERNEL_LANES=${lanes})
    if(suffix STREQUAL "avx512")
      # GCC 12 warns about the deliberately undefined registers inside its own AVX-512 headers.
      target_compile_options(${objects} PRIVATE -Wno-maybe-uninitialized)
    endif()
    target_sources(${ARG_TARGET} PRIVATE $<TARGET_OBJECTS:${objects}>)
  endforeach()
endfunction()
