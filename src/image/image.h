// SPDX-License-Identifier: MIT
// Image files for the command-line tool: an in-memory picture, and one
// registry of the formats the tool knows, each with its signature test, its
// reader and its writer. Readers work on byte buffers and writers hand their
// bytes to a sink, never to files of their own, so that each can be fed
// arbitrary data and nothing else decides where the bytes go.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

// Memory for a picture's bytes: a large block is placed where the system can
// back it with large pages, since faulting in a fresh picture 4 KiB at a time
// costs more than every pass over its pixels together. Throws std::bad_alloc.
void* AllocatePixelMemory(size_t bytes);
void FreePixelMemory(void* memory, size_t bytes);
// Touches every page of `bytes` at `memory` (contents unspecified after) on
// the calling thread and up to `helper_threads` more, so that a decoder
// writing the picture in order meets no fresh page.
void FaultInPixelMemory(uint8_t* memory, size_t bytes, int32_t helper_threads);

// Storage for pixels that leaves new elements unset: decoders that write
// every byte of the picture need not clear it first.
template <typename T>
struct UnsetAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = UnsetAllocator<U>;
    };
    UnsetAllocator() = default;
    template <typename U>
    UnsetAllocator(const UnsetAllocator<U>&) noexcept {}
    T* allocate(size_t n) { return static_cast<T*>(AllocatePixelMemory(n * sizeof(T))); }
    void deallocate(T* p, size_t n) noexcept { FreePixelMemory(p, n * sizeof(T)); }
    template <typename U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};
using PixelBytes = std::vector<uint8_t, UnsetAllocator<uint8_t>>;

// Pixels compare with plain byte vectors by their bytes.
inline bool operator==(const PixelBytes& a, const std::vector<uint8_t>& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}
inline bool operator==(const std::vector<uint8_t>& a, const PixelBytes& b) { return b == a; }
inline bool operator!=(const PixelBytes& a, const std::vector<uint8_t>& b) { return !(a == b); }
inline bool operator!=(const std::vector<uint8_t>& a, const PixelBytes& b) { return !(b == a); }

// What a file says about its picture besides the pixels, kept from input to
// output wherever the output's format can hold it. Blocks are the file's own
// bytes: nothing is rebuilt, so nothing is lost that the tool does not know.
struct ImageMetadata {
    std::vector<uint8_t> icc;   // an ICC profile, whole
    std::vector<uint8_t> exif;  // from the TIFF header on ("II*\0" or "MM\0*")
    std::vector<uint8_t> xmp;   // the XMP packet
    // Pixels per unit; kAspect gives only the ratio of width to height.
    enum class Unit : uint8_t { kNone, kAspect, kInch, kCentimetre, kMetre };
    Unit resolution_unit = Unit::kNone;
    double x_resolution = 0;
    double y_resolution = 0;
    // PNG's own: tEXt, zTXt and iTXt chunks as stored (type, then data),
    // and the colour-space chunks' data as stored; empty when absent.
    std::vector<std::vector<uint8_t>> png_text;
    std::vector<uint8_t> png_gama;  // 4 bytes
    std::vector<uint8_t> png_chrm;  // 32 bytes
    std::vector<uint8_t> png_srgb;  // 1 byte
    std::vector<std::vector<uint8_t>> jpeg_comments;  // COM segments' data
    // Photoshop's image resources ("8BIM" blocks), IPTC's among them, as a
    // JPEG's APP13 segments and a TIFF's tag 34377 hold them.
    std::vector<uint8_t> photoshop;
    // How a JPEG was coded, for a JPEG written from it to be coded alike:
    // the quality whose scaled standard tables come nearest its quantisation
    // tables (0: no JPEG), and its chroma subsampling as the luma's sampling
    // factors over the chroma's (1 x 1 is 4:4:4, 2 x 1 4:2:2, 2 x 2 4:2:0;
    // 0 x 0: none, as in a gray JPEG). Not metadata a user would strip.
    int32_t jpeg_quality = 0;
    int32_t jpeg_h_subsampling = 0;
    int32_t jpeg_v_subsampling = 0;
    // Blocks the reader dropped as damaged, one line each, for the tool to
    // say as warnings.
    std::vector<std::string> warnings;
};

