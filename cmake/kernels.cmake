# SPDX-License-Identifier: MIT
# How a vector kernel's file is built for its instruction set:
#   qz_kernel_sources(ISA FILE...)
# ISA is sse2 (the x86-64 baseline: nothing to add), ssse3 or avx2. Each
# file gets its instruction set on its own; which kernel runs is chosen at
# run time (src/cpu).
function(qz_kernel_sources isa)
  set(flags "")
  if(isa STREQUAL "avx2")
    if(MSVC)
      set(flags /arch:AVX2)
    else()
      set(flags -mavx2)
      if(MINGW)
        # GCC may spill 256-bit values with aligned moves to a stack that
        # Windows aligns to 16 bytes only: every AVX2 file has the assembler
        # use unaligned moves.
        list(APPEND flags -Wa,-muse-unaligned-vector-move)
      endif()
    endif()
  elseif(isa STREQUAL "ssse3")
    if(NOT MSVC)
      set(flags -mssse3)
    endif()
  elseif(NOT isa STREQUAL "sse2")
    message(FATAL_ERROR "qz_kernel_sources: no instruction set '${isa}'")
  endif()
  if(flags)
    set_source_files_properties(${ARGN} PROPERTIES COMPILE_OPTIONS "${flags}")
  endif()
endfunction()
