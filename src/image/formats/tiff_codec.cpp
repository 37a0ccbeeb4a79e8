// SPDX-License-Identifier: MIT
// TIFF through libtiff: the first page of any layout libtiff's RGBA reader
// takes (8 and 16-bit RGB, RGBA, gray, palette, in strips or tiles, with
// any compression libtiff was built with), turned upright as its Orientation
// says. Unassociated alpha is kept as it is stored; associated alpha is
// divided out. Read a band of rows at a time (a strip, or a row of tiles),
// from the file's last band back when it is stored bottom-up, a few bands
// at once on several threads, each with a libtiff handle of its own over
// the same bytes. Written as 8-bit RGB or RGBA, Deflate-compressed, with
// the ICC profile, XMP and the resolution: the strips are compressed on
// several threads and handed to libtiff as raw strips in order, onto a sink
// that writes at an offset.
#include <libdeflate.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "codec.h"
#include "image.h"
#include "piece_pool.h"
#include "pixel_rows.h"

namespace {

// libtiff's directory, its codec states and tables: a little.
constexpr uint64_t kFixedDecodeBytes = 1 << 20;

// The file libtiff reads from memory, or writes through a sink at the
// offsets it seeks to (it goes back to finish the header).
struct TiffFile {
    const uint8_t* data = nullptr;  // reading
    ByteSink* sink = nullptr;       // writing: a sink with write_at
    uint64_t size = 0;              // reading: of data; writing: the end of what is written
    uint64_t pos = 0;
    char message[256] = "";  // libtiff's first error
    bool failed = false;
    bool refused = false;    // the sink did not take bytes
    bool discard = false;    // closing after a failure: nothing more reaches the sink
    // Writing pages into memory: what is written so far, which libtiff reads
    // back to link each page's directory to the one before.
    const std::vector<uint8_t>* written = nullptr;
};

tmsize_t ReadProc(thandle_t handle, void* buffer, tmsize_t n) {
    auto* f = static_cast<TiffFile*>(handle);
    const uint8_t* data = f->written != nullptr ? f->written->data() : f->data;
    const uint64_t size = f->written != nullptr ? f->written->size() : f->size;
    if (data == nullptr || n < 0) return -1;
    const uint64_t left = f->pos < size ? size - f->pos : 0;
    const uint64_t count = std::min<uint64_t>(left, static_cast<uint64_t>(n));
    std::memcpy(buffer, data + f->pos, static_cast<size_t>(count));
    f->pos += count;
    return static_cast<tmsize_t>(count);
}

tmsize_t WriteProc(thandle_t handle, void* buffer, tmsize_t n) {
    auto* f = static_cast<TiffFile*>(handle);
    if (f->sink == nullptr || f->discard || n < 0) return -1;
    if (n == 0) return 0;
    if (!f->sink->write_at(f->sink, f->pos, static_cast<const uint8_t*>(buffer),
                           static_cast<size_t>(n))) {
        f->refused = true;
        return -1;
    }
    f->pos += static_cast<uint64_t>(n);
    f->size = std::max(f->size, f->pos);
    return n;
}

toff_t SeekProc(thandle_t handle, toff_t offset, int whence) {
    auto* f = static_cast<TiffFile*>(handle);
    uint64_t base = whence == SEEK_CUR ? f->pos : whence == SEEK_END ? f->size : 0;
    f->pos = base + offset;
    return f->pos;
}

int CloseProc(thandle_t) { return 0; }

toff_t SizeProc(thandle_t handle) { return static_cast<TiffFile*>(handle)->size; }

// Reading maps the buffer: libtiff takes strips from it without a copy.
int MapProc(thandle_t handle, void** base, toff_t* size) {
    auto* f = static_cast<TiffFile*>(handle);
    if (f->data == nullptr) return 0;
    *base = const_cast<uint8_t*>(f->data);
    *size = f->size;
    return 1;
}

void UnmapProc(thandle_t, void*, toff_t) {}

int OnError(TIFF*, void* user, const char*, const char* format, va_list args) {
    auto* f = static_cast<TiffFile*>(user);
    if (!f->failed) {
        std::vsnprintf(f->message, sizeof f->message, format, args);
        f->failed = true;
        // Some of libtiff's messages run over lines: the tool's are one.
        size_t to = 0;
        for (size_t i = 0; f->message[i] != '\0'; ++i) {
            const char c = f->message[i] == '\n' || f->message[i] == '\r' || f->message[i] == '\t'
                               ? ' ' : f->message[i];
            if (c == ' ' && (to == 0 || f->message[to - 1] == ' ')) continue;
            f->message[to++] = c;
        }
        if (to > 0 && f->message[to - 1] == ' ') --to;
        f->message[to] = '\0';
    }
    return 1;
}

int OnWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

TIFF* Open(TiffFile* f, const char* mode, uint64_t max_alloc) {
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (options == nullptr) return nullptr;
    TIFFOpenOptionsSetErrorHandlerExtR(options, OnError, f);
    TIFFOpenOptionsSetWarningHandlerExtR(options, OnWarning, f);
    if (max_alloc > 0) {
        TIFFOpenOptionsSetMaxSingleMemAlloc(
            options, static_cast<tmsize_t>(std::min<uint64_t>(max_alloc, INT64_MAX)));
    }
    TIFF* tif = TIFFClientOpenExt("TIFF", mode, f, ReadProc, WriteProc, SeekProc, CloseProc,
                                  SizeProc, MapProc, UnmapProc, options);
    TIFFOpenOptionsFree(options);
    return tif;
}

// What the file says besides the pixels.
void ReadMetadata(TIFF* tif, ImageMetadata* m) {
    uint32_t count = 0;
    void* data = nullptr;
    if (TIFFGetField(tif, TIFFTAG_ICCPROFILE, &count, &data) == 1 && count > 0) {
        m->icc.assign(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + count);
        if (!IsIccProfile(m->icc)) {
            m->icc.clear();
            m->warnings.push_back("damaged ICC profile dropped");
        }
    }
    if (TIFFGetField(tif, TIFFTAG_XMLPACKET, &count, &data) == 1 && count > 0) {
        m->xmp.assign(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + count);
    }
    if (TIFFGetField(tif, TIFFTAG_PHOTOSHOP, &count, &data) == 1 && count > 0) {
        m->photoshop.assign(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + count);
    }
    float x = 0;
    float y = 0;
    uint16_t unit = RESUNIT_INCH;
    if (TIFFGetField(tif, TIFFTAG_XRESOLUTION, &x) == 1 &&
        TIFFGetField(tif, TIFFTAG_YRESOLUTION, &y) == 1 && x > 0 && y > 0) {
        TIFFGetFieldDefaulted(tif, TIFFTAG_RESOLUTIONUNIT, &unit);
        m->resolution_unit = unit == RESUNIT_CENTIMETER ? ImageMetadata::Unit::kCentimetre
                             : unit == RESUNIT_NONE     ? ImageMetadata::Unit::kAspect
                                                        : ImageMetadata::Unit::kInch;
        m->x_resolution = x;
        m->y_resolution = y;
    }
}

uint32_t Round16To8(uint32_t v) { return (v * 255 + 32767) / 65535; }

// 16-bit gray, with or without alpha, into the raster: w x h pixels from
// `pp`, skipping `fromskew` pixels of the source and `toskew` of the
// raster after each row, as libtiff's own routines do.
// A MINISWHITE sample is stored as white minus the gray: turned over first,
// then rounded the same way.
template <bool kWhiteIsZero>
void PutGray16(TIFFRGBAImage* img, uint32_t* cp, uint32_t, uint32_t, uint32_t w, uint32_t h,
               int32_t fromskew, int32_t toskew, unsigned char* pp) {
    const int32_t samples = img->samplesperpixel;
    const auto* wp = reinterpret_cast<const uint16_t*>(pp);
    for (; h > 0; --h) {
        for (uint32_t x = w; x > 0; --x) {
            const uint32_t g = Round16To8(kWhiteIsZero ? 65535u - wp[0] : wp[0]);
            const uint32_t a = samples == 2 ? Round16To8(wp[1]) : 255;
            *cp++ = g | g << 8 | g << 16 | a << 24;
            wp += samples;
        }
        cp += toskew;
        wp += fromskew * samples;
    }
}

std::string Corrupt(const TiffFile& f) {
    return std::string("corrupt TIFF file (") + (f.failed ? f.message : "no readable first page") + ")";
}

// --- Reading ---------------------------------------------------------------------

// A file whose first directory lies past its end was cut short, as libtiff
// cannot say.
std::string OpenFailure(const TiffFile& f) {
    if (f.size >= 8 && (f.data[0] == 'I' || f.data[0] == 'M')) {
        const bool little = f.data[0] == 'I';
        const bool big = (little ? f.data[2] : f.data[3]) == 43;
        const size_t width = big ? 8 : 4;
        const size_t at = big ? 8 : 4;
        if (f.size >= at + width) {
            uint64_t offset = 0;
            for (size_t i = 0; i < width; ++i) {
                const uint8_t b = f.data[at + (little ? width - 1 - i : i)];
                offset = offset << 8 | b;
            }
            if (offset >= f.size) return "truncated TIFF file (its first directory lies past the end of the file)";
        } else {
            return "truncated TIFF file";
        }
    }
    return Corrupt(f);
}

// Strips or tiles that share their bytes let a small file ask for any
// number of pixels at no cost of its own (20,000 strips on the same 20
// bytes): no writer lays a file out that way, so it is refused. Missing
// pieces (no bytes) share nothing.
bool StripsShareBytes(TIFF* tif, std::string* why) {
    const uint32_t count = TIFFIsTiled(tif) ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    struct Piece {
        uint64_t offset;
        uint64_t size;
        uint32_t index;
    };
    std::vector<Piece> pieces;
    pieces.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t size = TIFFGetStrileByteCount(tif, i);
        if (size > 0) pieces.push_back({TIFFGetStrileOffset(tif, i), size, i});
    }
    std::sort(pieces.begin(), pieces.end(),
              [](const Piece& a, const Piece& b) {
                  return a.offset != b.offset ? a.offset < b.offset : a.index < b.index;
              });
    for (size_t i = 1; i < pieces.size(); ++i) {
        const Piece& before = pieces[i - 1];
        if (pieces[i].offset - before.offset < before.size) {
            const uint32_t a = std::min(before.index, pieces[i].index);
            const uint32_t b = std::max(before.index, pieces[i].index);
            *why = std::string(TIFFIsTiled(tif) ? "tiles " : "strips ") + std::to_string(a) +
                   " and " + std::to_string(b) + " share their bytes";
            return true;
        }
    }
    return false;
}

