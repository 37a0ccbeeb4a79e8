# SPDX-License-Identifier: MIT
# One fuzz target per row of the image format registry, NAME_read_fuzz, each
# with a memory ceiling of its own: the reader is given
# qz_fuzz_max_memory_mb as its --max-memory, and scripts/fuzz.sh runs it with
# that plus the sanitizers' share as libFuzzer's -rss_limit_mb, which it
# reads from NAME_read_fuzz.rss_limit beside the target.
set(qz_fuzz_max_memory_mb 128)
# The address sanitizer's quarantine (64 MiB, see image_read_fuzz.cpp), its
# shadow and runtime, and libFuzzer's corpus: a 30-minute JPEG run peaked at
# 260 MiB with the reader at its 128.
set(qz_fuzz_sanitizer_mb 192)
math(EXPR qz_fuzz_rss_limit_mb "${qz_fuzz_max_memory_mb} + ${qz_fuzz_sanitizer_mb}")
foreach(name IN LISTS QZ_IMAGE_FORMATS)
  qz_add_fuzzer(${name}_read_fuzz image_read_fuzz.cpp)
  target_compile_definitions(${name}_read_fuzz PRIVATE
      QZ_FUZZ_FORMAT="${name}" QZ_FUZZ_MAX_MEMORY_MB=${qz_fuzz_max_memory_mb})
  target_link_libraries(${name}_read_fuzz PRIVATE qz_image)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${name}_read_fuzz.rss_limit
       CONTENT "${qz_fuzz_rss_limit_mb}\n")
endforeach()

# PNG's rows without libpng against libpng's alone, under the readers' ceiling.
qz_add_fuzzer(png_fast_fuzz png_fast_fuzz.cpp)
target_compile_definitions(png_fast_fuzz PRIVATE QZ_FUZZ_MAX_MEMORY_MB=${qz_fuzz_max_memory_mb})
target_link_libraries(png_fast_fuzz PRIVATE qz_image)
file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/png_fast_fuzz.rss_limit
     CONTENT "${qz_fuzz_rss_limit_mb}\n")