// The text of each Comment a PNG's tEXt or uncompressed iTXt chunks hold
// (png_text), for formats that keep comments of their own: each format
// carries the other's comments as its own, as other programs do.
std::vector<std::vector<uint8_t>> PngTextComments(const ImageMetadata& metadata);

// Pixels per metre for a resolution given in any unit, 0 for none or an
// aspect ratio alone.
double PixelsPerMetre(ImageMetadata::Unit unit, double value);
// Pixels per inch likewise. Pixels per metre are whole numbers, so a whole
// number of pixels per inch comes back as a near one: within half a step
// of a whole number it is that number (2835 per metre: 72 per inch).
double PixelsPerInch(ImageMetadata::Unit unit, double value);

// The Orientation tag (1..8) of an Exif block's first IFD; 1 when the block
// has none or it cannot be read.
int32_t ExifOrientation(const std::vector<uint8_t>& exif);
// Sets that tag to 1 where the block has it.
void ClearExifOrientation(std::vector<uint8_t>* exif);
// Whether `exif` starts as a TIFF structure whose first IFD lies inside it.
bool IsExifBlock(const std::vector<uint8_t>& exif);
// Whether `icc` is as long as its header says and carries the profile
// signature: a profile cut short or pieced together wrongly is not.
bool IsIccProfile(const std::vector<uint8_t>& icc);

// Rows top first as the picture is displayed, whatever the file's storage
// order. `bgr` holds 3 * width bytes per row, B G R, the layout of the
// filter's row buffer. `alpha` is empty, or width bytes per row; the filter
// never sees it and writers that can store it get it back as it was read.
struct Image {
    int32_t width = 0;
    int32_t height = 0;
    PixelBytes bgr;
    PixelBytes alpha;
    ImageMetadata metadata;
};

// Turns `image` upright as Exif orientation `o` (2..8) says and sets the
// orientation its Exif block holds to 1. A second copy of the pixels is held
// while it turns.
void OrientImage(Image* image, int32_t o);

// Puts `rows` rows as stored, from stored row `first_row` on, of a picture
// stored `stored_width` x `stored_height`, where Exif orientation `o` (1..8)
// says they go in *image, which is already its upright size; `alpha` is
// null when the picture has none. Setting the orientation its Exif block
// holds to 1 and swapping the resolutions is the caller's (OrientMetadata).
void PlaceOrientedRows(Image* image, int32_t o, int32_t stored_width, int32_t stored_height,
                       int32_t first_row, int32_t rows, const uint8_t* bgr, const uint8_t* alpha);
void OrientMetadata(ImageMetadata* metadata, int32_t o);

// Told how far a reader has come: `done` of `total` steps of its decoding,
// rows as a rule, or whatever a multi-pass decoder counts over its passes
// together. Called at most once a row, so that it may cost a call and a
// division but nothing per pixel.
struct ReadProgress {
    void (*rows_done)(ReadProgress* self, int64_t done, int64_t total);
};

// Told by a decoder that streams which of the file's bytes it is done with,
// [offset, offset + size), so that a large mapped input need not stay in
// memory whole while its rows go by. A hint: the bytes stay readable.
struct InputRelease {
    void (*done_with)(InputRelease* self, uint64_t offset, uint64_t size);
};