// Pixels a piece of the picture (a few bands) is made of at least when it
// is decoded on a worker: enough that handing it over costs nothing beside
// decoding it, few enough that a few pieces a worker stay small.
constexpr uint64_t kPiecePixels = 128 << 10;

// What the pieces in flight may hold together: the workers are as many as
// fit, at least one.
constexpr uint64_t kPieceBudgetBytes = 16 << 20;

// One libtiff handle over the file: the caller's, and one more for each
// worker, so that bands are decoded side by side, each handle with its own
// codec state.
struct TiffHandle {
    TiffFile file;
    TIFF* tif = nullptr;
    TIFFRGBAImage rgba{};
    bool begun = false;

    ~TiffHandle() {
        if (begun) TIFFRGBAImageEnd(&rgba);
        if (tif != nullptr) TIFFClose(tif);
    }
};

// A few bands, decoded: their stored rows in stored order from
// `first_stored_row` on, as the file's samples (samples_direct) or as
// libtiff's RGBA raster, 4 bytes a pixel. Bands are decoded in the order
// their rows are handed out; when one fails, `failed_band` is it.
struct RowPiece {
    PixelBytes rows;
    uint32_t first_stored_row = 0;
    uint32_t failed_band = UINT32_MAX;
    std::string error;
};

// An open decoder: the picture's bands (strips, or rows of tiles) are
// grouped into pieces, decoded on the workers (or on the caller's thread
// when it has none) and handed out in order, the caller turning each row
// into B G R as it goes.
struct TiffReader {
    const uint8_t* data = nullptr;
    size_t size = 0;
    uint64_t max_alloc = 0;
    tdir_t directory = 0;  // the page's, in the file
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t band_rows = 0;  // rows per strip, or the tiles' length
    uint32_t bands = 0;
    uint32_t bands_per_piece = 1;
    uint32_t planes = 1;     // strips or tiles of each band
    uint32_t tile_width = 0;
    bool tiled = false;
    bool bottom_up = false;  // the first stored row is the picture's last
    uint16_t turned = 1;     // 5..8: rows and columns exchanged, rows as stored
    bool alpha = false;
    bool associated = false;
    // 8-bit RGB, RGBA with its alpha unassociated, or gray, contiguous, in
    // strips, rows in order: libtiff's decoded strips are the pixels, and
    // its RGBA reader would only pack them.
    bool samples_direct = false;
    uint32_t samples = 1;  // of a pixel
    size_t stored_row_bytes = 0;
    DecodeLimits limits;

    // A worker's handle opened on its first piece; the caller's last.
    std::vector<std::unique_ptr<TiffHandle>> handles;
    TiffHandle* main = nullptr;  // the one the header was read through
    std::vector<RowPiece> slots;
    PiecePool* pool = nullptr;
    bool holding = false;  // a piece is being handed out
    size_t held_slot = 0;
    uint32_t held_index = 0;
    uint32_t next = 0;     // picture rows handed out
    uint32_t released_band = UINT32_MAX;

    ~TiffReader() { EndPiecePool(pool); }
};

// Orientations (of the first four) whose first stored row is the
// picture's bottom row.
bool StoredBottomUp(uint16_t orientation) {
    return orientation == ORIENTATION_BOTRIGHT || orientation == ORIENTATION_BOTLEFT;
}

// Sets up libtiff's RGBA reader on `h` as every handle of the file has it:
// stored alpha handed over as it is, rows turned as the decoder expects,
// 16-bit gray rounded. False with libtiff's reason in `why`.
bool BeginRgba(TiffHandle* h, const TiffReader& r, char why[1024]) {
    TIFF* tif = h->tif;
    uint16_t extra_count = 0;
    uint16_t* extra = nullptr;
    TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &extra_count, &extra);
    // libtiff's reader would multiply unassociated alpha in; told the alpha
    // is associated already, it hands the samples over as stored.
    if (r.alpha && !r.associated && extra_count > 0) {
        std::vector<uint16_t> as_associated(extra, extra + extra_count);
        as_associated[0] = EXTRASAMPLE_ASSOCALPHA;
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, extra_count, as_associated.data());
    }
    if (TIFFRGBAImageBegin(&h->rgba, tif, 1, why) != 1) return false;
    h->begun = true;
    TIFFRGBAImage& rgba = h->rgba;
    // libtiff turns each band over left to right where the orientation
    // says; the rows the decoder puts in order itself. Rows and columns
    // exchanged are beyond libtiff's reader: those files' rows go out as
    // stored, their orientation in the header, for the whole read to turn.
    if (rgba.orientation >= ORIENTATION_LEFTTOP && rgba.orientation <= ORIENTATION_LEFTBOT) {
        // libtiff groups LEFTTOP with TOPLEFT and so on: asked for the
        // orientation of its group, it flips nothing.
        rgba.req_orientation = static_cast<uint16_t>(rgba.orientation - 4);
    } else {
        rgba.req_orientation =
            StoredBottomUp(rgba.orientation) ? ORIENTATION_BOTLEFT : ORIENTATION_TOPLEFT;
    }
    // libtiff takes the high byte of 16-bit gray; other formats' readers,
    // and libtiff's own for colour, round. (A palette's 16-bit colour map
    // is taken by its high byte, as libtiff and most readers take it.)
    if (rgba.isContig && rgba.bitspersample == 16 &&
        (rgba.photometric == PHOTOMETRIC_MINISBLACK ||
         rgba.photometric == PHOTOMETRIC_MINISWHITE) &&
        (rgba.samplesperpixel == 1 || rgba.samplesperpixel == 2) && rgba.put.contig != nullptr) {
        rgba.put.contig = rgba.photometric == PHOTOMETRIC_MINISWHITE ? PutGray16<true>
                                                                     : PutGray16<false>;
    }
    return true;
}

