// TIFF through libtiff: the first page of any layout libtiff's RGBA reader
// takes (8 and 16-bit RGB, RGBA, gray, palette, in strips or tiles, with
// any compression libtiff was built with), turned upright as its Orientation
// says. Unassociated alpha is kept as it is stored; associated alpha is
// divided out. Written as 8-bit RGB or RGBA, Deflate-compressed, with the
// ICC profile, XMP and the resolution.
#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "image.h"

namespace {

// libtiff's directory, its codec states and tables: a little.
constexpr uint64_t kFixedDecodeBytes = 1 << 20;

// The file in memory, for reading and (growing) for writing.
struct TiffFile {
    // Null when writing; ReadProc and MapProc refuse on that.
    const uint8_t* data;      // reading
    // Null when reading, which makes WriteProc refuse and Size report the `size` field instead.
    std::vector<uint8_t>* out;  // writing
    uint64_t size;
    // May lie past the end after a seek: a read there gives 0 bytes, a write grows the vector.
    uint64_t pos;
    char message[256];  // libtiff's first error
    bool failed;
};

uint64_t Size(const TiffFile* f) { return f->out != nullptr ? f->out->size() : f->size; }

tmsize_t ReadProc(thandle_t handle, void* buffer, tmsize_t n) {
    auto* f = static_cast<TiffFile*>(handle);
    if (f->data == nullptr || n < 0) return -1;
    // The test keeps the unsigned subtraction from wrapping: size 100 and pos 120 leave 0, not a
    // huge count.
    const uint64_t left = f->pos < f->size ? f->size - f->pos : 0;
    const uint64_t count = std::min<uint64_t>(left, static_cast<uint64_t>(n));
    std::memcpy(buffer, f->data + f->pos, static_cast<size_t>(count));
    f->pos += count;
    return static_cast<tmsize_t>(count);
}

tmsize_t WriteProc(thandle_t handle, void* buffer, tmsize_t n) {
    auto* f = static_cast<TiffFile*>(handle);
    if (f->out == nullptr || n < 0) return -1;
    const uint64_t end = f->pos + static_cast<uint64_t>(n);
    // libtiff is C code, so an exception must not pass through it; -1 tells it that the write
    // failed.
    try {
        // Grows only: rewriting bytes 4 to 8 of a 100-byte file leaves its size at 100. A gap left
        // by a seek past the end is filled with zeros.
        if (end > f->out->size()) f->out->resize(static_cast<size_t>(end));
    } catch (const std::bad_alloc&) {
        return -1;
    }
    std::memcpy(f->out->data() + f->pos, buffer, static_cast<size_t>(n));
    f->pos = end;
    return n;
}

toff_t SeekProc(thandle_t handle, toff_t offset, int whence) {
    auto* f = static_cast<TiffFile*>(handle);
    // SEEK_SET takes base 0. The offset is unsigned, so a step back arrives as a wrapped value and
    // the addition wraps it right again.
    uint64_t base = whence == SEEK_CUR ? f->pos : whence == SEEK_END ? Size(f) : 0;
    f->pos = base + offset;
    return f->pos;
}

// Nothing to close: the buffers belong to ReadTiff's caller or to WriteTiff.
int CloseProc(thandle_t) { return 0; }

toff_t SizeProc(thandle_t handle) { return Size(static_cast<TiffFile*>(handle)); }

// Reading maps the buffer: libtiff takes strips from it without a copy.
int MapProc(thandle_t handle, void** base, toff_t* size) {
    auto* f = static_cast<TiffFile*>(handle);
    // No mapping while writing, as the vector's bytes move when it grows.
    if (f->data == nullptr) return 0;
    *base = const_cast<uint8_t*>(f->data);
    *size = f->size;
    return 1;
}

void UnmapProc(thandle_t, void*, toff_t) {}

// Keeps the first error only, since later ones tend to follow from it. Returning 1 tells libtiff
// the error is dealt with, so its global handler is not called as well.
int OnError(TIFF*, void* user, const char*, const char* format, va_list args) {
    auto* f = static_cast<TiffFile*>(user);
    if (!f->failed) {
        std::vsnprintf(f->message, sizeof f->message, format, args);
        f->failed = true;
        // Some of libtiff's messages run over lines: the tool's are one.
        size_t to = 0;
        // Squeezes the text in place: `to` never passes `i`, so no character is overwritten before
        // it is read. "bad\n  tag " becomes "bad tag".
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

// Warnings are swallowed: 1 keeps them from the global handler, which would print them.
int OnWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// Opens `f` through the callbacks above, with handlers tied to this one file, so that files
// handled in parallel do not mix their messages. A `max_alloc` of 0 sets no cap. Null on failure,
// with the reason in `f` if libtiff gave one.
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
        // The tag's bytes belong to libtiff and go when the file is closed, so they are copied
        // here.
        m->icc.assign(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + count);
        // A bad profile costs only the profile: the picture is still read, with a warning.
        if (!IsIccProfile(m->icc)) {
            m->icc.clear();
            m->warnings.push_back("damaged ICC profile dropped");
        }
    }
    if (TIFFGetField(tif, TIFFTAG_XMLPACKET, &count, &data) == 1 && count > 0) {
        m->xmp.assign(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + count);
    }
    float x = 0;
    float y = 0;
    uint16_t unit = RESUNIT_INCH;
    // Both resolutions are needed; with one missing, zero or negative, the metadata's resolution
    // fields stay as they were.
    if (TIFFGetField(tif, TIFFTAG_XRESOLUTION, &x) == 1 &&
        TIFFGetField(tif, TIFFTAG_YRESOLUTION, &y) == 1 && x > 0 && y > 0) {
        // The defaulted call gives inches when the file names no unit.
        TIFFGetFieldDefaulted(tif, TIFFTAG_RESOLUTIONUNIT, &unit);
        m->resolution_unit = unit == RESUNIT_CENTIMETER ? ImageMetadata::Unit::kCentimetre
                             : unit == RESUNIT_NONE     ? ImageMetadata::Unit::kAspect
                                                        : ImageMetadata::Unit::kInch;
        m->x_resolution = x;
        m->y_resolution = y;
    }
}

// Scales by 255/65535 to the nearest value: 128 gives 65407 / 65535 = 0, 129 gives 65662 / 65535 =
// 1, and 65535 gives 255. The largest sum, 16744192, fits in 32 bits.
uint32_t Round16To8(uint32_t v) { return (v * 255 + 32767) / 65535; }

// 16-bit gray, with or without alpha, into the raster: w x h pixels from
// `pp`, skipping `fromskew` pixels of the source and `toskew` of the
// raster after each row, as libtiff's own routines do.
void PutGray16(TIFFRGBAImage* img, uint32_t* cp, uint32_t, uint32_t, uint32_t w, uint32_t h,
               int32_t fromskew, int32_t toskew, unsigned char* pp) {
    const int32_t samples = img->samplesperpixel;
    const auto* wp = reinterpret_cast<const uint16_t*>(pp);
    for (; h > 0; --h) {
        for (uint32_t x = w; x > 0; --x) {
            const uint32_t g = Round16To8(wp[0]);
            // With two samples a pixel the second is alpha; with one the pixel is opaque.
            const uint32_t a = samples == 2 ? Round16To8(wp[1]) : 255;
            *cp++ = g | g << 8 | g << 16 | a << 24;
            wp += samples;
        }
        // Signed, so that a raster filled from the bottom up can step back to the row before.
        cp += toskew;
        // `fromskew` counts pixels but `wp` steps in samples. In a tile 8 wide of which 5 are
        // used, with 2 samples each, 10 are read and 3 * 2 skipped, which makes the full 16.
        wp += fromskew * samples;
    }
}

// libtiff's RGBA reader with the progress told after each strip or tile it
// puts into the raster: libtiff's own put routine, then the report.
struct CountedRgba {
    TIFFRGBAImage rgba;  // first: the put routines are handed its address
    // Decode sets this or `separate`, by how the file stores its planes; the other stays null.
    tileContigRoutine contig;
    tileSeparateRoutine separate;
    const DecodeLimits* limits;
    int64_t done;   // pixels put so far
    int64_t total;
};

// Casts back from the address of `rgba` to the struct around it, so it may only be called with an
// image that lives in a CountedRgba. The product is taken in 64 bits.
void Counted(TIFFRGBAImage* img, uint32_t w, uint32_t h) {
    auto* c = reinterpret_cast<CountedRgba*>(img);
    c->done += int64_t{w} * h;
    ReportRowsRead(*c->limits, c->done, c->total);
}

void PutContigCounted(TIFFRGBAImage* img, uint32_t* cp, uint32_t x, uint32_t y, uint32_t w,
                      uint32_t h, int32_t fromskew, int32_t toskew, unsigned char* pp) {
    // The saved routine runs first, so the progress reported covers only pixels already in the
    // raster.
    reinterpret_cast<CountedRgba*>(img)->contig(img, cp, x, y, w, h, fromskew, toskew, pp);
    Counted(img, w, h);
}

void PutSeparateCounted(TIFFRGBAImage* img, uint32_t* cp, uint32_t x, uint32_t y, uint32_t w,
                        uint32_t h, int32_t fromskew, int32_t toskew, unsigned char* r,
                        unsigned char* g, unsigned char* b, unsigned char* a) {
    reinterpret_cast<CountedRgba*>(img)->separate(img, cp, x, y, w, h, fromskew, toskew, r, g, b, a);
    Counted(img, w, h);
}

bool Fail(std::string* error, const std::string& message) {
    *error = message;
    return false;
}

// Quotes libtiff's first error when OnError caught one, and a general reason otherwise.
std::string Corrupt(const TiffFile& f) {
    return std::string("corrupt TIFF file (") + (f.failed ? f.message : "no readable first page") + ")";
}

// Reads the open file's first page into `image`: checks the variant, allocates, lets libtiff fill
// a packed raster, then splits that into BGR and alpha. On failure `image` may be partly filled
// and `tif` is still open; ReadTiff tidies up both.
bool Decode(TIFF* tif, TiffFile* f, const DecodeLimits& limits, Image* image,
            std::string* error) {
    uint32_t width = 0;
    uint32_t height = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
    char why[1024] = "";
    if (TIFFRGBAImageOK(tif, why) != 1) {
        // A recorded error means the file is damaged; otherwise `why` names a layout the reader
        // does not take.
        if (f->failed) return Fail(error, Corrupt(*f));
        return Fail(error, std::string("unsupported TIFF variant (") + why + ")");
    }
    uint16_t extra_count = 0;
    uint16_t* extra = nullptr;
    TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &extra_count, &extra);
    // Only the first extra sample can be alpha here; one of another kind leaves the picture
    // opaque.
    const bool alpha = extra_count > 0 && (extra[0] == EXTRASAMPLE_ASSOCALPHA ||
                                           extra[0] == EXTRASAMPLE_UNASSALPHA);
    const bool associated = alpha && extra[0] == EXTRASAMPLE_ASSOCALPHA;
    // libtiff's reader would multiply unassociated alpha in; told the alpha
    // is associated already, it hands the samples over as stored.
    if (alpha && !associated) {
        // `extra` points into libtiff's own storage for the tag, so the change is made on a copy.
        // `associated` was worked out before, so these pixels are not divided later.
        std::vector<uint16_t> as_associated(extra, extra + extra_count);
        as_associated[0] = EXTRASAMPLE_ASSOCALPHA;
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, extra_count, as_associated.data());
    }
    // The RGBA raster, 4 bytes a pixel, and a strip or tile of decoded
    // samples (of each plane, when they are stored apart).
    uint16_t planar = PLANARCONFIG_CONTIG;
    uint16_t samples = 1;
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
    DecodeMemory memory;
    memory.per_pixel = 4;
    const uint64_t piece = TIFFIsTiled(tif) ? TIFFTileSize64(tif) : TIFFStripSize64(tif);
    // Four separate planes with strips of 64 KiB count as 1 MiB + 4 * 64 KiB = 1310720 bytes.
    memory.fixed = kFixedDecodeBytes + piece * (planar == PLANARCONFIG_SEPARATE ? samples : 1);
    // Comes before the raster, so that a refused size returns before those 4 bytes a pixel are
    // allocated.
    if (!AllocateImage(width, height, memory, alpha, limits, image, error)) return false;
    std::vector<uint32_t> raster(static_cast<size_t>(width) * height);
    CountedRgba counted{};
    TIFFRGBAImage& rgba = counted.rgba;
    // The 1 makes libtiff stop at the first read error rather than carry on with part of the
    // picture missing.
    if (TIFFRGBAImageBegin(&rgba, tif, 1, why) != 1) {
        return Fail(error, f->failed ? Corrupt(*f) : std::string("corrupt TIFF file (") + why + ")");
    }
    // Set after TIFFRGBAImageBegin, which puts its own default here, and before the Get. Raster
    // row 0 is then the top row, as the copy loop below needs.
    rgba.req_orientation = ORIENTATION_TOPLEFT;
    // libtiff takes the high byte of 16-bit gray; other formats' readers,
    // and libtiff's own for colour, round.
    if (rgba.isContig && rgba.bitspersample == 16 && rgba.photometric == PHOTOMETRIC_MINISBLACK &&
        (rgba.samplesperpixel == 1 || rgba.samplesperpixel == 2) && rgba.put.contig != nullptr) {
        rgba.put.contig = PutGray16;
    }
    counted.limits = &limits;
    counted.total = int64_t{width} * height;
    if (rgba.isContig && rgba.put.contig != nullptr) {
        counted.contig = rgba.put.contig;
        rgba.put.contig = PutContigCounted;
    } else if (!rgba.isContig && rgba.put.separate != nullptr) {
        counted.separate = rgba.put.separate;
        rgba.put.separate = PutSeparateCounted;
    }
    const int got = TIFFRGBAImageGet(&rgba, raster.data(), width, height);
    // Done before the result is looked at, so that a failed read frees the reader's tables too.
    TIFFRGBAImageEnd(&rgba);
    if (got != 1) return Fail(error, Corrupt(*f));
    ReadMetadata(tif, &image->metadata);
    for (size_t i = 0; i < raster.size(); ++i) {
        const uint32_t p = raster[i];
        uint8_t* bgr = &image->bgr[3 * i];
        bgr[0] = static_cast<uint8_t>(TIFFGetB(p));
        bgr[1] = static_cast<uint8_t>(TIFFGetG(p));
        bgr[2] = static_cast<uint8_t>(TIFFGetR(p));
        if (!alpha) continue;
        const uint32_t a = TIFFGetA(p);
        image->alpha[i] = static_cast<uint8_t>(a);
        // Alpha 0 cannot be divided by, and 255 would change nothing.
        if (associated && a != 0 && a != 255) {
            for (int c = 0; c < 3; ++c) {
                // Rounded division: 64 at alpha 128 gives (16320 + 64) / 128 = 128. A colour above
                // its alpha, which proper associated data does not have, is held to 255: 200 at
                // alpha 100 would give 510.
                bgr[c] = static_cast<uint8_t>(std::min<uint32_t>(255, (bgr[c] * 255u + a / 2) / a));
            }
        }
    }
    return true;
}

