# One fuzz target per row of the image format registry, NAME_read_fuzz, each
# with a memory ceiling of its own: the reader is given this many MiB as its
# --max-memory, and scripts/fuzz.sh reads the same figure from
# NAME_read_fuzz.rss_limit beside the target.
if(NOT TARGET qz_image)
  return()
endif()
set(qz_fuzz_max_memory_mb 256)
foreach(name IN LISTS QZ_IMAGE_FORMATS)
  qz_add_fuzzer(${name}_read_fuzz image_read_fuzz.cpp)
  target_compile_definitions(${name}_read_fuzz PRIVATE
      QZ_FUZZ_FORMAT="${name}" QZ_FUZZ_MAX_MEMORY_MB=${qz_fuzz_max_memory_mb})
  target_link_libraries(${name}_read_fuzz PRIVATE qz_image)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${name}_read_fuzz.rss_limit
       CONTENT "${qz_fuzz_max_memory_mb}\n")
endforeach()