// The handle of thread `worker`, opened the first time it is asked for;
// null with the reason in *error.
TiffHandle* WorkerHandle(TiffReader* r, int32_t worker, std::string* error) {
    std::unique_ptr<TiffHandle>& h = r->handles[static_cast<size_t>(worker)];
    if (h != nullptr) return h.get();
    auto opened = std::make_unique<TiffHandle>();
    opened->file.data = r->data;
    opened->file.size = r->size;
    opened->tif = Open(&opened->file, "r", r->max_alloc);
    char why[1024] = "";
    const bool at_page = opened->tif != nullptr &&
                         (r->directory == 0 || TIFFSetDirectory(opened->tif, r->directory) == 1);
    if (!at_page || (!r->samples_direct && !BeginRgba(opened.get(), *r, why))) {
        *error = opened->file.failed || opened->tif == nullptr
                     ? Corrupt(opened->file)
                     : std::string("corrupt TIFF file (") + why + ")";
        return nullptr;
    }
    h = std::move(opened);
    return h.get();
}

// The stored band handed out `k`-th.
uint32_t StoredBand(const TiffReader& r, uint32_t k) { return r.bottom_up ? r.bands - 1 - k : k; }

// The stored row of picture row `row`.
uint32_t StoredRow(const TiffReader& r, uint32_t row) {
    return r.bottom_up ? r.height - 1 - row : row;
}

// Why a band could not be read: one of its strips or tiles runs past the
// end of the file (cut short, as other formats say), or libtiff's reason.
std::string BandFailure(const TiffReader& r, TIFF* tif, uint32_t start, const TiffFile& file) {
    const uint32_t step = r.tiled ? std::max<uint32_t>(r.tile_width, 1) : r.width;
    for (uint16_t plane = 0; plane < r.planes; ++plane) {
        for (uint32_t x = 0; x < r.width; x += step) {
            const uint32_t piece = r.tiled ? TIFFComputeTile(tif, x, start, 0, plane)
                                           : TIFFComputeStrip(tif, start, plane);
            const uint64_t offset = TIFFGetStrileOffset(tif, piece);
            const uint64_t size = TIFFGetStrileByteCount(tif, piece);
            if (offset > file.size || size > file.size - offset) {
                return std::string("truncated TIFF file (") + (r.tiled ? "tile " : "strip ") +
                       std::to_string(piece) + " runs past the end of the file)";
            }
        }
    }
    return Corrupt(file);
}

// Decodes the bands of piece `index` into its slot.
bool MakeRowPiece(TiffReader* r, int32_t worker, size_t index, RowPiece* piece) {
    const uint32_t first = static_cast<uint32_t>(index) * r->bands_per_piece;
    const uint32_t last = std::min(r->bands, first + r->bands_per_piece);  // past the end
    const uint32_t low_band = std::min(StoredBand(*r, first), StoredBand(*r, last - 1));
    const uint32_t high_band = std::max(StoredBand(*r, first), StoredBand(*r, last - 1));
    piece->first_stored_row = low_band * r->band_rows;
    const uint32_t end_row = std::min(r->height, (high_band + 1) * r->band_rows);
    piece->failed_band = UINT32_MAX;
    piece->error.clear();
    try {
        piece->rows.resize(r->stored_row_bytes * (end_row - piece->first_stored_row));
        TiffHandle* h = WorkerHandle(r, worker, &piece->error);
        if (h == nullptr) {
            piece->failed_band = StoredBand(*r, first);
            return false;
        }
        for (uint32_t k = first; k < last; ++k) {
            const uint32_t band = StoredBand(*r, k);
            const uint32_t start = band * r->band_rows;
            const uint32_t count = std::min(r->band_rows, r->height - start);
            uint8_t* to = piece->rows.data() + r->stored_row_bytes * (start - piece->first_stored_row);
            bool decoded = false;
            if (r->samples_direct) {
                const tmsize_t size = static_cast<tmsize_t>(r->stored_row_bytes * count);
                decoded = TIFFReadEncodedStrip(h->tif, band, to, size) == size;
            } else {
                h->rgba.row_offset = static_cast<int>(start);
                h->rgba.col_offset = 0;
                decoded = TIFFRGBAImageGet(&h->rgba, reinterpret_cast<uint32_t*>(to), r->width,
                                           count) == 1;
            }
            if (!decoded) {
                piece->failed_band = band;
                piece->error = BandFailure(*r, h->tif, start, h->file);
                return false;
            }
        }
    } catch (const std::bad_alloc&) {
        piece->failed_band = StoredBand(*r, first);
        piece->error = "out of memory";
        return false;
    }
    return true;
}

bool MakeRowPieceWork(void* context, int32_t worker, size_t index, size_t slot) {
    auto* r = static_cast<TiffReader*>(context);
    return MakeRowPiece(r, worker, index, &r->slots[slot]);
}

// One stored row into B G R and alpha.
void ConvertRow(const TiffReader& r, const uint8_t* stored, uint8_t* bgr, uint8_t* alpha) {
    const size_t w = r.width;
    if (r.samples_direct) {
        if (r.samples == 3) {
            SwapRedBlue(stored, bgr, w);
        } else if (r.samples == 4) {
            for (size_t x = 0; x < w; ++x) {
                bgr[3 * x] = stored[4 * x + 2];
                bgr[3 * x + 1] = stored[4 * x + 1];
                bgr[3 * x + 2] = stored[4 * x];
                alpha[x] = stored[4 * x + 3];
            }
        } else {
            for (size_t x = 0; x < w; ++x) bgr[3 * x] = bgr[3 * x + 1] = bgr[3 * x + 2] = stored[x];
        }
        return;
    }
    const auto* raster = reinterpret_cast<const uint32_t*>(stored);
    for (size_t x = 0; x < w; ++x) {
        const uint32_t p = raster[x];
        uint8_t* c = bgr + 3 * x;
        c[0] = static_cast<uint8_t>(TIFFGetB(p));
        c[1] = static_cast<uint8_t>(TIFFGetG(p));
        c[2] = static_cast<uint8_t>(TIFFGetR(p));
        if (alpha == nullptr) continue;
        const uint32_t a = TIFFGetA(p);
        alpha[x] = static_cast<uint8_t>(a);
        if (r.associated && a != 0 && a != 255) {
            for (int i = 0; i < 3; ++i) {
                c[i] = static_cast<uint8_t>(std::min<uint32_t>(255, (c[i] * 255u + a / 2) / a));
            }
        }
    }
}

