# One fuzz target per image reader, seeded from the shared test images.
foreach(format Bmp Ppm Png Jpeg)
  string(TOLOWER ${format} name)
  qz_add_fuzzer(${name}_read_fuzz image_read_fuzz.cpp)
  target_compile_definitions(${name}_read_fuzz PRIVATE QZ_FUZZ_FORMAT=k${format})
  target_link_libraries(${name}_read_fuzz PRIVATE qz_image)
endforeach()
