// SPDX-License-Identifier: MIT
// PNG files written block by block on every core. Each block of rows is
// filtered and deflated on its own (a raw deflate stream without a window
// shared with the block before it), so the blocks can be made in any order
// on any thread; the file writer takes them in order and puts each in an
// IDAT chunk, the zlib header before the first and the Adler-32, joined from
// the blocks', after the last. Rows come in as the caller has them: a block
// goes to the workers once it is full, and the caller writes the blocks
// made, so that a picture of any size takes a few blocks a thread.
//
// Run-length coding finds what filtered rows of a noisy picture hold (runs
// and a skewed spread of byte values) at a fraction of the time zlib's
// string matching takes, and for such rows its output is as small. Blocks
// where string matching may find more (flat areas that run-length coding
// shrinks to under a quarter, or a start that string matching compresses
// better) are also compressed at the chosen level and the smaller kept.
#include "png_write.h"

#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "byte_order.h"
#include "pixel_rows.h"

namespace {

constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// Filtered bytes per block: enough that the blocks' own Huffman tables and
// flush markers cost a few bytes in a hundred thousand, few enough that a
// picture of a few megapixels keeps every core busy.
constexpr size_t kBlockBytes = 256 << 10;

// What of a block string matching tries first, to see whether it pays.
constexpr size_t kSampleBytes = 32 << 10;

// Largest IDAT chunk written; a block's output beyond it takes several.
constexpr size_t kMaxChunkData = size_t{1} << 30;

// One chunk: length, type, the data given in up to three pieces, CRC.
bool WriteChunk(ByteSink* sink, const char type[4], const uint8_t* a, size_t a_size,
                const uint8_t* b = nullptr, size_t b_size = 0, const uint8_t* c = nullptr,
                size_t c_size = 0) {
    uint8_t head[8];
    PutBe32(static_cast<uint32_t>(a_size + b_size + c_size), head);
    std::memcpy(head + 4, type, 4);
    uLong crc = crc32(0L, head + 4, 4);
    if (a_size > 0) crc = crc32_z(crc, a, a_size);
    if (b_size > 0) crc = crc32_z(crc, b, b_size);
    if (c_size > 0) crc = crc32_z(crc, c, c_size);
    uint8_t tail[4];
    PutBe32(static_cast<uint32_t>(crc), tail);
    return sink->write(sink, head, sizeof head) && (a_size == 0 || sink->write(sink, a, a_size)) &&
           (b_size == 0 || sink->write(sink, b, b_size)) &&
           (c_size == 0 || sink->write(sink, c, c_size)) && sink->write(sink, tail, sizeof tail);
}

// The zlib header for a 32 KiB window, with the level hint zlib itself writes.
void ZlibHeader(int32_t level, uint8_t out[2]) {
    const uint32_t cmf = 0x78;
    const uint32_t hint = level <= 1 ? 0 : level <= 5 ? 1 : level == 6 ? 2 : 3;
    uint32_t flg = hint << 6;
    flg += 31 - (cmf * 256 + flg) % 31;
    out[0] = static_cast<uint8_t>(cmf);
    out[1] = static_cast<uint8_t>(flg);
}

struct Block {
    std::vector<uint8_t> deflated;
    uint32_t adler = 0;
    size_t filtered_size = 0;
    bool failed = false;
};

// A block of rows on its way: its rows as PNG stores them (R G B or
// R G B A) after the row above it, and once made, what it compresses to.
struct Slot {
    std::vector<uint8_t> rows;
    size_t index = 0;
    int32_t row_count = 0;
    bool done = false;
    Block made;
};

// What one thread keeps between blocks.
struct Worker {
    std::vector<uint8_t> filtered;
    std::vector<uint8_t> other;  // the second compression's output
    z_stream rle{};
    z_stream matched{};
    bool rle_ready = false;
    bool matched_ready = false;
};

void EndWorker(Worker* w) {
    if (w->rle_ready) deflateEnd(&w->rle);
    if (w->matched_ready) deflateEnd(&w->matched);
}

struct Encoder {
    ByteSink* sink = nullptr;
    EncodeOptions options;  // for the rows' progress
    int32_t width = 0;
    int32_t height = 0;
    bool alpha = false;
    int32_t level = 6;
    size_t row_bytes = 0;  // pixels only
    int32_t bpp = 3;
    uint32_t rows_per_block = 1;
    size_t block_count = 0;