// Lets the file's bytes of stored band `band` go.
void ReleaseBand(TiffReader* r, uint32_t band) {
    const uint32_t start = band * r->band_rows;
    TIFF* tif = r->main->tif;
    const uint32_t step = std::max<uint32_t>(r->tiled ? r->tile_width : r->width, 1);
    for (uint16_t plane = 0; plane < r->planes; ++plane) {
        for (uint32_t x = 0; x < r->width; x += step) {
            const uint32_t piece = r->tiled ? TIFFComputeTile(tif, x, start, 0, plane)
                                            : TIFFComputeStrip(tif, start, plane);
            ReleaseInput(r->limits, TIFFGetStrileOffset(tif, piece),
                         TIFFGetStrileByteCount(tif, piece));
        }
    }
}

// Whether the file's decoded strips are its pixels as they are handed out
// but for the order of the bytes (see TiffReader::samples_direct).
bool SamplesDirect(TIFF* tif, const TiffReader& r, uint16_t orientation) {
    uint16_t bits = 0;
    uint16_t photometric = 0;
    uint16_t samples = 0;
    uint16_t planar = PLANARCONFIG_CONTIG;
    uint16_t extra_count = 0;
    uint16_t* extra = nullptr;
    uint16_t format = SAMPLEFORMAT_UINT;
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &extra_count, &extra);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
    if (TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric) != 1) return false;
    if (r.tiled || bits != 8 || planar != PLANARCONFIG_CONTIG || format != SAMPLEFORMAT_UINT ||
        (orientation != ORIENTATION_TOPLEFT && orientation != ORIENTATION_BOTLEFT)) {
        return false;
    }
    if (photometric == PHOTOMETRIC_RGB) {
        if (samples == 3) return extra_count == 0;
        return samples == 4 && extra_count == 1 && r.alpha && !r.associated;
    }
    return photometric == PHOTOMETRIC_MINISBLACK && samples == 1 && extra_count == 0;
}

bool Begin(TiffReader* r, const DecodeLimits& limits, ImageHeader* header, std::string* error) {
    TiffHandle* main = r->main;
    TIFF* tif = main->tif;
    TiffFile* f = &main->file;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &r->width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &r->height);
    char why[1024] = "";
    if (TIFFRGBAImageOK(tif, why) != 1) {
        if (f->failed) return Fail(error, Corrupt(*f));
        return Fail(error, std::string("unsupported TIFF variant (") + why + ")");
    }
    uint16_t extra_count = 0;
    uint16_t* extra = nullptr;
    TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &extra_count, &extra);
    r->alpha = extra_count > 0 && (extra[0] == EXTRASAMPLE_ASSOCALPHA ||
                                   extra[0] == EXTRASAMPLE_UNASSALPHA);
    r->associated = r->alpha && extra[0] == EXTRASAMPLE_ASSOCALPHA;
    uint16_t planar = PLANARCONFIG_CONTIG;
    uint16_t samples = 1;
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
    r->planes = planar == PLANARCONFIG_SEPARATE ? samples : 1;
    r->tiled = TIFFIsTiled(tif) != 0;
    uint32_t band_rows = 0;
    if (r->tiled) {
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &band_rows);
        TIFFGetField(tif, TIFFTAG_TILEWIDTH, &r->tile_width);
    } else {
        TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &band_rows);
    }
    if (r->width == 0 || r->height == 0) {
        return Fail(error, "image has no pixels (" + std::to_string(r->width) + " x " +
                               std::to_string(r->height) + ")");
    }
    if (band_rows == 0) {
        return Fail(error, std::string("corrupt TIFF file (no rows in a ") +
                               (r->tiled ? "tile" : "strip") + ")");
    }
    std::string shared;
    if (StripsShareBytes(tif, &shared)) return Fail(error, "corrupt TIFF file (" + shared + ")");
    r->band_rows = std::min(band_rows, r->height);
    r->bands = (r->height + r->band_rows - 1) / r->band_rows;
    const uint64_t band_pixels = uint64_t{r->width} * r->band_rows;
    if (!BeginRgba(main, *r, why)) {
        return Fail(error, f->failed ? Corrupt(*f) : std::string("corrupt TIFF file (") + why + ")");
    }
    const uint16_t orientation = main->rgba.orientation;
    if (orientation >= ORIENTATION_LEFTTOP && orientation <= ORIENTATION_LEFTBOT) {
        r->turned = orientation;
    } else {
        r->bottom_up = StoredBottomUp(orientation);
    }
    r->samples_direct = SamplesDirect(tif, *r, orientation);
    r->samples = samples;
    r->stored_row_bytes = uint64_t{r->width} * (r->samples_direct ? samples : 4);
    // Decoded side by side where the limits give threads and the picture
    // has bands enough: the caller waits while the workers decode, so it
    // counts among them. Each piece is a few bands; the pieces in flight
    // are two more than the workers, within a budget of their own.
    const uint64_t band_bytes = r->stored_row_bytes * r->band_rows;
    int32_t workers = 0;
    if (limits.helper_threads > 0 && r->bands > 1) {
        r->bands_per_piece =
            static_cast<uint32_t>(std::max<uint64_t>(1, kPiecePixels / band_pixels));
        const uint64_t piece_bytes = band_bytes * r->bands_per_piece;
        const uint64_t fit = kPieceBudgetBytes / piece_bytes;
        const uint64_t pieces = (r->bands + r->bands_per_piece - 1) / r->bands_per_piece;
        workers = static_cast<int32_t>(std::min<uint64_t>(
            {uint64_t(limits.helper_threads) + 1, fit > 2 ? fit - 2 : 1, pieces}));
        if (workers < 2) workers = 0;
    }
    // What the decoder holds: the pieces in flight, and for each handle
    // its directory and a strip or tile of decoded samples (of each plane,
    // when they are stored apart). Limits that leave no room for the
    // workers' share get a decode on the caller's thread alone, so that what
    // is accepted never depends on the threads.
    const uint64_t piece_size = r->tiled ? TIFFTileSize64(tif) : TIFFStripSize64(tif);
    DecodeMemory memory;
    size_t slots = 1;
    for (;;) {
        if (workers == 0) r->bands_per_piece = 1;
        slots = workers > 0 ? static_cast<size_t>(workers) + 2 : 1;
        memory.per_pixel = uint64_t{4} * r->band_rows * r->bands_per_piece * slots;
        memory.fixed = (uint64_t(workers) + 1) * (kFixedDecodeBytes + piece_size * r->planes);
        std::string too_much;
        if (CheckStreamedImageSize(r->width, r->height, memory, limits, &too_much)) break;
        if (workers == 0) return Fail(error, too_much);
        workers = 0;
    }
    r->limits = limits;
    r->handles.resize(static_cast<size_t>(workers) + 1);
    std::swap(r->handles.front(), r->handles.back());
    r->slots.resize(slots);
    const size_t pieces = (r->bands + r->bands_per_piece - 1) / r->bands_per_piece;
    r->pool = StartPiecePool(PieceWork{MakeRowPieceWork, r}, pieces, workers, slots, true);
    if (r->pool == nullptr) throw std::bad_alloc();
    // Without workers the caller's handle makes every piece.
    if (PiecePoolWorkers(r->pool) == 0) std::swap(r->handles.front(), r->handles.back());
    *header = ImageHeader{};
    header->width = static_cast<int32_t>(r->width);
    header->height = static_cast<int32_t>(r->height);
    header->alpha = r->alpha;
    header->orientation = r->turned;
    ReadMetadata(tif, &header->metadata);
    header->held_bytes = memory.fixed + memory.per_pixel * r->width;
    // The caller waits while the workers decode: it is one of them.
    header->helper_threads = std::max(PiecePoolWorkers(r->pool) - 1, 0);
    return true;
}

