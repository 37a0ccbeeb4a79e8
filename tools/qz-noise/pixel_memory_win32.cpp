// Pictures from the heap.
#include <new>

#include "image.h"

void* AllocatePixelMemory(size_t bytes) { return ::operator new(bytes); }

void FreePixelMemory(void* memory, size_t) { ::operator delete(memory); }
