// PNG files written block by block on every core. Each block of rows is
// filtered and deflated on its own (a raw deflate stream without a window
// shared with the block before it), so the blocks can be made in any order
// on any thread; the file writer takes them in order and puts each in an
// IDAT chunk, the zlib header before the first and the Adler-32, joined from
// the blocks', after the last.
//
// Run-length coding finds what filtered rows of a noisy picture hold (runs
// and a skewed spread of byte values) at a fraction of the time zlib's
// string matching takes, and for such rows its output is as small. Blocks
// where string matching may find more (flat areas that run-length coding
// shrinks to under a quarter, or a start that string matching compresses
// better) are also compressed at the chosen level and the smaller kept.
#include "png_deflate.h"

#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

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

void PutBigEndian32(uint32_t value, uint8_t* out) {
    out[0] = static_cast<uint8_t>(value >> 24);
    out[1] = static_cast<uint8_t>(value >> 16);
    out[2] = static_cast<uint8_t>(value >> 8);
    out[3] = static_cast<uint8_t>(value);
}

// One chunk: length, type, the data given in up to three pieces, CRC.
bool WriteChunk(ByteSink* sink, const char type[4], const uint8_t* a, size_t a_size,
                const uint8_t* b = nullptr, size_t b_size = 0, const uint8_t* c = nullptr,
                size_t c_size = 0) {
    uint8_t head[8];
    PutBigEndian32(static_cast<uint32_t>(a_size + b_size + c_size), head);
    std::memcpy(head + 4, type, 4);
    uLong crc = crc32(0L, head + 4, 4);
    if (a_size > 0) crc = crc32_z(crc, a, a_size);
    if (b_size > 0) crc = crc32_z(crc, b, b_size);
    if (c_size > 0) crc = crc32_z(crc, c, c_size);
    uint8_t tail[4];
    PutBigEndian32(static_cast<uint32_t>(crc), tail);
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
    bool done = false;
    bool failed = false;
};

struct Encoder {
    const Image* image;
    const EncodeOptions* options;  // for the rows' progress
    int32_t level;
    size_t row_bytes;  // pixels only
    int32_t bpp;
    uint32_t rows_per_block;
    size_t block_count;
    size_t window;  // blocks made ahead of the writer, at most

    std::mutex mutex;
    std::condition_variable changed;
    size_t next = 0;     // the next block to make
    size_t written = 0;  // blocks the writer has taken
    bool stop = false;
    std::vector<Block> blocks;
};

// Row y of the picture as PNG stores it: R G B, or R G B A.
void StoredRow(const Image& image, int32_t y, uint8_t* out) {
    const size_t width = static_cast<size_t>(image.width);
    const uint8_t* bgr = image.bgr.data() + static_cast<size_t>(y) * width * 3;
    if (image.alpha.empty()) {
        for (size_t x = 0; x < width; ++x) {
            out[3 * x] = bgr[3 * x + 2];
            out[3 * x + 1] = bgr[3 * x + 1];
            out[3 * x + 2] = bgr[3 * x];
        }
        return;
    }
    const uint8_t* alpha = image.alpha.data() + static_cast<size_t>(y) * width;
    for (size_t x = 0; x < width; ++x) {
        out[4 * x] = bgr[3 * x + 2];
        out[4 * x + 1] = bgr[3 * x + 1];
        out[4 * x + 2] = bgr[3 * x];
        out[4 * x + 3] = alpha[x];
    }
}