bool ReadTiffRows(RowDecoder* self, int32_t rows, uint8_t* bgr, uint8_t* alpha,
                  std::string* error) {
    auto* r = static_cast<TiffReader*>(self->state);
    if (rows < 0 || static_cast<uint32_t>(rows) > r->height - r->next) {
        return Fail(error, "no more rows in the TIFF file (" + std::to_string(r->height) + ")");
    }
    const size_t w = r->width;
    for (int32_t i = 0; i < rows; ++i) {
        const uint32_t band = StoredRow(*r, r->next) / r->band_rows;
        // Bands are handed out in order, the last stored first when bottom-up.
        const uint32_t order = r->bottom_up ? r->bands - 1 - band : band;
        const uint32_t index = order / r->bands_per_piece;
        if (r->holding && index != r->held_index) {
            LetPieceGo(r->pool);
            r->holding = false;
        }
        if (!r->holding) {
            size_t taken = 0;
            bool made = false;
            TakePiece(r->pool, true, &taken, &r->held_slot, &made);
            r->held_index = static_cast<uint32_t>(taken);
            r->holding = true;
        }
        const RowPiece& piece = r->slots[r->held_slot];
        if (band == piece.failed_band) return Fail(error, piece.error);
        if (band != r->released_band) {
            ReleaseBand(r, band);
            r->released_band = band;
        }
        const uint32_t stored = StoredRow(*r, r->next);
        ConvertRow(*r, piece.rows.data() + r->stored_row_bytes * (stored - piece.first_stored_row),
                   bgr + static_cast<size_t>(i) * 3 * w,
                   r->alpha ? alpha + static_cast<size_t>(i) * w : nullptr);
        ++r->next;
        ReportRowsRead(r->limits, r->next, r->height);
    }
    return true;
}

void CloseTiffReader(RowDecoder* self) { delete static_cast<TiffReader*>(self->state); }

// No one allocation of libtiff's may take more than the memory left.
uint64_t MaxAllocation(const DecodeLimits& limits) {
    return limits.max_bytes > limits.held_bytes + kFixedDecodeBytes
               ? limits.max_bytes - limits.held_bytes - kFixedDecodeBytes
               : 1;
}

// --- Writing ---------------------------------------------------------------------

// The metadata a TIFF can hold: profile, XMP, Photoshop's resources (IPTC),
// resolution.
void SetMetadata(TIFF* tif, const ImageMetadata& m) {
    if (!m.photoshop.empty()) {
        TIFFSetField(tif, TIFFTAG_PHOTOSHOP, static_cast<uint32_t>(m.photoshop.size()),
                     m.photoshop.data());
    }
    if (!m.icc.empty()) {
        TIFFSetField(tif, TIFFTAG_ICCPROFILE, static_cast<uint32_t>(m.icc.size()), m.icc.data());
    }
    if (!m.xmp.empty()) {
        TIFFSetField(tif, TIFFTAG_XMLPACKET, static_cast<uint32_t>(m.xmp.size()), m.xmp.data());
    }
    using Unit = ImageMetadata::Unit;
    if (m.resolution_unit != Unit::kNone && m.x_resolution > 0 && m.y_resolution > 0) {
        const bool metre = m.resolution_unit == Unit::kMetre;
        const uint16_t unit = m.resolution_unit == Unit::kAspect       ? RESUNIT_NONE
                              : m.resolution_unit == Unit::kCentimetre ? RESUNIT_CENTIMETER
                                                                       : RESUNIT_INCH;
        TIFFSetField(tif, TIFFTAG_XRESOLUTION,
                     static_cast<float>(metre ? PixelsPerInch(m.resolution_unit, m.x_resolution)
                                              : m.x_resolution));
        TIFFSetField(tif, TIFFTAG_YRESOLUTION,
                     static_cast<float>(metre ? PixelsPerInch(m.resolution_unit, m.y_resolution)
                                              : m.y_resolution));
        TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, unit);
    }
}

// Strips of about 64 KiB of samples: each is compressed on its own, so
// small enough to spread a picture over every core, large enough that the
// compressed stream's start costs little.
constexpr uint64_t kStripBytes = 64 << 10;

// Samples a piece of strips handed to a worker holds at least.
constexpr uint64_t kWritePieceBytes = 256 << 10;

// Deflate's level for the strips: libtiff's own default.
constexpr int kDeflateLevel = 6;

// A few strips on their way: their rows as the caller gave them, and once
// made, the compressed strips one after another.
struct StripPiece {
    std::vector<uint8_t> bgr;
    std::vector<uint8_t> alpha;
    uint32_t first_strip = 0;
    uint32_t strips = 0;
    uint32_t rows = 0;  // taken so far while filling, then all of the piece's
    std::vector<uint8_t> deflated;
    std::vector<size_t> strip_sizes;
};

// What one thread keeps between pieces.
struct StripWorker {
    std::vector<uint8_t> samples;  // one strip, predicted
    libdeflate_compressor* compressor = nullptr;

    ~StripWorker() {
        if (compressor != nullptr) libdeflate_free_compressor(compressor);
    }
};

// An open encoder: the rows are gathered into pieces of whole strips,
// which the workers turn into Deflate strips with the horizontal predictor,
// and which are handed to libtiff as raw strips in order, so that the file
// is the same for any number of threads.
struct TiffWriter {
    TiffFile file;
    TIFF* tif = nullptr;
    EncodeOptions options;
    uint32_t width = 0;
    uint32_t height = 0;
    bool alpha = false;
    uint32_t channels = 3;
    uint32_t strip_rows = 1;
    uint32_t strips = 0;
    uint32_t strips_per_piece = 1;
    std::vector<StripPiece> slots;
    std::vector<StripWorker> workers;  // one per thread, the caller's last
    PiecePool* pool = nullptr;
    bool filling = false;
    size_t filling_slot = 0;
    uint32_t pieces_filled = 0;
    uint32_t next = 0;     // rows taken
    uint32_t written = 0;  // rows written
    bool failed = false;

    ~TiffWriter() {
        EndPiecePool(pool);
        if (tif == nullptr) return;
        file.discard = true;
        TIFFClose(tif);
    }
};

// Why writing stopped: the sink's refusal says nothing of its own.
bool WriteFailed(const TiffFile& f, std::string* error) {
    if (f.refused) {
        error->clear();
        return false;
    }
    return Fail(error, std::string("cannot encode TIFF (") + (f.failed ? f.message : "libtiff failed") + ")");
}

void SetFields(TIFF* tif, uint32_t width, uint32_t height, bool alpha, uint32_t strip_rows,
               const ImageMetadata& m) {
    const uint16_t channels = alpha ? 4 : 3;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, channels);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    if (alpha) {
        const uint16_t extra = EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra);
    }
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, strip_rows);
    SetMetadata(tif, m);
}

// One row as the file stores it with the horizontal predictor: R G B (A),
// each sample less the same sample of the pixel before (mod 256).
void PredictRow(const uint8_t* bgr, const uint8_t* alpha, size_t width, uint8_t* out) {
    uint8_t r = 0, g = 0, b = 0, a = 0;
    if (alpha == nullptr) {
        for (size_t x = 0; x < width; ++x) {
            const uint8_t* p = bgr + 3 * x;
            out[3 * x] = static_cast<uint8_t>(p[2] - r);
            out[3 * x + 1] = static_cast<uint8_t>(p[1] - g);
            out[3 * x + 2] = static_cast<uint8_t>(p[0] - b);
            r = p[2];
            g = p[1];
            b = p[0];
        }
        return;
    }
    for (size_t x = 0; x < width; ++x) {
        const uint8_t* p = bgr + 3 * x;
        out[4 * x] = static_cast<uint8_t>(p[2] - r);
        out[4 * x + 1] = static_cast<uint8_t>(p[1] - g);
        out[4 * x + 2] = static_cast<uint8_t>(p[0] - b);
        out[4 * x + 3] = static_cast<uint8_t>(alpha[x] - a);
        r = p[2];
        g = p[1];
        b = p[0];
        a = alpha[x];
    }
}

