// TIFF through libtiff: the first page of any layout libtiff's RGBA reader
// takes (8 and 16-bit RGB, RGBA, gray, palette, in strips or tiles, with
// any compression libtiff was built with), turned upright as its Orientation
// says. Unassociated alpha is kept as it is stored; associated alpha is
// divided out. Read a band of rows at a time (a strip, or a row of tiles),
// from the file's last band back when it is stored bottom-up. Written as
// 8-bit RGB or RGBA, Deflate-compressed, with the ICC profile, XMP and the
// resolution, strip by strip onto a sink that writes at an offset.
#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "codec.h"
#include "image.h"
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
};

tmsize_t ReadProc(thandle_t handle, void* buffer, tmsize_t n) {
    auto* f = static_cast<TiffFile*>(handle);
    if (f->data == nullptr || n < 0) return -1;
    const uint64_t left = f->pos < f->size ? f->size - f->pos : 0;
    const uint64_t count = std::min<uint64_t>(left, static_cast<uint64_t>(n));
    std::memcpy(buffer, f->data + f->pos, static_cast<size_t>(count));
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

// An open decoder: libtiff's RGBA reader asked for one band at a time into
// a raster of that band, whose rows are handed out as they are asked for.
struct TiffReader {
    TiffFile file;
    TIFF* tif = nullptr;
    TIFFRGBAImage rgba{};
    bool begun = false;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t band_rows = 0;  // rows per strip, or the tiles' length
    uint32_t planes = 1;     // strips or tiles of each band
    bool tiled = false;
    bool bottom_up = false;  // the first stored row is the picture's last
    uint16_t turned = 1;     // 5..8: rows and columns exchanged, rows as stored
    bool alpha = false;
    bool associated = false;
    std::vector<uint32_t> raster;  // the band, stored rows in order
    uint32_t band_start = 0;       // stored row of the raster's first row
    uint32_t band_count = 0;       // 0: no band read yet
    uint32_t next = 0;             // picture rows handed out
    DecodeLimits limits;

    ~TiffReader() {
        if (begun) TIFFRGBAImageEnd(&rgba);
        if (tif != nullptr) TIFFClose(tif);
    }
};

// Orientations (of the first four) whose first stored row is the
// picture's bottom row.
bool StoredBottomUp(uint16_t orientation) {
    return orientation == ORIENTATION_BOTRIGHT || orientation == ORIENTATION_BOTLEFT;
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

bool Begin(TiffReader* r, const DecodeLimits& limits, ImageHeader* header, std::string* error) {
    TIFF* tif = r->tif;
    TiffFile* f = &r->file;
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
    // libtiff's reader would multiply unassociated alpha in; told the alpha
    // is associated already, it hands the samples over as stored.
    if (r->alpha && !r->associated) {
        std::vector<uint16_t> as_associated(extra, extra + extra_count);
        as_associated[0] = EXTRASAMPLE_ASSOCALPHA;
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, extra_count, as_associated.data());
    }
    uint16_t planar = PLANARCONFIG_CONTIG;
    uint16_t samples = 1;
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
    r->planes = planar == PLANARCONFIG_SEPARATE ? samples : 1;
    r->tiled = TIFFIsTiled(tif) != 0;
    uint32_t band_rows = 0;
    if (r->tiled) {
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &band_rows);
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
    // What the decoder holds: the band's raster, 4 bytes a pixel, and a
    // strip or tile of decoded samples (of each plane, when they are stored
    // apart).
    DecodeMemory memory;
    memory.per_pixel = uint64_t{4} * r->band_rows;
    const uint64_t piece = r->tiled ? TIFFTileSize64(tif) : TIFFStripSize64(tif);
    memory.fixed = kFixedDecodeBytes + piece * r->planes;
    if (!CheckStreamedImageSize(r->width, r->height, memory, limits, error)) return false;
    const uint64_t band_pixels = uint64_t{r->width} * r->band_rows;
    if (TIFFRGBAImageBegin(&r->rgba, tif, 1, why) != 1) {
        return Fail(error, f->failed ? Corrupt(*f) : std::string("corrupt TIFF file (") + why + ")");
    }
    r->begun = true;
    TIFFRGBAImage& rgba = r->rgba;
    // libtiff turns each band over left to right where the orientation
    // says; the rows the decoder puts in order itself. Rows and columns
    // exchanged are beyond libtiff's reader: those files' rows go out as
    // stored, their orientation in the header, for the whole read to turn.
    if (rgba.orientation >= ORIENTATION_LEFTTOP && rgba.orientation <= ORIENTATION_LEFTBOT) {
        r->turned = rgba.orientation;
        // libtiff groups LEFTTOP with TOPLEFT and so on: asked for the
        // orientation of its group, it flips nothing.
        rgba.req_orientation = static_cast<uint16_t>(rgba.orientation - 4);
    } else {
        r->bottom_up = StoredBottomUp(rgba.orientation);
        rgba.req_orientation = r->bottom_up ? ORIENTATION_BOTLEFT : ORIENTATION_TOPLEFT;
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
    r->raster.resize(static_cast<size_t>(band_pixels));
    r->limits = limits;
    *header = ImageHeader{};
    header->width = static_cast<int32_t>(r->width);
    header->height = static_cast<int32_t>(r->height);
    header->alpha = r->alpha;
    header->orientation = r->turned;
    ReadMetadata(tif, &header->metadata);
    header->held_bytes = memory.fixed + memory.per_pixel * r->width;
    return true;
}

// Reads the band that holds stored row `row` into the raster, and lets the
// file's bytes of it go.
// Why a band could not be read: one of its strips or tiles ends past the
// end of the file (cut short, as other formats say), or libtiff's reason.
std::string BandFailure(const TiffReader& r, uint32_t start) {
    uint32_t tile_width = r.width;
    if (r.tiled) TIFFGetField(r.tif, TIFFTAG_TILEWIDTH, &tile_width);
    for (uint16_t plane = 0; plane < r.planes; ++plane) {
        for (uint32_t x = 0; x < r.width; x += std::max<uint32_t>(tile_width, 1)) {
            const uint32_t piece = r.tiled ? TIFFComputeTile(r.tif, x, start, 0, plane)
                                           : TIFFComputeStrip(r.tif, start, plane);
            const uint64_t offset = TIFFGetStrileOffset(r.tif, piece);
            const uint64_t size = TIFFGetStrileByteCount(r.tif, piece);
            if (offset > r.file.size || size > r.file.size - offset) {
                return std::string("truncated TIFF file (") + (r.tiled ? "tile " : "strip ") +
                       std::to_string(piece) + " runs past the end of the file)";
            }
        }
    }
    return Corrupt(r.file);
}

bool ReadBand(TiffReader* r, uint32_t row, std::string* error) {
    const uint32_t start = row / r->band_rows * r->band_rows;
    const uint32_t count = std::min(r->band_rows, r->height - start);
    r->rgba.row_offset = static_cast<int>(start);
    r->rgba.col_offset = 0;
    r->band_count = 0;
    if (TIFFRGBAImageGet(&r->rgba, r->raster.data(), r->width, count) != 1) {
        return Fail(error, BandFailure(*r, start));
    }
    r->band_start = start;
    r->band_count = count;
    uint32_t tile_width = r->width;
    if (r->tiled) TIFFGetField(r->tif, TIFFTAG_TILEWIDTH, &tile_width);
    for (uint16_t plane = 0; plane < r->planes; ++plane) {
        for (uint32_t x = 0; x < r->width; x += std::max<uint32_t>(tile_width, 1)) {
            const uint32_t piece = r->tiled ? TIFFComputeTile(r->tif, x, start, 0, plane)
                                            : TIFFComputeStrip(r->tif, start, plane);
            ReleaseInput(r->limits, TIFFGetStrileOffset(r->tif, piece),
                         TIFFGetStrileByteCount(r->tif, piece));
        }
    }
    return true;
}

void ConvertRow(const TiffReader& r, const uint32_t* raster, uint8_t* bgr, uint8_t* alpha) {
    for (size_t x = 0; x < r.width; ++x) {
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

bool ReadTiffRows(RowDecoder* self, int32_t rows, uint8_t* bgr, uint8_t* alpha,
                  std::string* error) {
    auto* r = static_cast<TiffReader*>(self->state);
    if (rows < 0 || static_cast<uint32_t>(rows) > r->height - r->next) {
        return Fail(error, "no more rows in the TIFF file (" + std::to_string(r->height) + ")");
    }
    const size_t w = r->width;
    try {
        for (int32_t i = 0; i < rows; ++i) {
            const uint32_t stored = r->bottom_up ? r->height - 1 - r->next : r->next;
            if (r->band_count == 0 || stored < r->band_start ||
                stored >= r->band_start + r->band_count) {
                if (!ReadBand(r, stored, error)) return false;
            }
            ConvertRow(*r, r->raster.data() + static_cast<size_t>(stored - r->band_start) * w,
                       bgr + static_cast<size_t>(i) * 3 * w,
                       r->alpha ? alpha + static_cast<size_t>(i) * w : nullptr);
            ++r->next;
            ReportRowsRead(r->limits, r->next, r->height);
        }
    } catch (const std::bad_alloc&) {
        return Fail(error, "out of memory");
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

// An open encoder: libtiff's own strips, a scanline at a time.
struct TiffWriter {
    TiffFile file;
    TIFF* tif = nullptr;
    EncodeOptions options;
    uint32_t width = 0;
    uint32_t height = 0;
    bool alpha = false;
    std::vector<uint8_t> row;  // R G B (A)
    uint32_t next = 0;         // rows written

    ~TiffWriter() {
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

void SetFields(TIFF* tif, uint32_t width, uint32_t height, bool alpha, const ImageMetadata& m) {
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
    // Strips of about 64 KiB of samples.
    const uint64_t row_bytes = uint64_t{width} * channels;
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP,
                 static_cast<uint32_t>(std::max<uint64_t>(1, (64 << 10) / row_bytes)));
    SetMetadata(tif, m);
}

bool WriteTiffRows(RowEncoder* self, int32_t rows, const uint8_t* bgr, const uint8_t* alpha,
                   std::string* error) {
    auto* w = static_cast<TiffWriter*>(self->state);
    if (rows < 0 || static_cast<uint32_t>(rows) > w->height - w->next) {
        return Fail(error, "more rows than the picture's " + std::to_string(w->height));
    }
    const size_t width = w->width;
    for (int32_t i = 0; i < rows; ++i) {
        const uint8_t* src = bgr + static_cast<size_t>(i) * 3 * width;
        if (w->alpha) {
            const uint8_t* a = alpha + static_cast<size_t>(i) * width;
            for (size_t x = 0; x < width; ++x) {
                uint8_t* p = &w->row[4 * x];
                p[0] = src[3 * x + 2];
                p[1] = src[3 * x + 1];
                p[2] = src[3 * x];
                p[3] = a[x];
            }
        } else {
            SwapRedBlue(src, w->row.data(), width);
        }
        if (TIFFWriteScanline(w->tif, w->row.data(), w->next, 0) != 1) {
            return WriteFailed(w->file, error);
        }
        ++w->next;
        ReportRowsWritten(w->options, static_cast<int32_t>(w->next), static_cast<int32_t>(w->height));
    }
    return true;
}

bool FinishTiffWriter(RowEncoder* self, std::string* error) {
    auto* w = static_cast<TiffWriter*>(self->state);
    if (w->next != w->height) {
        return Fail(error, "the picture's last " + std::to_string(w->height - w->next) +
                               " rows never came");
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

RowStream OpenTiffWriter(int32_t width, int32_t height, bool alpha, const ImageMetadata& metadata,
                         const EncodeOptions& options, ByteSink* sink, RowEncoder* encoder,
                         std::string* error) {
    // libtiff copies the profile and the XMP into its directory and writes
    // them from there; a row, a strip of Deflate and its stream besides.
    const uint64_t row = uint64_t{static_cast<uint32_t>(width)} * (alpha ? 4 : 3);
    if (!CheckEncodeMemory("TIFF", 2 * MetadataBlockBytes(metadata) + 3 * row + (2 << 20), options,
                           error)) {
        return RowStream::kFailed;
    }
    auto w = std::make_unique<TiffWriter>();
    w->file.sink = sink;
    w->options = options;
    w->width = static_cast<uint32_t>(width);
    w->height = static_cast<uint32_t>(height);
    w->alpha = alpha;
    try {
        w->row.resize(static_cast<size_t>(w->width) * (alpha ? 4 : 3));
    } catch (const std::bad_alloc&) {
        *error = "cannot encode TIFF (out of memory)";
        return RowStream::kFailed;
    }
    w->tif = Open(&w->file, "w", 0);
    if (w->tif == nullptr) {
        WriteFailed(w->file, error);
        return RowStream::kFailed;
    }
    SetFields(w->tif, w->width, w->height, alpha, metadata);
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

RowStream OpenTiffDecoder(const uint8_t* data, size_t size, const DecodeLimits& limits,
                          ImageHeader* header, RowDecoder* decoder, std::string* error) {
    try {
        auto r = std::make_unique<TiffReader>();
        r->file.data = data;
        r->file.size = size;
        r->tif = Open(&r->file, "r", MaxAllocation(limits));
        if (r->tif == nullptr) {
            *error = OpenFailure(r->file);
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

extern const ImageFormat kTiffFormat = {
    "tiff", "TIFF", {"tif", "tiff"}, TiffSignature, nullptr, WriteTiff, OpenTiffDecoder,
    OpenTiffEncoder,
    {true, kKeepsIcc | kKeepsXmp | kKeepsResolution | kKeepsIptc, 16, 8, true},
    {16, 87},
    "reads the first page: 8 and 16-bit RGB, RGBA, gray and palette, in\n"
    "strips or tiles, uncompressed, LZW, Deflate, PackBits or JPEG, turned\n"
    "upright as its Orientation tag says; 16-bit gray is rounded to 8 bits,\n"
    "a palette's 16-bit colours are taken by their high byte;\n"
    "writes 8-bit RGB or RGBA, Deflate-compressed."};