// Guards against files whose header promises more than the machine should be
// asked for, checked from the header before any pixel memory is taken.
// `max_bytes` bounds everything one decode holds at once: the file's bytes,
// the picture, and what the decoder allocates besides (row and coefficient
// buffers, row pointers, chunks).
struct DecodeLimits {
    uint64_t max_pixels = 100'000'000;
    uint64_t max_bytes = uint64_t{2048} << 20;
    uint64_t held_bytes = 0;  // already held for this decode; ReadImage adds the file's
    // Threads the decode may start besides the caller's, to fault in a large
    // picture's fresh pages at once rather than one after another, and where
    // the format allows, to decode pieces of the file side by side (TIFF's
    // strips and tiles). The pixels are the same for every count.
    int32_t helper_threads = 0;
    ReadProgress* progress = nullptr;  // null: nobody is told
    InputRelease* release = nullptr;   // null: the bytes stay
    // False when no metadata will be kept (--strip): compressed blocks are
    // then skipped without being inflated. Exif is read all the same, for
    // the orientation.
    bool metadata = true;
};

// What one metadata block may grow to when a reader inflates it: as large
// as the largest ICC profile JPEG can carry, so that a small file cannot ask
// for gigabytes of text.
constexpr uint64_t kMaxInflatedMetadataBytes = uint64_t{16} << 20;

// Tells the holder of the file's bytes which ones a decoder will not read
// again (see InputRelease).
inline void ReleaseInput(const DecodeLimits& limits, uint64_t offset, uint64_t size) {
    if (limits.release != nullptr && size > 0) limits.release->done_with(limits.release, offset, size);
}

inline void ReportRowsRead(const DecodeLimits& limits, int64_t done, int64_t total) {
    if (limits.progress != nullptr && total > 0) limits.progress->rows_done(limits.progress, done, total);
}

// Told how far a writer has come: `done` of `total` rows encoded.
struct WriteProgress {
    void (*rows_done)(WriteProgress* self, int32_t done, int32_t total);
};

struct EncodeOptions {
    // 1..100; 0: the quality of the JPEG read (ImageMetadata::jpeg_quality),
    // else 90.
    int32_t jpeg_quality = 0;
    // JPEG chroma subsampling, as ImageMetadata holds it; 0 x 0: the JPEG
    // read's, else 2 x 2 (4:2:0).
    int32_t jpeg_h_subsampling = 0;
    int32_t jpeg_v_subsampling = 0;
    int32_t webp_quality = 0;     // 1..100 for lossy WebP; 0 writes it lossless
    // 1..100 for lossy HEIC, AVIF and JPEG XL; 0 writes them lossless.
    int32_t lossy_quality = 0;
    int32_t png_compression = 6;  // 0 (none, fastest) .. 9 (smallest)
    int32_t webp_effort = 6;      // 0 (fastest) .. 9 (smallest)
    // Threads a writer may use: 0 for the machine's cores. The bytes written
    // are the same for every count.
    int32_t threads = 0;
    WriteProgress* progress = nullptr;
    // Where a writer says what of the metadata its format could not hold
    // and it left out, one line each; null: nobody is told.
    std::vector<std::string>* warnings = nullptr;
    // What the writer may allocate for itself (its buffers, its encoder's,
    // the copies of the metadata it makes), the picture it is given not
    // counted: a writer that would need more refuses before allocating, and
    // one that works on several threads starts no more than fit.
    uint64_t max_bytes = UINT64_MAX;
};

// Bytes of the metadata blocks a writer may copy: profile, Exif, XMP,
// Photoshop's resources, text.
uint64_t MetadataBlockBytes(const ImageMetadata& metadata);
// False, with "cannot encode LABEL: ..., limit N MiB" in *error, when a
// writer's `need` exceeds options.max_bytes.
bool CheckEncodeMemory(const char* label, uint64_t need, const EncodeOptions& options,
                       std::string* error);

inline void ReportRowsWritten(const EncodeOptions& options, int32_t done, int32_t total) {
    if (options.progress != nullptr) options.progress->rows_done(options.progress, done, total);
}