// Compresses the piece's strips into piece->deflated.
bool MakeStripPiece(TiffWriter* w, StripWorker* worker, StripPiece* piece) {
    if (worker->compressor == nullptr) {
        worker->compressor = libdeflate_alloc_compressor(kDeflateLevel);
        if (worker->compressor == nullptr) return false;
    }
    const size_t width = w->width;
    const size_t row_bytes = width * w->channels;
    piece->deflated.clear();
    piece->strip_sizes.clear();
    for (uint32_t s = 0; s < piece->strips; ++s) {
        const uint32_t first = s * w->strip_rows;
        const uint32_t rows = std::min(w->strip_rows, piece->rows - first);
        worker->samples.resize(row_bytes * rows);
        for (uint32_t y = 0; y < rows; ++y) {
            const size_t at = first + y;
            PredictRow(piece->bgr.data() + 3 * width * at,
                       w->alpha ? piece->alpha.data() + width * at : nullptr, width,
                       worker->samples.data() + row_bytes * y);
        }
        const size_t bound = libdeflate_zlib_compress_bound(worker->compressor, worker->samples.size());
        const size_t before = piece->deflated.size();
        piece->deflated.resize(before + bound);
        const size_t made =
            libdeflate_zlib_compress(worker->compressor, worker->samples.data(),
                                     worker->samples.size(), piece->deflated.data() + before, bound);
        if (made == 0) return false;
        piece->deflated.resize(before + made);
        piece->strip_sizes.push_back(made);
    }
    return true;
}