// What one thread keeps between blocks.
struct Worker {
    std::vector<uint8_t> rows[2];  // the row above and the row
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
bool MatchingMayPay(Encoder* e, Worker* w, size_t size, size_t runs) {
    if (runs < size / 4) return true;
    const size_t sample = std::min(size, kSampleBytes);
    if (!DeflateInto(&w->matched, &w->matched_ready, e->level, Z_FILTERED, w->filtered.data(),
                     sample, true, &w->other)) {
        return true;  // out of memory: the full try reports it
    }
    return static_cast<double>(w->other.size()) / static_cast<double>(sample) <
           0.95 * static_cast<double>(runs) / static_cast<double>(size);
}

bool MakeBlock(Encoder* e, Worker* w, size_t index, Block* block) {
    const Image& image = *e->image;
    const int32_t first = static_cast<int32_t>(index * e->rows_per_block);
    const int32_t end = static_cast<int32_t>(
        std::min<size_t>(static_cast<size_t>(image.height), (index + 1) * e->rows_per_block));
    const size_t stride = e->row_bytes + 1;
    w->rows[0].resize(e->row_bytes);
    w->rows[1].resize(e->row_bytes);
    w->filtered.resize(stride * static_cast<size_t>(end - first));
    uint8_t* above = w->rows[0].data();
    uint8_t* row = w->rows[1].data();
    if (first == 0) {
        std::memset(above, 0, e->row_bytes);
    } else {
        StoredRow(image, first - 1, above);
    }
    for (int32_t y = first; y < end; ++y) {
        uint8_t* out = w->filtered.data() + stride * static_cast<size_t>(y - first);
        StoredRow(image, y, row);
        if (e->level == 0) {
            // Stored blocks gain nothing from filtering.
            out[0] = kPngFilterNone;
            std::memcpy(out + 1, row, e->row_bytes);
        } else {
            FilterPngRow(row, above, e->row_bytes, e->bpp, out);
        }
        std::swap(above, row);
    }
    const size_t size = w->filtered.size();
    block->filtered_size = size;
    block->adler =
        static_cast<uint32_t>(adler32_z(adler32(0L, nullptr, 0), w->filtered.data(), size));
    const bool last = index + 1 == e->block_count;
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

void Work(Encoder* e) {
    Worker w;
    std::unique_lock<std::mutex> lock(e->mutex);
    for (;;) {
        e->changed.wait(lock, [e] {
            return e->stop || e->next >= e->block_count || e->next < e->written + e->window;
        });
        if (e->stop || e->next >= e->block_count) break;
        const size_t index = e->next++;
        lock.unlock();
        Block made;
        bool ok = false;
        try {
            ok = MakeBlock(e, &w, index, &made);
        } catch (const std::bad_alloc&) {
            ok = false;
        }
        lock.lock();
        made.done = true;
        made.failed = !ok;
        e->blocks[index] = std::move(made);
        e->changed.notify_all();
    }
    lock.unlock();
    EndWorker(&w);
}

// Takes the blocks in order as the workers finish them, or makes each itself
// with `alone` when there are no workers, and writes each as IDAT. False,
// with *sink_failed when the sink refused the bytes.
bool WriteBlocks(Encoder* e, Worker* alone, ByteSink* sink, bool* sink_failed) {
    uint8_t header[2];
    ZlibHeader(e->level, header);
    uLong adler = adler32(0L, nullptr, 0);
    for (size_t index = 0; index < e->block_count; ++index) {
        Block block;
        if (alone != nullptr) {
            try {
                block.failed = !MakeBlock(e, alone, index, &block);
            } catch (const std::bad_alloc&) {
                block.failed = true;
            }
        } else {
            std::unique_lock<std::mutex> lock(e->mutex);
            e->changed.wait(lock, [e, index] { return e->blocks[index].done; });
            block = std::move(e->blocks[index]);
            e->blocks[index] = Block();
            e->written = index + 1;
            e->changed.notify_all();
        }
        if (block.failed) return false;
        adler = adler32_combine(adler, block.adler, static_cast<z_off_t>(block.filtered_size));
        const size_t rows_done =
            std::min(static_cast<size_t>(e->image->height), (index + 1) * e->rows_per_block);
        ReportRowsWritten(*e->options, static_cast<int32_t>(rows_done), e->image->height);
        const bool first = index == 0;
        const bool last = index + 1 == e->block_count;
        uint8_t trailer[4];
        PutBigEndian32(static_cast<uint32_t>(adler), trailer);
        const uint8_t* data = block.deflated.data();
        size_t left = block.deflated.size();
        bool first_piece = true;
        do {
            const size_t piece = std::min(left, kMaxChunkData);
            left -= piece;
            const bool with_header = first && first_piece;
            const bool with_trailer = last && left == 0;
            if (!WriteChunk(sink, "IDAT", header, with_header ? 2 : 0, data, piece, trailer,
                            with_trailer ? 4 : 0)) {
                *sink_failed = true;
                return false;
            }
            data += piece;
            first_piece = false;
        } while (left > 0);
    }
    return true;
}

int32_t ThreadCount(int32_t asked, size_t blocks) {
    size_t threads = asked > 0 ? static_cast<size_t>(asked) : std::thread::hardware_concurrency();
    threads = std::max<size_t>(1, std::min(threads, blocks));
    return static_cast<int32_t>(threads);
}

}  // namespace

bool WritePngChunk(ByteSink* sink, const char type[4], const uint8_t* data, size_t size) {
    return WriteChunk(sink, type, data, size);
}

uint32_t PngRowsPerBlock(size_t row_bytes) {
    return static_cast<uint32_t>(std::max<size_t>(1, (kBlockBytes + row_bytes - 1) / row_bytes));
}

bool WritePngFile(const Image& image, const EncodeOptions& options, ByteSink* sink,
                  std::string* error) {
    if (image.width <= 0 || image.height <= 0) {
        *error = "cannot encode PNG (the picture has no pixels)";
        return false;
    }
    const bool alpha = !image.alpha.empty();
    Encoder e;
    e.image = &image;
    e.options = &options;
    e.level = std::clamp<int32_t>(options.png_compression, 0, 9);
    e.bpp = alpha ? 4 : 3;
    e.row_bytes = static_cast<size_t>(image.width) * static_cast<size_t>(e.bpp);
    e.rows_per_block = PngRowsPerBlock(e.row_bytes + 1);
    e.block_count = (static_cast<size_t>(image.height) + e.rows_per_block - 1) / e.rows_per_block;
    const int32_t threads = ThreadCount(options.threads, e.block_count);
    e.window = 2 * static_cast<size_t>(threads);
    e.blocks.resize(e.block_count);

    uint8_t ihdr[13];
    PutBigEndian32(static_cast<uint32_t>(image.width), ihdr);
    PutBigEndian32(static_cast<uint32_t>(image.height), ihdr + 4);
    ihdr[8] = 8;                  // bits per sample
    ihdr[9] = alpha ? 6 : 2;      // RGBA or RGB
    ihdr[10] = ihdr[11] = ihdr[12] = 0;  // deflate, adaptive filters, no interlace
    if (!sink->write(sink, kSignature, sizeof kSignature) || !WriteChunk(sink, "IHDR", ihdr, 13) ||
        !WritePngMetadata(image.metadata, sink)) {
        error->clear();
        return false;
    }

    bool sink_failed = false;
    std::vector<std::thread> pool;
    if (threads > 1) {
        try {
            for (int32_t i = 0; i < threads; ++i) pool.emplace_back(Work, &e);
        } catch (const std::system_error&) {
            // Fewer threads than asked: those started do the work.
        }
    }
    Worker alone;
    const bool ok = WriteBlocks(&e, pool.empty() ? &alone : nullptr, sink, &sink_failed);
    {
        std::lock_guard<std::mutex> lock(e.mutex);
        e.stop = true;
        e.changed.notify_all();
    }
    for (std::thread& t : pool) t.join();
    EndWorker(&alone);
    if (!ok) {
        *error = sink_failed ? "" : "cannot encode PNG (out of memory)";
        return false;
    }
    if (!WriteChunk(sink, "IEND", nullptr, 0)) {
        error->clear();
        return false;
    }
    return true;
}