// Where a writer puts the file, in pieces as it makes them. A concrete sink
// is a record whose first member is a ByteSink. `write` returns false when
// the bytes could not be taken; the writer then stops and returns false
// with an empty message, since the sink knows why.
struct ByteSink {
    bool (*write)(ByteSink* sink, const uint8_t* data, size_t size);
    // Null, or writes at `offset` of the file (past its end: the bytes
    // between are made), for an encoder whose file is not made front to
    // back (a bottom-up bitmap). A sink that has it starts empty.
    bool (*write_at)(ByteSink* sink, uint64_t offset, const uint8_t* data, size_t size) = nullptr;
};

// A sink that appends to a vector; fails only when memory runs out.
struct VectorSink {
    ByteSink sink;
    std::vector<uint8_t>* out;
};
VectorSink MakeVectorSink(std::vector<uint8_t>* out);

// --- The registry ----------------------------------------------------------

enum class SignatureMatch {
    kNo,
    kDamaged,  // nearly this format's signature: worth naming as a damaged file
    kYes,
};

// The kinds of ImageMetadata a format's written files keep, as bits of
// FormatStorage::metadata; warnings are never written.
enum MetadataKept : uint32_t {
    kKeepsIcc = 1u << 0,
    kKeepsExif = 1u << 1,
    kKeepsXmp = 1u << 2,
    kKeepsResolution = 1u << 3,
    kKeepsPngChunks = 1u << 4,     // png_text, png_gama, png_chrm, png_srgb
    kKeepsJpegComments = 1u << 5,  // jpeg_comments
    kKeepsIptc = 1u << 6,          // photoshop: Photoshop's resources, IPTC among them
};

// What the format's files can hold, as the reader takes them and the writer
// makes them.
struct FormatStorage {
    bool alpha;            // written files keep the picture's alpha channel
    uint32_t metadata;     // MetadataKept bits: what written files keep of the metadata
    int32_t read_bits;     // the deepest samples the reader takes (reduced to 8 bits)
    int32_t written_bits;  // bits per sample written
    bool lossless;         // reading a written file back gives the same pixels
};

// Each reader fills *image and returns true, or returns false with a short
// lower-case description of the problem in *error (no file name, no final
// full stop). A message that starts with "unsupported" names a variant the
// reader does not handle; any other names a damaged or oversized file.
using ImageReader = bool (*)(const uint8_t* data, size_t size, const DecodeLimits& limits,
                             Image* image, std::string* error);
// Each writer hands the whole file to `sink`, or returns false with a reason
// (empty when the sink refused the bytes).
using ImageWriter = bool (*)(const Image& image, const EncodeOptions& options, ByteSink* sink,
                             std::string* error);

// --- Rows as they come --------------------------------------------------------
//
// A format that can give its rows one block after another, top first, has a
// decoder; one that can take them so has an encoder. A run then holds a few
// blocks of rows, never the picture. The whole-picture reader and writer of
// such a format are its decoder and encoder run over every row at once.

// Whether a decoder or encoder was opened to go row by row; or this file
// must be held whole (an interlaced PNG, an Exif rotation, a bottom-up
// bitmap made for a sink that cannot seek), in which case nothing is left
// open and the format's whole-picture reader or writer does the work; or
// it failed, with the reason.
enum class RowStream { kRows, kWhole, kFailed };

// What a decoder knows before the first row, and what an encoder is told.
struct ImageHeader {
    int32_t width = 0;
    int32_t height = 0;
    bool alpha = false;
    ImageMetadata metadata;
    // What the decoder holds while it runs besides the file's bytes and the
    // rows it hands out (row buffers, tables), for the caller's limits.
    uint64_t held_bytes = 0;
    // Of the limits' helper threads, those the decoder keeps busy while it
    // is open; the caller may give the others to other work.
    int32_t helper_threads = 0;
    // The Exif orientation (1..8) of the rows as stored, width and height
    // as stored: a picture to be turned upright is held whole, its rows put
    // in their places as they come (PlaceOrientedRows), so never streamed.
    int32_t orientation = 1;
};

// What an encoder is told of a picture held whole.
ImageHeader HeaderOf(const Image& image);