bool MakeStripPieceWork(void* context, int32_t worker, size_t, size_t slot) {
    auto* w = static_cast<TiffWriter*>(context);
    try {
        return MakeStripPiece(w, &w->workers[static_cast<size_t>(worker)], &w->slots[slot]);
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// Hands the next piece made to libtiff, waiting for it when `wait`; false
// when it is not made yet (not waiting) or writing failed (w->failed set,
// the reason in *error).
bool WriteNextPiece(TiffWriter* w, bool wait, std::string* error) {
    size_t index = 0;
    size_t slot = 0;
    bool made = false;
    if (!TakePiece(w->pool, wait, &index, &slot, &made)) return false;
    w->failed = true;
    if (!made) return Fail(error, "cannot encode TIFF (out of memory)");
    const StripPiece& piece = w->slots[slot];
    const uint8_t* data = piece.deflated.data();
    for (uint32_t s = 0; s < piece.strips; ++s) {
        const tmsize_t size = static_cast<tmsize_t>(piece.strip_sizes[s]);
        if (TIFFWriteRawStrip(w->tif, piece.first_strip + s, const_cast<uint8_t*>(data), size) !=
            size) {
            return WriteFailed(w->file, error);
        }
        data += size;
    }
    w->written += piece.rows;
    LetPieceGo(w->pool);
    w->failed = false;
    ReportRowsWritten(w->options, static_cast<int32_t>(w->written), static_cast<int32_t>(w->height));
    return true;
}

bool TakeTiffRows(TiffWriter* w, int32_t rows, const uint8_t* bgr, const uint8_t* alpha,
                  std::string* error) {
    const size_t width = w->width;
    const uint32_t piece_rows = w->strip_rows * w->strips_per_piece;
    for (int32_t i = 0; i < rows;) {
        if (!w->filling) {
            // A slot for the next piece: the oldest is written first when
            // every one is taken.
            while (!PieceSlotFree(w->pool, &w->filling_slot)) {
                if (!WriteNextPiece(w, true, error)) return false;
            }
            StripPiece& piece = w->slots[w->filling_slot];
            piece.first_strip = w->pieces_filled * w->strips_per_piece;
            piece.strips = std::min(w->strips_per_piece, w->strips - piece.first_strip);
            piece.rows = 0;
            const uint32_t piece_height = std::min(piece_rows, w->height - w->next);
            piece.bgr.resize(3 * width * piece_height);
            if (w->alpha) piece.alpha.resize(width * piece_height);
            w->filling = true;
        }
        StripPiece& piece = w->slots[w->filling_slot];
        const uint32_t piece_height = static_cast<uint32_t>(piece.bgr.size() / (3 * width));
        const uint32_t take = std::min<uint32_t>(static_cast<uint32_t>(rows - i),
                                                 piece_height - piece.rows);
        std::memcpy(piece.bgr.data() + 3 * width * piece.rows, bgr + 3 * width * static_cast<size_t>(i),
                    3 * width * take);
        if (w->alpha) {
            std::memcpy(piece.alpha.data() + width * piece.rows, alpha + width * static_cast<size_t>(i), width * take);
        }
        piece.rows += take;
        w->next += take;
        i += static_cast<int32_t>(take);
        if (piece.rows == piece_height) {
            w->filling = false;
            ++w->pieces_filled;
            HandInPiece(w->pool);
            // Whatever is made by now goes out, so that the sink gets the
            // file as it comes.
            while (WriteNextPiece(w, false, error)) {
            }
            if (w->failed) return false;
        }
    }
    return true;
}

bool WriteTiffRows(RowEncoder* self, int32_t rows, const uint8_t* bgr, const uint8_t* alpha,
                   std::string* error) {
    auto* w = static_cast<TiffWriter*>(self->state);
    if (w->failed) return Fail(error, "cannot encode TIFF (the encoder failed before)");
    if (rows < 0 || static_cast<uint32_t>(rows) > w->height - w->next) {
        return Fail(error, "more rows than the picture's " + std::to_string(w->height));
    }
    try {
        return TakeTiffRows(w, rows, bgr, alpha, error);
    } catch (const std::bad_alloc&) {
        w->failed = true;
        return Fail(error, "cannot encode TIFF (out of memory)");
    }
}

bool FinishTiffWriter(RowEncoder* self, std::string* error) {
    auto* w = static_cast<TiffWriter*>(self->state);
    if (w->failed) return Fail(error, "cannot encode TIFF (the encoder failed before)");
    if (w->next != w->height) {
        return Fail(error, "the picture's last " + std::to_string(w->height - w->next) +
                               " rows never came");
    }
    while (w->written < w->height) {
        if (!WriteNextPiece(w, true, error)) return false;
    }
    const bool written = TIFFWriteDirectory(w->tif) == 1;
    if (written) {
        TIFFClose(w->tif);
        w->tif = nullptr;
    }
    if (!written || w->file.refused) return WriteFailed(w->file, error);
    return true;
}

void CloseTiffWriter(RowEncoder* self) { delete static_cast<TiffWriter*>(self->state); }

int32_t WriterThreads(int32_t asked, size_t pieces) {
    size_t threads = asked > 0 ? static_cast<size_t>(asked) : std::thread::hardware_concurrency();
    threads = std::max<size_t>(1, std::min(threads, pieces));
    return static_cast<int32_t>(threads);
}

RowStream OpenTiffWriter(int32_t width, int32_t height, bool alpha, const ImageMetadata& metadata,
                         const EncodeOptions& options, ByteSink* sink, RowEncoder* encoder,
                         std::string* error) {
    auto w = std::make_unique<TiffWriter>();
    w->file.sink = sink;
    w->options = options;
    w->width = static_cast<uint32_t>(width);
    w->height = static_cast<uint32_t>(height);
    w->alpha = alpha;
    w->channels = alpha ? 4 : 3;
    const uint64_t row_bytes = uint64_t{w->width} * w->channels;
    w->strip_rows = static_cast<uint32_t>(
        std::min<uint64_t>(w->height, std::max<uint64_t>(1, kStripBytes / row_bytes)));
    w->strips = (w->height + w->strip_rows - 1) / w->strip_rows;
    // Pieces of a few strips; with one thread, a strip at a time.
    const uint64_t strip_bytes = row_bytes * w->strip_rows;
    const int32_t wanted = WriterThreads(options.threads, w->strips);
    int32_t threads = wanted > 1 ? wanted : 0;
    w->strips_per_piece =
        threads > 0 ? static_cast<uint32_t>(std::max<uint64_t>(1, kWritePieceBytes / strip_bytes)) : 1;
    // What the writer holds: a piece of strips and its compressed bytes in
    // each slot, the profile and the XMP libtiff copies into its directory.
    // Only as many workers as that leaves room for.
    const uint64_t fixed = 2 * MetadataBlockBytes(metadata) + (uint64_t{2} << 20);
    const uint64_t alone = 2 * strip_bytes + (uint64_t{256} << 10);
    if (!CheckEncodeMemory("TIFF", fixed + alone, options, error)) return RowStream::kFailed;
    if (threads > 0) {
        const uint64_t piece_bytes = 2 * strip_bytes * w->strips_per_piece + (uint64_t{256} << 10);
        const uint64_t slots = (options.max_bytes - fixed) / piece_bytes;
        const uint64_t fit = slots > 2 ? slots - 2 : 0;
        if (fit < 2) {
            threads = 0;
            w->strips_per_piece = 1;
        } else {
            threads = static_cast<int32_t>(std::min<uint64_t>(static_cast<uint64_t>(threads), fit));
        }
    }
    const size_t pieces = (w->strips + w->strips_per_piece - 1) / w->strips_per_piece;
    try {
        // A piece for each worker and two more: the one being filled, and
        // the one being written while the workers make the rest.
        w->slots.resize(threads > 0 ? static_cast<size_t>(threads) + 2 : 1);
        w->workers.resize(static_cast<size_t>(threads) + 1);
    } catch (const std::bad_alloc&) {
        *error = "cannot encode TIFF (out of memory)";
        return RowStream::kFailed;
    }
    w->pool = StartPiecePool(PieceWork{MakeStripPieceWork, w.get()}, pieces, threads,
                             w->slots.size(), false);
    if (w->pool == nullptr) {
        *error = "cannot encode TIFF (out of memory)";
        return RowStream::kFailed;
    }
    w->tif = Open(&w->file, "w", 0);
    if (w->tif == nullptr) {
        WriteFailed(w->file, error);
        return RowStream::kFailed;
    }
    SetFields(w->tif, w->width, w->height, alpha, w->strip_rows, metadata);
    encoder->state = w.release();
    encoder->write_rows = WriteTiffRows;
    encoder->finish = FinishTiffWriter;
    encoder->close = CloseTiffWriter;
    return RowStream::kRows;
}

}  // namespace

SignatureMatch TiffSignature(const uint8_t* data, size_t size) {
    if (size < 4) return SignatureMatch::kNo;
    const bool classic = (data[0] == 'I' && data[1] == 'I' && data[2] == 42 && data[3] == 0) ||
                         (data[0] == 'M' && data[1] == 'M' && data[2] == 0 && data[3] == 42);
    const bool big = (data[0] == 'I' && data[1] == 'I' && data[2] == 43 && data[3] == 0) ||
                     (data[0] == 'M' && data[1] == 'M' && data[2] == 0 && data[3] == 43);
    return classic || big ? SignatureMatch::kYes : SignatureMatch::kNo;
}

namespace {

// A decoder of the page in the file's directory `page` (0: the first).
RowStream OpenTiffPageDecoder(const uint8_t* data, size_t size, const DecodeLimits& limits,
                              tdir_t page, ImageHeader* header, RowDecoder* decoder,
                              std::string* error) {
    try {
        auto r = std::make_unique<TiffReader>();
        r->data = data;
        r->size = size;
        r->max_alloc = MaxAllocation(limits);
        r->handles.push_back(std::make_unique<TiffHandle>());
        r->main = r->handles.back().get();
        r->main->file.data = data;
        r->main->file.size = size;
        r->main->tif = Open(&r->main->file, "r", r->max_alloc);
        if (r->main->tif == nullptr) {
            *error = OpenFailure(r->main->file);
            return RowStream::kFailed;
        }
        r->directory = page;
        if (page > 0 && TIFFSetDirectory(r->main->tif, page) != 1) {
            *error = Corrupt(r->main->file);
            return RowStream::kFailed;
        }
        if (!Begin(r.get(), limits, header, error)) return RowStream::kFailed;
        decoder->state = r.release();
    } catch (const std::bad_alloc&) {
        *error = "out of memory";
        return RowStream::kFailed;
    }
    decoder->read_rows = ReadTiffRows;
    decoder->close = CloseTiffReader;
    return RowStream::kRows;
}

}  // namespace

RowStream OpenTiffDecoder(const uint8_t* data, size_t size, const DecodeLimits& limits,
                          ImageHeader* header, RowDecoder* decoder, std::string* error) {
    return OpenTiffPageDecoder(data, size, limits, 0, header, decoder, error);
}

// libtiff seeks back to finish the file's header: a sink that cannot write
// at an offset gets the file whole once it is made in memory.
RowStream OpenTiffEncoder(const ImageHeader& header, const EncodeOptions& options, ByteSink* sink,
                          RowEncoder* encoder, std::string* error) {
    if (sink->write_at == nullptr) return RowStream::kWhole;
    return OpenTiffWriter(header.width, header.height, header.alpha, header.metadata, options, sink,
                          encoder, error);
}

bool WriteTiff(const Image& image, const EncodeOptions& options, ByteSink* sink,
               std::string* error) {
    std::vector<uint8_t> out;
    VectorSink memory = MakeVectorSink(&out);
    RowEncoder encoder;
    const bool alpha = !image.alpha.empty();
    bool made = OpenTiffWriter(image.width, image.height, alpha, image.metadata, options,
                               &memory.sink, &encoder, error) == RowStream::kRows;
    made = made &&
           encoder.write_rows(&encoder, image.height, image.bgr.data(),
                              alpha ? image.alpha.data() : nullptr, error) &&
           encoder.finish(&encoder, error);
    if (encoder.close != nullptr) encoder.close(&encoder);
    if (!made) {
        if (error->empty()) *error = "cannot encode TIFF (out of memory)";
        return false;
    }
    error->clear();
    return sink->write(sink, out.data(), out.size());
}

// --- Pages -------------------------------------------------------------------------
//
// Every directory of the file is a page, read one after another, each whole
// and turned upright as its own Orientation says; written as one directory
// a page, each with its own size, alpha and metadata, marked as a page of
// so many. The pages' file is made in memory, compressed, and handed to the
// sink once complete.

namespace {

struct TiffPages {
    const uint8_t* data;
    size_t size;
    DecodeLimits limits;
    tdir_t count;
    tdir_t next;
};

bool ReadTiffPage(PageDecoder* self, Page* page, std::string* error) {
    auto* p = static_cast<TiffPages*>(self->state);
    if (p->next >= p->count) return Fail(error, "no more pages in the TIFF file");
    const tdir_t at = p->next++;
    if (page == nullptr) return true;
    ImageHeader header;
    RowDecoder decoder;
    if (OpenTiffPageDecoder(p->data, p->size, p->limits, at, &header, &decoder, error) != RowStream::kRows) {
        return false;
    }
    DecodeLimits whole = p->limits;
    whole.held_bytes += header.held_bytes;
    Image& image = page->image;
    image = Image{};
    page->duration_ms = 0;
    bool read = AllocateImageForOverwrite(static_cast<uint64_t>(header.width),
                                          static_cast<uint64_t>(header.height), {}, header.alpha,
                                          whole, &image, error) &&
                decoder.read_rows(&decoder, header.height, image.bgr.data(),
                                  header.alpha ? image.alpha.data() : nullptr, error);
    CloseDecoder(&decoder);
    if (!read) {
        image = Image{};
        return false;
    }
    image.metadata = std::move(header.metadata);
    if (header.orientation != 1) {
        try {
            OrientImage(&image, header.orientation);
        } catch (const std::bad_alloc&) {
            image = Image{};
            return Fail(error, "out of memory");
        }
        OrientMetadata(&image.metadata, header.orientation);
    }
    return true;
}

void CloseTiffPages(PageDecoder* self) { delete static_cast<TiffPages*>(self->state); }

// The pages' writer: libtiff's directories one after another, in memory
// when the sink cannot write at an offset.
struct TiffPageWriter {
    TiffFile file;
    TIFF* tif = nullptr;
    ByteSink* sink = nullptr;     // where the file goes once made
    std::vector<uint8_t> memory;  // the file, made in memory
    VectorSink memory_sink{};
    EncodeOptions options;
    int32_t count = 0;
    int32_t next = 0;

    ~TiffPageWriter() {
        if (tif == nullptr) return;
        file.discard = true;
        TIFFClose(tif);
    }
};

bool WriteTiffPage(PageEncoder* self, const Page& page, std::string* error) {
    auto* w = static_cast<TiffPageWriter*>(self->state);
    if (w->next >= w->count) return Fail(error, "more pages than the " + std::to_string(w->count) + " announced");
    const Image& image = page.image;
    const bool alpha = !image.alpha.empty();
    const uint32_t width = static_cast<uint32_t>(image.width);
    const uint64_t row_bytes = uint64_t{width} * (alpha ? 4 : 3);
    const uint32_t strip_rows = static_cast<uint32_t>(std::min<uint64_t>(
        static_cast<uint64_t>(image.height), std::max<uint64_t>(1, kStripBytes / row_bytes)));
    SetFields(w->tif, width, static_cast<uint32_t>(image.height), alpha, strip_rows, image.metadata);
    TIFFSetField(w->tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
    TIFFSetField(w->tif, TIFFTAG_PAGENUMBER, static_cast<uint16_t>(w->next),
                 static_cast<uint16_t>(std::min(w->count, 65535)));
    std::vector<uint8_t> row;
    try {
        row.resize(static_cast<size_t>(width) * (alpha ? 4 : 3));
    } catch (const std::bad_alloc&) {
        return Fail(error, "cannot encode TIFF (out of memory)");
    }
    const size_t w_px = width;
    for (int32_t y = 0; y < image.height; ++y) {
        const uint8_t* src = &image.bgr[static_cast<size_t>(y) * 3 * w_px];
        if (alpha) {
            const uint8_t* a = &image.alpha[static_cast<size_t>(y) * w_px];
            for (size_t x = 0; x < w_px; ++x) {
                row[4 * x] = src[3 * x + 2];
                row[4 * x + 1] = src[3 * x + 1];
                row[4 * x + 2] = src[3 * x];
                row[4 * x + 3] = a[x];
            }
        } else {
            SwapRedBlue(src, row.data(), w_px);
        }
        if (TIFFWriteScanline(w->tif, row.data(), static_cast<uint32_t>(y), 0) != 1) {
            return WriteFailed(w->file, error);
        }
        ReportRowsWritten(w->options, y + 1, image.height);
    }
    if (TIFFWriteDirectory(w->tif) != 1 || w->file.refused) return WriteFailed(w->file, error);
    ++w->next;
    return true;
}

bool FinishTiffPages(PageEncoder* self, std::string* error) {
    auto* w = static_cast<TiffPageWriter*>(self->state);
    if (w->next != w->count) {
        return Fail(error, "the last " + std::to_string(w->count - w->next) + " pages never came");
    }
    TIFFClose(w->tif);
    w->tif = nullptr;
    if (w->file.refused) return WriteFailed(w->file, error);
    error->clear();
    return w->sink->write(w->sink, w->memory.data(), w->memory.size());
}

void CloseTiffPageWriter(PageEncoder* self) { delete static_cast<TiffPageWriter*>(self->state); }

}  // namespace

bool OpenTiffPages(const uint8_t* data, size_t size, const DecodeLimits& limits,
                   PageSequence* sequence, PageDecoder* decoder, std::string* error) {
    try {
        TiffFile file;
        file.data = data;
        file.size = size;
        TIFF* tif = Open(&file, "r", MaxAllocation(limits));
        if (tif == nullptr) return Fail(error, Corrupt(file));
        // libtiff counts the directories by following their chain, and
        // stops at nothing where a link is damaged; a file it could open has
        // its first page all the same.
        const tdir_t count = std::max<tdir_t>(TIFFNumberOfDirectories(tif), 1);
        TIFFClose(tif);
        decoder->state = new TiffPages{data, size, limits, count, 0};
        sequence->count = static_cast<int32_t>(std::min<tdir_t>(count, INT32_MAX));
    } catch (const std::bad_alloc&) {
        return Fail(error, "out of memory");
    }
    decoder->read_page = ReadTiffPage;
    decoder->close = CloseTiffPages;
    return true;
}

bool OpenTiffPageEncoder(const PageSequence& sequence, const EncodeOptions& options, ByteSink* sink,
                         PageEncoder* encoder, std::string* error) {
    try {
        auto w = std::make_unique<TiffPageWriter>();
        w->options = options;
        w->count = sequence.count;
        // libtiff reads back what it wrote to link each page to the last:
        // the file is made in memory and handed to the sink whole.
        w->memory_sink = MakeVectorSink(&w->memory);
        w->file.sink = &w->memory_sink.sink;
        w->file.written = &w->memory;
        w->sink = sink;
        w->tif = Open(&w->file, "w", 0);
        if (w->tif == nullptr) return WriteFailed(w->file, error);
        encoder->state = w.release();
    } catch (const std::bad_alloc&) {
        return Fail(error, "cannot encode TIFF (out of memory)");
    }
    encoder->write_page = WriteTiffPage;
    encoder->finish = FinishTiffPages;
    encoder->close = CloseTiffPageWriter;
    return true;
}

extern const ImageFormat kTiffFormat = {
    "tiff", "TIFF", {"tif", "tiff"}, TiffSignature, nullptr, WriteTiff, OpenTiffDecoder,
    OpenTiffEncoder,
    {true, kKeepsIcc | kKeepsXmp | kKeepsResolution | kKeepsIptc, 16, 8, true},
    {16, 87},
    "reads every page: 8 and 16-bit RGB, RGBA, gray and palette, in\n"
    "strips or tiles, uncompressed, LZW, Deflate, PackBits or JPEG, turned\n"
    "upright as its Orientation tag says; 16-bit gray is rounded to 8 bits,\n"
    "a palette's 16-bit colours are taken by their high byte;\n"
    "writes 8-bit RGB or RGBA, Deflate-compressed, every page kept.",
    OpenTiffPages, OpenTiffPageEncoder};