    // Blocks are filled in turn into `slots`, one at a time by the caller,
    // made by the workers (or by the caller when there are none) and
    // written in order; a slot is filled again once its block is written,
    // so that no more than the slots are held, whatever the picture.
    std::vector<Slot> slots;
    std::vector<uint8_t> above;  // the last row of the block before
    int32_t rows_in = 0;         // rows taken
    int32_t filling_rows = 0;    // of them, in the block being filled
    size_t filled = 0;           // blocks handed on
    size_t written = 0;          // blocks written
    uLong adler = 1;
    bool failed = false;

    std::mutex mutex;
    std::condition_variable changed;
    size_t next = 0;  // the next block a worker makes
    bool stop = false;
    std::vector<std::thread> pool;
    Worker alone;  // the caller's, when there are no workers
};

// Deflates `in` into *out as the stream's next piece: ended by a sync flush,
// or finishing the stream. False when zlib has no memory.
bool DeflateInto(z_stream* z, bool* ready, int32_t level, int32_t strategy, const uint8_t* in,
                 size_t size, bool last, std::vector<uint8_t>* out) {
    if (!*ready) {
        if (deflateInit2(z, level, Z_DEFLATED, -15, 8, strategy) != Z_OK) return false;
        *ready = true;
    } else if (deflateReset(z) != Z_OK) {
        return false;
    }
    // deflateBound covers a finished stream; a sync flush adds its empty
    // stored block, and a loop covers zlib's slack on any input.
    out->resize(deflateBound(z, static_cast<uLong>(std::min<size_t>(size, UINT32_MAX / 2))) + 64);
    size_t produced = 0;
    size_t left = size;
    for (;;) {
        const uInt chunk = static_cast<uInt>(std::min<size_t>(left, 1u << 30));
        z->next_in = const_cast<uint8_t*>(in + (size - left));
        z->avail_in = chunk;
        left -= chunk;
        const int flush = left > 0 ? Z_NO_FLUSH : last ? Z_FINISH : Z_SYNC_FLUSH;
        for (;;) {
            if (out->size() - produced < 64) out->resize(out->size() * 2);
            z->next_out = out->data() + produced;
            z->avail_out = static_cast<uInt>(std::min<size_t>(out->size() - produced, 1u << 30));
            const uInt before = z->avail_out;
            const int status = deflate(z, flush);
            produced += before - z->avail_out;
            if (status == Z_STREAM_ERROR) return false;
            if (flush == Z_FINISH ? status == Z_STREAM_END
                                  : z->avail_in == 0 && z->avail_out > 0) {
                break;
            }
        }
        if (left == 0) break;
    }
    out->resize(produced);
    return true;
}

// Whether string matching may make the block's `size` filtered bytes smaller
// than run-length coding's `runs` bytes: surely when runs are under a quarter
// (flat areas), else when the block's start compresses by string matching to
// a twentieth less than the block does by runs (repeated patterns).
bool MatchingMayPay(const Encoder* e, Worker* w, size_t size, size_t runs) {
    if (runs < size / 4) return true;
    const size_t sample = std::min(size, kSampleBytes);
    if (!DeflateInto(&w->matched, &w->matched_ready, e->level, Z_FILTERED, w->filtered.data(),
                     sample, true, &w->other)) {
        return true;  // out of memory: the full try reports it
    }
    return static_cast<double>(w->other.size()) / static_cast<double>(sample) <
           0.95 * static_cast<double>(runs) / static_cast<double>(size);
}

bool MakeBlock(const Encoder* e, Worker* w, const Slot& slot, Block* block) {
    const size_t stride = e->row_bytes + 1;
    w->filtered.resize(stride * static_cast<size_t>(slot.row_count));
    const uint8_t* above = slot.rows.data();
    for (int32_t y = 0; y < slot.row_count; ++y) {
        const uint8_t* row = above + e->row_bytes;
        uint8_t* out = w->filtered.data() + stride * static_cast<size_t>(y);
        if (e->level == 0) {
            // Stored blocks gain nothing from filtering.
            out[0] = kPngFilterNone;
            std::memcpy(out + 1, row, e->row_bytes);
        } else {
            FilterPngRow(row, above, e->row_bytes, e->bpp, out);
        }
        above = row;
    }
    const size_t size = w->filtered.size();
    block->filtered_size = size;
    block->adler =
        static_cast<uint32_t>(adler32_z(adler32(0L, nullptr, 0), w->filtered.data(), size));
    const bool last = slot.index + 1 == e->block_count;
    if (e->level == 0) {
        return DeflateInto(&w->rle, &w->rle_ready, 0, Z_DEFAULT_STRATEGY, w->filtered.data(), size,
                           last, &block->deflated);
    }
    if (!DeflateInto(&w->rle, &w->rle_ready, e->level, Z_RLE, w->filtered.data(), size, last,
                     &block->deflated)) {
        return false;
    }
    if (e->level >= 2 && MatchingMayPay(e, w, size, block->deflated.size())) {
        if (!DeflateInto(&w->matched, &w->matched_ready, e->level, Z_FILTERED, w->filtered.data(),
                         size, last, &w->other)) {
            return false;
        }
        if (w->other.size() < block->deflated.size()) std::swap(w->other, block->deflated);
    }
    return true;
}

// Makes the slot's block into slot->made; failed when memory ran out.
void MakeSlot(const Encoder* e, Worker* w, Slot* slot) {
    bool ok = false;
    try {
        ok = MakeBlock(e, w, *slot, &slot->made);
    } catch (const std::bad_alloc&) {
        ok = false;
    }
    slot->made.failed = !ok;
}

void Work(Encoder* e) {
    Worker w;
    std::unique_lock<std::mutex> lock(e->mutex);
    for (;;) {
        e->changed.wait(lock, [e] { return e->stop || e->next < e->filled; });
        if (e->stop) break;
        Slot* slot = &e->slots[e->next % e->slots.size()];
        ++e->next;
        lock.unlock();
        MakeSlot(e, &w, slot);
        lock.lock();
        slot->done = true;
        e->changed.notify_all();
    }
    lock.unlock();
    EndWorker(&w);
}

// Writes the next block in order as IDAT, waiting for it when `wait`; false
// when it is not made yet (not waiting), or it failed (e->failed set, and
// the error in *error).
bool WriteNextBlock(Encoder* e, bool wait, std::string* error) {
    Slot& slot = e->slots[e->written % e->slots.size()];
    if (!e->pool.empty()) {
        std::unique_lock<std::mutex> lock(e->mutex);
        if (!slot.done && !wait) return false;
        e->changed.wait(lock, [&slot] { return slot.done; });
    }
    const Block& block = slot.made;
    if (block.failed) {
        e->failed = true;
        *error = "cannot encode PNG (out of memory)";
        return false;
    }
    const size_t index = e->written;
    e->adler = adler32_combine(e->adler, block.adler, static_cast<z_off_t>(block.filtered_size));
    const bool first = index == 0;
    const bool last = index + 1 == e->block_count;
    uint8_t header[2];
    ZlibHeader(e->level, header);
    uint8_t trailer[4];
    PutBe32(static_cast<uint32_t>(e->adler), trailer);
    const uint8_t* data = block.deflated.data();
    size_t left = block.deflated.size();
    bool first_piece = true;
    do {
        const size_t piece = std::min(left, kMaxChunkData);
        left -= piece;
        const bool with_header = first && first_piece;
        const bool with_trailer = last && left == 0;
        if (!WriteChunk(e->sink, "IDAT", header, with_header ? 2 : 0, data, piece, trailer,
                        with_trailer ? 4 : 0)) {
            e->failed = true;
            error->clear();
            return false;
        }
        data += piece;
        first_piece = false;
    } while (left > 0);
    {
        std::lock_guard<std::mutex> lock(e->mutex);
        slot.done = false;
        ++e->written;
    }
    const size_t rows_done =
        std::min(static_cast<size_t>(e->height), (index + 1) * e->rows_per_block);
    ReportRowsWritten(e->options, static_cast<int32_t>(rows_done), e->height);
    return true;
}

// Hands the filled block on: to the workers, or made here.
void HandOn(Encoder* e) {
    Slot& slot = e->slots[e->filled % e->slots.size()];
    if (e->pool.empty()) {
        MakeSlot(e, &e->alone, &slot);
        slot.done = true;
        ++e->filled;
        return;
    }
    std::lock_guard<std::mutex> lock(e->mutex);
    ++e->filled;
    e->changed.notify_all();
}

bool TakeRows(Encoder* e, int32_t rows, const uint8_t* bgr, const uint8_t* alpha,
              std::string* error) {
    const size_t width = static_cast<size_t>(e->width);
    for (int32_t i = 0; i < rows; ++i) {
        if (e->filling_rows == 0) {
            // A slot for the next block: the oldest is written first when
            // every one is taken.
            while (e->filled - e->written >= e->slots.size()) {
                if (!WriteNextBlock(e, true, error)) return false;
            }
            Slot& slot = e->slots[e->filled % e->slots.size()];
            const size_t end = std::min(static_cast<size_t>(e->height),
                                        (e->filled + 1) * e->rows_per_block);
            slot.index = e->filled;
            slot.row_count = static_cast<int32_t>(end - e->filled * e->rows_per_block);
            slot.rows.resize(e->row_bytes * (1 + static_cast<size_t>(slot.row_count)));
            std::memcpy(slot.rows.data(), e->above.data(), e->row_bytes);
        }
        Slot& slot = e->slots[e->filled % e->slots.size()];
        uint8_t* out = slot.rows.data() + e->row_bytes * (1 + static_cast<size_t>(e->filling_rows));
        const uint8_t* pixels = bgr + static_cast<size_t>(i) * width * 3;
        if (e->alpha) {
            JoinRgba(pixels, alpha + static_cast<size_t>(i) * width, out, width);
        } else {
            SwapRedBlue(pixels, out, width);
        }
        ++e->rows_in;
        if (++e->filling_rows == slot.row_count) {
            std::memcpy(e->above.data(), out, e->row_bytes);
            e->filling_rows = 0;
            HandOn(e);
            // Whatever is made by now goes out, so that the sink gets the
            // file as it comes.
            while (e->written < e->filled) {
                if (!WriteNextBlock(e, false, error)) {
                    if (e->failed) return false;
                    break;
                }
            }
        }
    }
    return true;
}

void StopWorkers(Encoder* e) {
    {
        std::lock_guard<std::mutex> lock(e->mutex);
        e->stop = true;
        e->changed.notify_all();
    }
    for (std::thread& t : e->pool) t.join();
    e->pool.clear();
}

void DeleteEncoder(Encoder* e) {
    StopWorkers(e);
    EndWorker(&e->alone);
    delete e;
}

int32_t ThreadCount(int32_t asked, size_t blocks) {
    size_t threads = asked > 0 ? static_cast<size_t>(asked) : std::thread::hardware_concurrency();
    threads = std::max<size_t>(1, std::min(threads, blocks));
    return static_cast<int32_t>(threads);
}

// What one thread holds: two blocks of rows waiting or being made (their
// slots) with their compressed bytes, the filtered block and a second
// compression of it, and two deflate streams (256 KiB each at memory level
// 8, and their records).
uint64_t BytesPerThread(uint64_t block_bytes) {
    const uint64_t compressed = block_bytes + block_bytes / 1000 + (64 << 10);
    return 2 * (block_bytes + compressed) + block_bytes + compressed + 2 * (300 << 10);
}

// What the encoder holds besides its threads: the row above a block, the
// metadata chunks made from the blocks (a profile compressed, the XMP
// behind its keyword), its records.
uint64_t FixedEncoderBytes(size_t row_bytes, const ImageMetadata& metadata) {
    return row_bytes + 2 * MetadataBlockBytes(metadata) + (64 << 10);
}

// Writes the file's start (signature, IHDR, the metadata chunks) and makes
// the encoder of its rows; null with the reason in *error (empty when the
// sink refused the bytes).
Encoder* StartEncoder(int32_t width, int32_t height, bool alpha, const ImageMetadata& metadata,
                      const EncodeOptions& options, ByteSink* sink, std::string* error) {
    if (width <= 0 || height <= 0) {
        *error = "cannot encode PNG (the picture has no pixels)";
        return nullptr;
    }
    std::unique_ptr<Encoder> e(new Encoder);
    e->sink = sink;
    e->options = options;
    e->width = width;
    e->height = height;
    e->alpha = alpha;
    e->level = std::clamp<int32_t>(options.png_compression, 0, 9);
    e->bpp = alpha ? 4 : 3;
    e->row_bytes = static_cast<size_t>(width) * static_cast<size_t>(e->bpp);
    e->rows_per_block = PngRowsPerBlock(e->row_bytes + 1);
    e->block_count = (static_cast<size_t>(height) + e->rows_per_block - 1) / e->rows_per_block;
    e->adler = adler32(0L, nullptr, 0);
    int32_t threads = ThreadCount(options.threads, e->block_count);
    // Only as many threads as the limit leaves room for.
    const uint64_t per_thread = BytesPerThread(uint64_t{e->rows_per_block} * (e->row_bytes + 1));
    const uint64_t fixed = FixedEncoderBytes(e->row_bytes, metadata);
    if (!CheckEncodeMemory("PNG", fixed + per_thread, options, error)) return nullptr;
    const uint64_t fit = (options.max_bytes - fixed) / per_thread;
    threads = static_cast<int32_t>(std::min<uint64_t>(static_cast<uint64_t>(threads), fit));
    // Two blocks a worker: one it makes while the next waits for it.
    e->slots.resize(threads > 1 ? 2 * static_cast<size_t>(threads) : 1);
    e->above.assign(e->row_bytes, 0);

    uint8_t ihdr[13];
    PutBe32(static_cast<uint32_t>(width), ihdr);
    PutBe32(static_cast<uint32_t>(height), ihdr + 4);
    ihdr[8] = 8;                  // bits per sample
    ihdr[9] = alpha ? 6 : 2;      // RGBA or RGB
    ihdr[10] = ihdr[11] = ihdr[12] = 0;  // deflate, adaptive filters, no interlace
    if (!sink->write(sink, kSignature, sizeof kSignature) || !WriteChunk(sink, "IHDR", ihdr, 13) ||
        !WritePngMetadata(metadata, sink)) {
        error->clear();
        return nullptr;
    }
    if (threads > 1) {
        try {
            for (int32_t i = 0; i < threads; ++i) e->pool.emplace_back(Work, e.get());
        } catch (const std::system_error&) {
            // Fewer threads than asked: those started do the work.
        }
    }
    return e.release();
}

bool WriteEncoderRows(Encoder* e, int32_t rows, const uint8_t* bgr, const uint8_t* alpha,
                      std::string* error) {
    if (e->failed) {
        *error = "cannot encode PNG (the encoder failed before)";
        return false;
    }
    if (rows < 0 || rows > e->height - e->rows_in) {
        e->failed = true;
        *error = "cannot encode PNG (more rows than the picture has)";
        return false;
    }
    try {
        return TakeRows(e, rows, bgr, alpha, error);
    } catch (const std::bad_alloc&) {
        e->failed = true;
        *error = "cannot encode PNG (out of memory)";
        return false;
    }
}

bool FinishEncoder(Encoder* e, std::string* error) {
    if (e->failed) {
        *error = "cannot encode PNG (the encoder failed before)";
        return false;
    }
    if (e->rows_in != e->height) {
        e->failed = true;
        *error = "cannot encode PNG (" + std::to_string(e->height - e->rows_in) +
                 " rows never came)";
        return false;
    }
    while (e->written < e->block_count) {
        if (!WriteNextBlock(e, true, error)) return false;
    }
    StopWorkers(e);
    if (!WriteChunk(e->sink, "IEND", nullptr, 0)) {
        e->failed = true;
        error->clear();
        return false;
    }
    return true;
}

bool WritePngRows(RowEncoder* self, int32_t rows, const uint8_t* bgr, const uint8_t* alpha,
                  std::string* error) {
    return WriteEncoderRows(static_cast<Encoder*>(self->state), rows, bgr, alpha, error);
}

bool FinishPngRows(RowEncoder* self, std::string* error) {
    return FinishEncoder(static_cast<Encoder*>(self->state), error);
}

void ClosePngRows(RowEncoder* self) { DeleteEncoder(static_cast<Encoder*>(self->state)); }

}  // namespace