// An open decoder. `read_rows` decodes the next `rows` rows, top first:
// 3 * width bytes each, B G R, one after another at `bgr`, and when the
// header has alpha, width bytes each at `alpha`. It reports its progress
// through the limits it was opened with. False with a reason as a reader's;
// nothing more may be asked of it then but to close.
struct RowDecoder {
    void* state = nullptr;
    bool (*read_rows)(RowDecoder* self, int32_t rows, uint8_t* bgr, uint8_t* alpha,
                      std::string* error) = nullptr;
    void (*close)(RowDecoder* self) = nullptr;
};

// Reads the header and the metadata of `data`, which must stay in place
// while the decoder is open. The decoder checks the size against the limits.
using DecoderOpener = RowStream (*)(const uint8_t* data, size_t size, const DecodeLimits& limits,
                                    ImageHeader* header, RowDecoder* decoder, std::string* error);

// An open encoder: `write_rows` takes the next `rows` rows as a decoder
// gives them (alpha null when the header has none), `finish` the end of the
// file once every row is in. Each reports its progress through the options
// it was opened with. False with a reason as a writer's (empty when the sink
// refused the bytes).
struct RowEncoder {
    void* state = nullptr;
    bool (*write_rows)(RowEncoder* self, int32_t rows, const uint8_t* bgr, const uint8_t* alpha,
                       std::string* error) = nullptr;
    bool (*finish)(RowEncoder* self, std::string* error) = nullptr;
    void (*close)(RowEncoder* self) = nullptr;
};

using EncoderOpener = RowStream (*)(const ImageHeader& header, const EncodeOptions& options,
                                    ByteSink* sink, RowEncoder* encoder, std::string* error);

// Closes an open decoder or encoder; one never opened or already closed is
// left alone.
void CloseDecoder(RowDecoder* decoder);
void CloseEncoder(RowEncoder* encoder);

// --- Pages and frames ----------------------------------------------------------
//
// A file may hold several pictures: the pages of a TIFF, the frames of an
// animated GIF or WebP. They are read and written one after another, each
// held whole and let go before the next, so that a run holds one page at a
// time. An animation's frames come as a viewer shows them, composed on the
// canvas, each the canvas's size; a format whose files are animations is
// written with whole frames too, so that the same frames give the same file.

// What a file of pages says of all of them.
struct PageSequence {
    int32_t count = 0;        // pages or frames, 1 or more
    bool animation = false;   // frames over one canvas, shown in turn
    int32_t loop_count = 0;   // an animation's showings: 0 for ever
    // An animation's canvas colour where no frame covers it, as A R G B
    // from the top byte down.
    uint32_t background = 0;
};

// One page as read: its picture (with its own metadata), and for an
// animation's frame how long it is shown.
struct Page {
    Image image;
    int32_t duration_ms = 0;
};

// An open reader of pages. `read_page` reads the next page into *page, or
// with `page` null reads past it. It checks each page against the limits it
// was opened with, max_pixels included, since each page is held whole. False
// with a reason as a reader's; nothing more may be asked of it then but to
// close.
struct PageDecoder {
    void* state = nullptr;
    bool (*read_page)(PageDecoder* self, Page* page, std::string* error) = nullptr;
    void (*close)(PageDecoder* self) = nullptr;
};

// Reads what the file says of its pages; `data` must stay in place while
// the reader is open. A file of one page is a sequence of one.
using PageDecoderOpener = bool (*)(const uint8_t* data, size_t size, const DecodeLimits& limits,
                                   PageSequence* sequence, PageDecoder* decoder,
                                   std::string* error);

// An open writer of pages: `write_page` takes each page in turn (all of
// `sequence.count`), `finish` the end of the file. False with a reason as a
// writer's (empty when the sink refused the bytes).
struct PageEncoder {
    void* state = nullptr;
    bool (*write_page)(PageEncoder* self, const Page& page, std::string* error) = nullptr;
    bool (*finish)(PageEncoder* self, std::string* error) = nullptr;
    void (*close)(PageEncoder* self) = nullptr;
};

