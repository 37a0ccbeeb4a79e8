// SPDX-License-Identifier: MIT
// Pieces of a file (strips, tiles, blocks of rows) made on worker threads
// and taken by the caller in order, a few per worker held at once. A piece
// is made into a slot; the caller owns a slot from the moment the piece is
// made until it lets the piece go. With no workers every piece is made on
// the caller's thread, when it is handed in (writing) or waited for
// (reading), so that one code path serves every thread count, and what is
// made never depends on which thread made it.
#pragma once

#include <cstddef>
#include <cstdint>

// Makes piece `index` into slot `slot` on the thread numbered `worker`
// (0 .. workers - 1, or `workers` for the caller's own thread). False when
// the piece failed; the caller learns it when it reaches the piece.
struct PieceWork {
    bool (*make)(void* context, int32_t worker, size_t index, size_t slot);
    void* context;
};

struct PiecePool;

// A pool of `workers` threads (0: none) making `pieces` pieces in `slots`
// slots (at least 1). `all_ready`: every piece can be made from the start
// (reading); otherwise a piece waits until the caller hands it in. Null
// when memory runs out; fewer threads are started when the system refuses
// more. Threads stop once no piece is left or the pool is ended.
PiecePool* StartPiecePool(PieceWork work, size_t pieces, int32_t workers, size_t slots,
                          bool all_ready);

// The threads actually started.
int32_t PiecePoolWorkers(const PiecePool* pool);

// The slot the next piece to hand in goes to, once it is free: when every
// slot is taken, false (the caller must first take and let go of the oldest
// piece made).
bool PieceSlotFree(const PiecePool* pool, size_t* slot);

// Hands in the piece just filled into the slot PieceSlotFree gave.
void HandInPiece(PiecePool* pool);

// Waits for the oldest piece not yet let go of (with `wait` false, returns
// false at once when it is not made yet) and gives its index, slot and
// whether it was made. False also when no piece is waiting.
bool TakePiece(PiecePool* pool, bool wait, size_t* index, size_t* slot, bool* made);

// Lets the piece TakePiece gave go: its slot may be made into again.
void LetPieceGo(PiecePool* pool);

// Stops the threads (a piece being made is finished first) and frees the
// pool; null is left alone.
void EndPiecePool(PiecePool* pool);