bool WritePngChunk(ByteSink* sink, const char type[4], const uint8_t* data, size_t size) {
    return WriteChunk(sink, type, data, size);
}

uint32_t PngRowsPerBlock(size_t row_bytes) {
    return static_cast<uint32_t>(std::max<size_t>(1, (kBlockBytes + row_bytes - 1) / row_bytes));
}

bool WritePngFile(const Image& image, const EncodeOptions& options, ByteSink* sink,
                  std::string* error) {
    Encoder* e = nullptr;
    try {
        e = StartEncoder(image.width, image.height, !image.alpha.empty(), image.metadata, options,
                         sink, error);
    } catch (const std::bad_alloc&) {
        *error = "cannot encode PNG (out of memory)";
        return false;
    }
    if (e == nullptr) return false;
    const bool ok = WriteEncoderRows(e, image.height, image.bgr.data(),
                                     image.alpha.empty() ? nullptr : image.alpha.data(), error) &&
                    FinishEncoder(e, error);
    DeleteEncoder(e);
    return ok;
}

RowStream OpenPngEncoder(const ImageHeader& header, const EncodeOptions& options, ByteSink* sink,
                         RowEncoder* encoder, std::string* error) {
    Encoder* e = nullptr;
    try {
        e = StartEncoder(header.width, header.height, header.alpha, header.metadata, options, sink,
                         error);
    } catch (const std::bad_alloc&) {
        *error = "cannot encode PNG (out of memory)";
        return RowStream::kFailed;
    }
    if (e == nullptr) return RowStream::kFailed;
    encoder->state = e;
    encoder->write_rows = WritePngRows;
    encoder->finish = FinishPngRows;
    encoder->close = ClosePngRows;
    return RowStream::kRows;
}

