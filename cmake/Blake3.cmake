# BLAKE3's official C implementation, from the sources that scripts/setup unpacks into
# third_party/blake3/: the portable code plus the x86-64 assembly kernels, chosen at run time.
set(TOLVAREN_BLAKE3_DIR "${CMAKE_SOURCE_DIR}/third_party/blake3")
if(NOT EXISTS "${TOLVAREN_BLAKE3_DIR}/blake3.h")
  message(FATAL_ERROR "BLAKE3 sources are missing: run scripts/setup")
endif()
add_library(tolvaren_blake3 STATIC
  ${TOLVAREN_BLAKE3_DIR}/blake3.c
  ${TOLVAREN_BLAKE3_DIR}/blake3_dispatch.c
  ${TOLVAREN_BLAKE3_DIR}/blake3_portable.c
  ${TOLVAREN_BLAKE3_DIR}/blake3_sse2_x86-64_unix.S
  ${TOLVAREN_BLAKE3_DIR}/blake3_sse41_x86-64_unix.S
  ${TOLVAREN_BLAKE3_DIR}/blake3_avx2_x86-64_unix.S
  ${TOLVAREN_BLAKE3_DIR}/blake3_avx512_x86-64_unix.S)
target_include_directories(tolvaren_blake3 SYSTEM PUBLIC ${TOLVAREN_BLAKE3_DIR})
set_target_properties(tolvaren_blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_compile_options(tolvaren_blake3 PRIVATE $<$<COMPILE_LANGUAGE:C>:-O3 -w>)