// The metadata a TIFF can hold: profile, XMP, resolution.
void SetMetadata(TIFF* tif, const ImageMetadata& m) {
    if (!m.icc.empty()) {
        TIFFSetField(tif, TIFFTAG_ICCPROFILE, static_cast<uint32_t>(m.icc.size()), m.icc.data());
    }
    if (!m.xmp.empty()) {
        TIFFSetField(tif, TIFFTAG_XMLPACKET, static_cast<uint32_t>(m.xmp.size()), m.xmp.data());
    }
    using Unit = ImageMetadata::Unit;
    if (m.resolution_unit != Unit::kNone && m.x_resolution > 0 && m.y_resolution > 0) {
        // TIFF has no unit for metres, so such values are converted and stored per inch.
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

// Sets every tag before the first row, since libtiff fixes the layout once pixels are written.
// False as soon as a row or the directory fails.
bool Encode(TIFF* tif, const Image& image, const EncodeOptions& options) {
    const bool alpha = !image.alpha.empty();
    const uint32_t width = static_cast<uint32_t>(image.width);
    const uint16_t channels = alpha ? 4 : 3;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(image.height));
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, channels);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    // Has to follow the compression tag: the predictor belongs to the Deflate codec and is unknown
    // until that is chosen.
    TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    if (alpha) {
        // Matches what Decode leaves in an Image, where colours are not multiplied by alpha.
        const uint16_t extra = EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra);
    }
    // Strips of about 64 KiB of samples.
    const uint64_t row_bytes = uint64_t{width} * channels;
    // At width 1000 in RGB a row is 3000 bytes, so a strip holds 21 rows. A row over 64 KiB gives
    // 0, raised to 1. The width must be above 0.
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP,
                 static_cast<uint32_t>(std::max<uint64_t>(1, (64 << 10) / row_bytes)));
    SetMetadata(tif, image.metadata);
    std::vector<uint8_t> row(static_cast<size_t>(row_bytes));
    for (int32_t y = 0; y < image.height; ++y) {
        const uint8_t* src = image.bgr.data() + static_cast<size_t>(y) * width * 3;
        const uint8_t* a = alpha ? image.alpha.data() + static_cast<size_t>(y) * width : nullptr;
        for (size_t x = 0; x < width; ++x) {
            uint8_t* p = &row[x * channels];
            // The image holds BGR and the file RGB, so the outer two samples change places.
            p[0] = src[3 * x + 2];
            p[1] = src[3 * x + 1];
            p[2] = src[3 * x];
            if (alpha) p[3] = a[x];
        }
        // Rows go from top to bottom, as libtiff needs for compressed strips.
        if (TIFFWriteScanline(tif, row.data(), static_cast<uint32_t>(y), 0) != 1) return false;
        ReportRowsWritten(options, y + 1, image.height);
    }
    // Writes out the last strip and the directory. Asked for here because TIFFClose returns
    // nothing and could not report a failure.
    return TIFFWriteDirectory(tif) == 1;
}

}  // namespace