bool WritePngMetadata(const ImageMetadata& m, ByteSink* sink) {
    auto chunk = [sink](const char* type, const std::vector<uint8_t>& data) {
        return data.empty() || WritePngChunk(sink, type, data.data(), data.size());
    };
    // The profile as iCCP: its name, the compression method, the profile
    // deflated. A profile with sRGB beside it would contradict it.
    std::vector<uint8_t> iccp;
    if (!m.icc.empty()) {
        static const char kName[] = "ICC profile";
        iccp.assign(kName, kName + sizeof kName);  // with its NUL
        iccp.push_back(0);
        uLongf size = compressBound(static_cast<uLong>(m.icc.size()));
        iccp.resize(iccp.size() + size);
        if (compress2(&iccp[sizeof kName + 1], &size, m.icc.data(), static_cast<uLong>(m.icc.size()),
                      9) != Z_OK) {
            return false;
        }
        iccp.resize(sizeof kName + 1 + size);
    }
    std::vector<uint8_t> phys;
    const double x = PixelsPerMetre(m.resolution_unit, m.x_resolution);
    const double y = PixelsPerMetre(m.resolution_unit, m.y_resolution);
    const bool aspect = m.resolution_unit == ImageMetadata::Unit::kAspect;
    const double px = aspect ? m.x_resolution : x + 0.5;
    const double py = aspect ? m.y_resolution : y + 0.5;
    if (px >= 1 && py >= 1 && px < 2147483648.0 && py < 2147483648.0) {
        phys.resize(9);
        for (int i = 0; i < 4; ++i) {
            phys[static_cast<size_t>(i)] = static_cast<uint8_t>(static_cast<uint32_t>(px) >> (24 - 8 * i));
            phys[static_cast<size_t>(4 + i)] = static_cast<uint8_t>(static_cast<uint32_t>(py) >> (24 - 8 * i));
        }
        phys[8] = aspect ? 0 : 1;  // unit: the metre
    }
    // XMP as an uncompressed iTXt: keyword, no compression, no language,
    // no translated keyword, the packet.
    std::vector<uint8_t> xmp;
    if (!m.xmp.empty()) {
        xmp.assign(kPngXmpKeyword, kPngXmpKeyword + sizeof kPngXmpKeyword);
        xmp.insert(xmp.end(), {0, 0, 0, 0});
        xmp.insert(xmp.end(), m.xmp.begin(), m.xmp.end());
    }
    bool ok = chunk("gAMA", m.png_gama) && chunk("cHRM", m.png_chrm) && chunk("iCCP", iccp) &&
              (!m.icc.empty() || chunk("sRGB", m.png_srgb)) && chunk("pHYs", phys) &&
              chunk("eXIf", m.exif) && chunk("iTXt", xmp);
    for (const std::vector<uint8_t>& text : m.png_text) {
        ok = ok && (text.size() < 4 || WritePngChunk(sink, reinterpret_cast<const char*>(text.data()),
                                                     text.data() + 4, text.size() - 4));
    }
    // A JPEG's comments as tEXt Comment chunks, which hold no NUL.
    for (const std::vector<uint8_t>& comment : m.jpeg_comments) {
        if (std::find(comment.begin(), comment.end(), uint8_t{0}) != comment.end()) continue;
        std::vector<uint8_t> text = {'C', 'o', 'm', 'm', 'e', 'n', 't', 0};
        text.insert(text.end(), comment.begin(), comment.end());
        ok = ok && WritePngChunk(sink, "tEXt", text.data(), text.size());
    }
    return ok;
}
