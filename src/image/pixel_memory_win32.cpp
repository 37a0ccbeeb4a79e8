// SPDX-License-Identifier: MIT
// Pictures from the heap.
#include <new>

#include "image.h"

void* AllocatePixelMemory(size_t bytes) { return ::operator new(bytes); }

void FreePixelMemory(void* memory, size_t) { ::operator delete(memory); }

void FaultInPixelMemory(uint8_t*, size_t, int32_t) {}