// The first two bytes give the byte order, "II" low byte first and "MM" high byte first; the next
// two hold 42 for classic TIFF or 43 for BigTIFF in that order.
SignatureMatch TiffSignature(const uint8_t* data, size_t size) {
    if (size < 4) return SignatureMatch::kNo;
    const bool classic = (data[0] == 'I' && data[1] == 'I' && data[2] == 42 && data[3] == 0) ||
                         (data[0] == 'M' && data[1] == 'M' && data[2] == 0 && data[3] == 42);
    const bool big = (data[0] == 'I' && data[1] == 'I' && data[2] == 43 && data[3] == 0) ||
                     (data[0] == 'M' && data[1] == 'M' && data[2] == 0 && data[3] == 43);
    return classic || big ? SignatureMatch::kYes : SignatureMatch::kNo;
}

bool ReadTiff(const uint8_t* data, size_t size, const DecodeLimits& limits, Image* image,
              std::string* error) {
    TiffFile f{data, nullptr, size, 0, {}, false};
    // No one allocation of libtiff's may take more than the memory left.
    const uint64_t left = limits.max_bytes > limits.held_bytes + kFixedDecodeBytes
                              ? limits.max_bytes - limits.held_bytes - kFixedDecodeBytes
                              : 1;
    bool ok = false;
    TIFF* tif = nullptr;
    try {
        // `left` is at least 1, because Open takes 0 as no cap. With a limit of 100 MiB and 10 MiB
        // held, it is 89 MiB.
        tif = Open(&f, "r", left);
        if (tif == nullptr) {
            *error = Corrupt(f);
        } else {
            ok = Decode(tif, &f, limits, image, error);
        }
    } catch (const std::bad_alloc&) {
        *error = "out of memory";
        ok = false;
    }
    // The one place the file is closed, whether Decode succeeded, returned early or threw.
    if (tif != nullptr) TIFFClose(tif);
    if (!ok) {
        // A failed decode may have filled part of the image; the caller gets neither pixels nor
        // metadata from it.
        image->bgr.clear();
        image->alpha.clear();
        image->metadata = ImageMetadata{};
    }
    return ok;
}

// libtiff seeks back to finish the file's header, so the file is made in
// memory and handed to the sink whole.
bool WriteTiff(const Image& image, const EncodeOptions& options, ByteSink* sink,
               std::string* error) {
    std::vector<uint8_t> out;
    TiffFile f{nullptr, &out, 0, 0, {}, false};
    TIFF* tif = Open(&f, "w", 0);
    bool ok = false;
    try {
        ok = tif != nullptr && Encode(tif, image, options);
    } catch (const std::bad_alloc&) {
        // Takes the place of any libtiff message, so that the error names the lack of memory.
        std::snprintf(f.message, sizeof f.message, "out of memory");
        f.failed = true;
    }
    // Closing may still write through WriteProc, so it comes while `f` and `out` are alive and
    // before the bytes go to the sink.
    if (tif != nullptr) TIFFClose(tif);
    if (!ok) {
        *error = std::string("cannot encode TIFF (") + (f.failed ? f.message : "libtiff failed") + ")";
        return false;
    }
    // From here on, false with an empty `error` means that the sink did not take the bytes, not
    // that encoding failed.
    error->clear();
    return sink->write(sink, out.data(), out.size());
}
