// Image files for the command-line tool: an in-memory picture, and one
// registry of the formats the tool knows, each with its signature test, its
// reader and its writer. Readers work on byte buffers and writers hand their
// bytes to a sink, never to files of their own, so that each can be fed
// arbitrary data and nothing else decides where the bytes go.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Rows top first as the picture is displayed, whatever the file's storage
// order. `bgr` holds 3 * width bytes per row, B G R, the layout of the
// filter's row buffer. `alpha` is empty, or width bytes per row; the filter
// never sees it and writers that can store it get it back as it was read.
struct Image {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint8_t> bgr;
    std::vector<uint8_t> alpha;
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
};

struct EncodeOptions {
    int32_t jpeg_quality = 90;    // 1..100
    int32_t png_compression = 6;  // 0 (none, fastest) .. 9 (smallest)
    // Threads a writer may use: 0 for the machine's cores. The bytes written
    // are the same for every count.
    int32_t threads = 0;
};

// Where a writer puts the file, in pieces as it makes them. A concrete sink
// is a record whose first member is a ByteSink. `write` returns false when
// the bytes could not be taken; the writer then stops and returns false
// with an empty message, since the sink knows why.
struct ByteSink {
    bool (*write)(ByteSink* sink, const uint8_t* data, size_t size);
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

// What the format's files can hold, as the reader takes them and the writer
// makes them.
struct FormatStorage {
    bool alpha;            // written files keep the picture's alpha channel
    bool metadata;         // the format could carry metadata (none is copied yet)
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

// One row of the registry. Everything the tool says or decides about a
// format comes from here: detection, --format, --help, output names, the
// messages, the fuzz targets. The reader and writer take a whole picture
// today; moving to rows means giving the row a decoder (the header, then the
// next rows) and an encoder (rows in) instead, which only ReadImage and
// WriteImage call.
struct ImageFormat {
    const char* name;            // lower case: --format, fuzz target names
    const char* label;           // as in messages: "PNG"
    const char* extensions[4];   // lower case, no dot; the first is given to new files
    SignatureMatch (*signature)(const uint8_t* data, size_t size);
    ImageReader read;
    ImageWriter write;
    FormatStorage storage;
    const char* help;            // lines for --help, '\n' between them
};

struct FormatList {
    const ImageFormat* first;
    size_t count;
    const ImageFormat* begin() const { return first; }
    const ImageFormat* end() const { return first + count; }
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

// The registry's lists as the tool's messages say them:
// "bmp, ppm, png or jpeg", ".bmp, .ppm, .png or .jpg", "BMP, PPM, PNG or JPEG".
std::string FormatNames();
std::string FormatExtensions();
std::string FormatLabels();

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
bool WriteImage(const Image& image, const ImageFormat& format, const EncodeOptions& options,
                std::vector<uint8_t>* out, std::string* error);

// --- BMP on its own, for the Windows test host -----------------------------

bool ReadBmp(const uint8_t* data, size_t size, const DecodeLimits& limits, Image* image,
             std::string* error);
// 24-bit bottom-up, or 32-bit with an alpha mask when the image has alpha.
bool WriteBmp(const Image& image, ByteSink* sink, std::string* error);
bool WriteBmp(const Image& image, std::vector<uint8_t>* out, std::string* error);

// --- Shared by the readers ---------------------------------------------------

// What a decode needs besides the picture itself and limits.held_bytes:
// `per_pixel` bytes for each pixel (a decode buffer) and `fixed` bytes (row
// and coefficient buffers, tables).
struct DecodeMemory {
    uint64_t per_pixel = 0;
    uint64_t fixed = 0;
};

// False with a message when a width x height picture and `memory` exceed the
// limits or the sizes the filter's row buffer can hold.
bool CheckImageSize(uint64_t width, uint64_t height, DecodeMemory memory, bool with_alpha,
                    const DecodeLimits& limits, std::string* error);

// CheckImageSize, then allocates image->bgr (and image->alpha when
// `with_alpha`) zero-filled.
bool AllocateImage(uint64_t width, uint64_t height, DecodeMemory memory, bool with_alpha,
                   const DecodeLimits& limits, Image* image, std::string* error);