using PageEncoderOpener = bool (*)(const PageSequence& sequence, const EncodeOptions& options,
                                   ByteSink* sink, PageEncoder* encoder, std::string* error);

void ClosePageDecoder(PageDecoder* decoder);
void ClosePageEncoder(PageEncoder* encoder);

// What reading and writing the format take, in nanoseconds a pixel on one
// core for a photograph of some megapixels at the default options: rough
// figures, enough to give each stage of a run its fair share of the
// progress bar (docs/benchmarks.md has the runs they come from).
struct FormatCost {
    int32_t read;
    int32_t write;
};

// One row of the registry. Everything the tool says or decides about a
// format comes from here: detection, --format, --help, output names, the
// messages, the fuzz targets. Each codec defines its own row in its own
// file, named kNameFormat after its name ("png": kPngFormat); the registry
// lists the rows in the order of the build's list of formats
// (QZ_IMAGE_FORMATS in src/image/CMakeLists.txt).
struct ImageFormat {
    const char* name;            // lower case: --format, fuzz target names
    const char* label;           // as in messages: "PNG"
    const char* extensions[4];   // lower case, no dot; the first is given to new files
    SignatureMatch (*signature)(const uint8_t* data, size_t size);
    // The whole-picture reader and writer: for formats without a row
    // decoder or encoder, and for the files these hand back as kWhole.
    // Null where that never happens.
    ImageReader read;
    ImageWriter write;
    DecoderOpener open_decoder;
    EncoderOpener open_encoder;
    FormatStorage storage;
    FormatCost cost;
    const char* help;            // lines for --help, '\n' between them
    // Files of several pages or frames: null for a format whose files hold
    // one picture (its reader then gives a sequence of one).
    PageDecoderOpener open_pages = nullptr;
    PageEncoderOpener open_page_encoder = nullptr;
    // For a format without a writer: why, as the message's end
    // ("GIF holds at most 256 colours").
    const char* why_read_only = nullptr;
};

// The rows in order, walked as `for (const ImageFormat& format : ImageFormats())`.
struct FormatList {
    struct Iterator {
        const ImageFormat* const* at;
        const ImageFormat& operator*() const { return **at; }
        Iterator& operator++() {
            ++at;
            return *this;
        }
        bool operator!=(const Iterator& other) const { return at != other.at; }
    };
    const ImageFormat* const* first;
    size_t count;
    Iterator begin() const { return {first}; }
    Iterator end() const { return {first + count}; }
    size_t size() const { return count; }
    const ImageFormat& operator[](size_t i) const { return *first[i]; }
};

FormatList ImageFormats();

// The format of that name ("png"), or of that extension ("jpg"); null for
// any other.
const ImageFormat* FindFormat(const std::string& name);

// The format an output file name asks for, from its extension (any case);
// null for a name without one the registry knows.
const ImageFormat* FormatForFileName(const std::string& name);

// The format whose signature starts `data`; null when none does.
const ImageFormat* DetectFormat(const uint8_t* data, size_t size);

// The registry's lists as the tool's messages say them: the names and
// extensions of the formats that can be written, "bmp, ppm, png or jpeg",
// ".bmp, .ppm, .png or .jpg", and the labels of all, "BMP, PPM, PNG or GIF".
std::string FormatNames();
std::string FormatExtensions();
std::string FormatLabels();

// What the formats keep of a picture's metadata, for --help: "the ICC
// profile (PNG, JPEG), the resolution (BMP, PNG), ..., JPEG comments", one
// phrase for each kind that some row keeps.
std::string KeptMetadataText();

// `name` with its extension replaced by the one `format` gives new files.
std::string WithFormatExtension(const std::string& name, const ImageFormat& format);

// Detects the format from the data's signature and calls its reader.
bool ReadImage(const uint8_t* data, size_t size, const DecodeLimits& limits, Image* image,
               std::string* error);

