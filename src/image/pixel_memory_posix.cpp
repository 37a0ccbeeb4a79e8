// SPDX-License-Identifier: MIT
// Large pictures in anonymous mappings aligned to 2 MiB and marked for
// transparent huge pages; small ones from the heap.
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "image.h"

namespace {

constexpr size_t kHugePage = size_t{2} << 20;
constexpr size_t kMappedFrom = size_t{4} << 20;

size_t Rounded(size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }

}  // namespace

void* AllocatePixelMemory(size_t bytes) {
    if (bytes < kMappedFrom) return ::operator new(bytes);
    const size_t size = Rounded(bytes);
    if (size < bytes || size + kHugePage < size) throw std::bad_alloc();
    // Mapped with a huge page's worth to spare, then trimmed to an aligned
    // range: only aligned 2 MiB ranges can be huge pages.
    void* mapped = mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    const uintptr_t start = reinterpret_cast<uintptr_t>(mapped);
    const uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
    if (aligned > start) munmap(mapped, aligned - start);
    const uintptr_t end = start + size + kHugePage;
    if (end > aligned + size) munmap(reinterpret_cast<void*>(aligned + size), end - aligned - size);
    void* memory = reinterpret_cast<void*>(aligned);
    madvise(memory, size, MADV_HUGEPAGE);  // a hint: without it, small pages
    return memory;
}

void FreePixelMemory(void* memory, size_t bytes) {
    if (memory == nullptr) return;
    if (bytes < kMappedFrom) {
        ::operator delete(memory);
        return;
    }
    munmap(memory, Rounded(bytes));
}

namespace {

// A byte written in each page of [begin, end): the kernel gives the page
// (and clears it) at the first write.
void Touch(uint8_t* begin, uint8_t* end) {
    for (uint8_t* p = begin; p < end; p += 4096) *reinterpret_cast<volatile uint8_t*>(p) = 0;
}

}  // namespace

void FaultInPixelMemory(uint8_t* memory, size_t bytes, int32_t helper_threads) {
    // Below a few huge pages the threads cost more than they save.
    if (bytes < 4 * kHugePage || helper_threads <= 0) return;
    const size_t parts = std::min<size_t>(static_cast<size_t>(helper_threads) + 1, bytes / kHugePage);
    // Parts end on huge-page bounds, so that no page is cleared twice over.
    const size_t part = (bytes / parts + kHugePage - 1) / kHugePage * kHugePage;
    std::vector<std::thread> helpers;
    size_t begin = part;
    for (; begin < bytes; begin += part) {
        try {
            helpers.emplace_back(Touch, memory + begin, memory + std::min(bytes, begin + part));
        } catch (const std::system_error&) {
            break;  // the rest here
        }
    }
    Touch(memory, memory + std::min(bytes, part));
    if (begin < bytes) Touch(memory + begin, memory + bytes);
    for (std::thread& helper : helpers) helper.join();
}
