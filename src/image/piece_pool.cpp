// SPDX-License-Identifier: MIT
#include "piece_pool.h"

#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

struct PiecePool {
    PieceWork work{};
    size_t pieces = 0;
    size_t slots = 1;
    // Pieces handed in, taken by a worker, and let go of by the caller:
    // taken <= next <= filled, and next < taken + slots, so that no two
    // pieces held at once share a slot.
    size_t filled = 0;
    size_t next = 0;
    size_t taken = 0;
    std::vector<uint8_t> done;  // by slot: its piece is made
    std::vector<uint8_t> made;  // by slot: and did not fail
    bool stop = false;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::thread> threads;
};

namespace {

void RunWorker(PiecePool* pool, int32_t worker) {
    std::unique_lock<std::mutex> lock(pool->mutex);
    for (;;) {
        pool->changed.wait(lock, [pool] {
            return pool->stop || pool->next == pool->pieces ||
                   (pool->next < pool->filled && pool->next < pool->taken + pool->slots);
        });
        if (pool->stop || pool->next == pool->pieces) break;
        const size_t index = pool->next++;
        const size_t slot = index % pool->slots;
        lock.unlock();
        const bool ok = pool->work.make(pool->work.context, worker, index, slot);
        lock.lock();
        pool->made[slot] = ok;
        pool->done[slot] = 1;
        pool->changed.notify_all();
    }
}

}  // namespace

PiecePool* StartPiecePool(PieceWork work, size_t pieces, int32_t workers, size_t slots,
                          bool all_ready) {
    PiecePool* pool = new (std::nothrow) PiecePool;
    if (pool == nullptr) return nullptr;
    try {
        pool->work = work;
        pool->pieces = pieces;
        pool->slots = slots > 0 ? slots : 1;
        pool->filled = all_ready ? pieces : 0;
        pool->done.assign(pool->slots, 0);
        pool->made.assign(pool->slots, 0);
        for (int32_t i = 0; i < workers; ++i) {
            try {
                pool->threads.emplace_back(RunWorker, pool, i);
            } catch (const std::system_error&) {
                break;  // fewer threads than asked: those started do the work
            }
        }
    } catch (const std::bad_alloc&) {
        EndPiecePool(pool);
        return nullptr;
    }
    return pool;
}

int32_t PiecePoolWorkers(const PiecePool* pool) { return static_cast<int32_t>(pool->threads.size()); }

bool PieceSlotFree(const PiecePool* pool, size_t* slot) {
    // Only the caller moves `filled` and `taken`: no lock needed to read them.
    if (pool->filled >= pool->taken + pool->slots || pool->filled == pool->pieces) return false;
    *slot = pool->filled % pool->slots;
    return true;
}

void HandInPiece(PiecePool* pool) {
    std::lock_guard<std::mutex> lock(pool->mutex);
    ++pool->filled;
    pool->changed.notify_all();
}

bool TakePiece(PiecePool* pool, bool wait, size_t* index, size_t* slot, bool* made) {
    if (pool->taken >= pool->filled) return false;
    *index = pool->taken;
    *slot = pool->taken % pool->slots;
    if (pool->threads.empty()) {
        // The caller's own thread makes what no worker will.
        if (!pool->done[*slot]) {
            pool->made[*slot] = pool->work.make(pool->work.context, 0, *index, *slot);
            pool->done[*slot] = 1;
            ++pool->next;
        }
    } else {
        std::unique_lock<std::mutex> lock(pool->mutex);
        if (!pool->done[*slot] && !wait) return false;
        pool->changed.wait(lock, [pool, slot] { return pool->done[*slot] != 0; });
    }
    *made = pool->made[*slot] != 0;
    return true;
}

void LetPieceGo(PiecePool* pool) {
    std::lock_guard<std::mutex> lock(pool->mutex);
    pool->done[pool->taken % pool->slots] = 0;
    ++pool->taken;
    pool->changed.notify_all();
}

void EndPiecePool(PiecePool* pool) {
    if (pool == nullptr) return;
    {
        std::lock_guard<std::mutex> lock(pool->mutex);
        pool->stop = true;
        pool->changed.notify_all();
    }
    for (std::thread& t : pool->threads) t.join();
    delete pool;
}