// The reader of `format`, whatever the data's signature says.
bool ReadImageAs(const ImageFormat& format, const uint8_t* data, size_t size,
                 const DecodeLimits& limits, Image* image, std::string* error);

bool WriteImage(const Image& image, const ImageFormat& format, const EncodeOptions& options,
                ByteSink* sink, std::string* error);
// Whether the format has a writer; one that has none is read only.
bool CanWrite(const ImageFormat& format);
// Why `format` cannot be written, naming the formats that keep the pixels:
// for a read-only format's message.
std::string ReadOnlyReason(const ImageFormat& format);

// A reader of `format`'s pages; for a format whose files hold one picture,
// a reader of that one (a sequence of one page) through its reader.
bool OpenPageReader(const ImageFormat& format, const uint8_t* data, size_t size,
                    const DecodeLimits& limits, PageSequence* sequence, PageDecoder* decoder,
                    std::string* error);
bool WriteImage(const Image& image, const ImageFormat& format, const EncodeOptions& options,
                std::vector<uint8_t>* out, std::string* error);

// --- BMP on its own, for the Windows test host -----------------------------

bool ReadBmp(const uint8_t* data, size_t size, const DecodeLimits& limits, Image* image,
             std::string* error);
// 24-bit bottom-up, or 32-bit with an alpha mask when the image has alpha.
bool WriteBmp(const Image& image, ByteSink* sink, std::string* error);
bool WriteBmp(const Image& image, std::vector<uint8_t>* out, std::string* error);

// --- Shared by the readers ---------------------------------------------------

// The whole picture from an open decoder and its header, turned upright as
// the header's orientation says (held once at its upright size, a block of
// rows beside it), the header's metadata moved in. max_pixels is checked;
// the decoder is closed.
bool ReadWholeImage(RowDecoder* decoder, ImageHeader* header, const DecodeLimits& limits,
                    Image* image, std::string* error);

// What a decode needs besides the picture itself and limits.held_bytes:
// `per_pixel` bytes for each pixel (a decode buffer) and `fixed` bytes (row
// and coefficient buffers, tables).
struct DecodeMemory {
    uint64_t per_pixel = 0;
    uint64_t fixed = 0;
};

// For a decoder that streams: false with a message when a width x height
// picture cannot go through the filter's row buffer, has more than
// max_pixels pixels, or `memory` (what the decoder holds) exceeds the limits.
bool CheckStreamedImageSize(uint64_t width, uint64_t height, DecodeMemory memory,
                            const DecodeLimits& limits, std::string* error);

// False with a message when a width x height picture and `memory` exceed the
// limits or the sizes the filter's row buffer can hold. A limit's message
// ends "limit N pixels)" or "limit N MiB)", so that a program can add which
// of its options raises it.
bool CheckImageSize(uint64_t width, uint64_t height, DecodeMemory memory, bool with_alpha,
                    const DecodeLimits& limits, std::string* error);

// "image too large: " + `picture` + ", limit N pixels", N being
// limits.max_pixels: what a reader says when it would hold more than that.
std::string OverPixelLimit(const std::string& picture, const DecodeLimits& limits);

// Which of the limits a reader's message says the file passed, from the
// words such messages end with (", limit N pixels", ", limit N MiB"), so
// that a program can add which of its settings sets that limit.
enum class DecodeLimit { kNone, kPixels, kBytes };
DecodeLimit LimitInMessage(const std::string& message);

// CheckImageSize, then allocates image->bgr (and image->alpha when
// `with_alpha`) zero-filled.
bool AllocateImage(uint64_t width, uint64_t height, DecodeMemory memory, bool with_alpha,
                   const DecodeLimits& limits, Image* image, std::string* error);
// The same, the bytes left unset: for decoders that write every one of them
// (or fail).
bool AllocateImageForOverwrite(uint64_t width, uint64_t height, DecodeMemory memory,
                               bool with_alpha, const DecodeLimits& limits, Image* image,
                               std::string* error);
