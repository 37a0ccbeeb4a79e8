// Image files for the command-line tool: an in-memory picture and the readers
// and writers of the formats the tool knows. Readers and writers work on byte
// buffers only, never on files, so that each can be fed arbitrary data.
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

enum class ImageFormat { kBmp, kPpm, kPng, kJpeg };

// Guards against files whose header promises more than the machine should be
// asked for: both are checked from the header, before any pixel memory is
// allocated.
struct DecodeLimits {
    uint64_t max_pixels = 100'000'000;
    uint64_t max_bytes = uint64_t{2048} << 20;  // pixel memory of one decode
};

struct EncodeOptions {
    int32_t jpeg_quality = 90;  // 1..100
};

// Short lower-case name, as in messages and --help: "bmp", "ppm", "png", "jpeg".
const char* FormatName(ImageFormat format);

// The format whose signature starts `data`; false when none does.
bool DetectImageFormat(const uint8_t* data, size_t size, ImageFormat* format);

// The format an output file name asks for, from its extension (any case):
// .bmp, .ppm/.pnm, .png, .jpg/.jpeg/.jpe. False for anything else.
bool FormatFromFileName(const std::string& name, ImageFormat* format);

// Each reader fills *image and returns true, or returns false with a short
// lower-case description of the problem in *error (no file name, no final
// full stop). A message that starts with "unsupported" names a variant the
// reader does not handle; any other names a damaged or oversized file.
bool ReadBmp(const uint8_t* data, size_t size, const DecodeLimits& limits, Image* image,
             std::string* error);
bool ReadPpm(const uint8_t* data, size_t size, const DecodeLimits& limits, Image* image,
             std::string* error);
bool ReadPng(const uint8_t* data, size_t size, const DecodeLimits& limits, Image* image,
             std::string* error);
bool ReadJpeg(const uint8_t* data, size_t size, const DecodeLimits& limits, Image* image,
              std::string* error);

// Detects the format from the data's signature and calls its reader.
bool ReadImage(const uint8_t* data, size_t size, const DecodeLimits& limits, Image* image,
               std::string* error);

// The reader of `format`, whatever the data's signature says.
bool ReadImageAs(ImageFormat format, const uint8_t* data, size_t size, const DecodeLimits& limits,
                 Image* image, std::string* error);

// Writers append the whole file to *out. BMP is 24-bit bottom-up, or 32-bit
// with an alpha mask when the image has alpha; PPM is binary P6 with maxval
// 255; PNG is 8-bit RGB or RGBA; JPEG is baseline YCbCr and drops alpha, as
// does PPM.
bool WriteBmp(const Image& image, std::vector<uint8_t>* out, std::string* error);
bool WritePpm(const Image& image, std::vector<uint8_t>* out, std::string* error);
bool WritePng(const Image& image, std::vector<uint8_t>* out, std::string* error);
bool WriteJpeg(const Image& image, const EncodeOptions& options, std::vector<uint8_t>* out,
               std::string* error);

bool WriteImage(const Image& image, ImageFormat format, const EncodeOptions& options,
                std::vector<uint8_t>* out, std::string* error);

// Shared by the readers: false with a message when a width x height picture
// with `bytes_per_pixel` bytes of decode memory per pixel exceeds the limits
// or the sizes the filter's row buffer can hold; otherwise allocates
// image->bgr (and image->alpha when `with_alpha`) zero-filled.
bool AllocateImage(uint64_t width, uint64_t height, uint64_t bytes_per_pixel, bool with_alpha,
                   const DecodeLimits& limits, Image* image, std::string* error);
