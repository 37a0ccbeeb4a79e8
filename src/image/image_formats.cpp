// The registry of image formats. A new format is a codec file with its
// signature test, reader and writer, and one row below.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "image.h"

// The codecs' entry points, which nothing but the registry names.
SignatureMatch BmpSignature(const uint8_t* data, size_t size);
RowStream OpenBmpDecoder(const uint8_t* data, size_t size, const DecodeLimits& limits,
                         ImageHeader* header, RowDecoder* decoder, std::string* error);
RowStream OpenBmpEncoder(const ImageHeader& header, const EncodeOptions& options, ByteSink* sink,
                         RowEncoder* encoder, std::string* error);
bool WriteBmpImage(const Image& image, const EncodeOptions& options, ByteSink* sink,
                   std::string* error);
SignatureMatch PpmSignature(const uint8_t* data, size_t size);
RowStream OpenPpmDecoder(const uint8_t* data, size_t size, const DecodeLimits& limits,
                         ImageHeader* header, RowDecoder* decoder, std::string* error);
RowStream OpenPpmEncoder(const ImageHeader& header, const EncodeOptions& options, ByteSink* sink,
                         RowEncoder* encoder, std::string* error);
SignatureMatch PngSignature(const uint8_t* data, size_t size);
bool ReadPng(const uint8_t* data, size_t size, const DecodeLimits& limits, Image* image,
             std::string* error);
RowStream OpenPngDecoder(const uint8_t* data, size_t size, const DecodeLimits& limits,
                         ImageHeader* header, RowDecoder* decoder, std::string* error);
RowStream OpenPngEncoder(const ImageHeader& header, const EncodeOptions& options, ByteSink* sink,
                         RowEncoder* encoder, std::string* error);
SignatureMatch TiffSignature(const uint8_t* data, size_t size);
RowStream OpenTiffDecoder(const uint8_t* data, size_t size, const DecodeLimits& limits,
                          ImageHeader* header, RowDecoder* decoder, std::string* error);
RowStream OpenTiffEncoder(const ImageHeader& header, const EncodeOptions& options, ByteSink* sink,
                          RowEncoder* encoder, std::string* error);
bool WriteTiff(const Image& image, const EncodeOptions& options, ByteSink* sink,
               std::string* error);
SignatureMatch WebpSignature(const uint8_t* data, size_t size);
bool ReadWebp(const uint8_t* data, size_t size, const DecodeLimits& limits, Image* image,
              std::string* error);
bool WriteWebp(const Image& image, const EncodeOptions& options, ByteSink* sink,
               std::string* error);
SignatureMatch JpegSignature(const uint8_t* data, size_t size);
RowStream OpenJpegDecoder(const uint8_t* data, size_t size, const DecodeLimits& limits,
                          ImageHeader* header, RowDecoder* decoder, std::string* error);
RowStream OpenJpegEncoder(const ImageHeader& header, const EncodeOptions& options, ByteSink* sink,
                          RowEncoder* encoder, std::string* error);

namespace {

// In the order --help lists them; detection tries them in this order too.
const ImageFormat kFormats[] = {
    {"bmp", "BMP", {"bmp", "dib"}, BmpSignature, ReadBmp, WriteBmpImage, OpenBmpDecoder,
     OpenBmpEncoder,
     {true, false, 8, 8, true}, {1, 3},
     "reads 1, 2, 4 and 8-bit palette images (also RLE4 and RLE8) and 16, 24\n"
     "and 32-bit images (also with bit fields), stored bottom-up or top-down;\n"
     "writes 24-bit, or 32-bit when the image has alpha. Keeps the resolution."},
    {"ppm", "PPM", {"ppm", "pnm"}, PpmSignature, nullptr, nullptr, OpenPpmDecoder, OpenPpmEncoder,
     {false, false, 16, 8, true}, {1, 3},
     "reads P1 to P6, plain and binary, of any maxval, and PAM (P7) of the\n"
     "tuple types RGB, GRAYSCALE and BLACKANDWHITE, each also with _ALPHA;\n"
     "writes P6 with maxval 255."},
    {"png", "PNG", {"png"}, PngSignature, ReadPng, nullptr, OpenPngDecoder,
     OpenPngEncoder,
     {true, true, 16, 8, true}, {18, 47},
     "reads every colour type and bit depth, interlaced or not, turned\n"
     "upright as its Exif orientation says. 16-bit samples are reduced to\n"
     "8 bits and written back as 8-bit, and an alpha channel (or tRNS\n"
     "transparency) passes through untouched. Writes 8-bit RGB or RGBA at\n"
     "--compression."},
    {"jpeg", "JPEG", {"jpg", "jpeg", "jpe"}, JpegSignature, nullptr, nullptr,
     OpenJpegDecoder, OpenJpegEncoder,
     {false, true, 8, 8, false}, {4, 3},
     "reads gray and colour, baseline or progressive, turned upright as its\n"
     "Exif orientation says; writes at --quality. XMP of any size is written\n"
     "(over 64 KiB as extended XMP); Exif over 65,527 bytes and an ICC profile\n"
     "over 16,707,345 bytes (255 segments) are dropped with a warning."},
    {"tiff", "TIFF", {"tif", "tiff"}, TiffSignature, nullptr, WriteTiff, OpenTiffDecoder,
     OpenTiffEncoder,
     {true, true, 16, 8, true}, {16, 87},
     "reads the first page: 8 and 16-bit RGB, RGBA, gray and palette, in\n"
     "strips or tiles, uncompressed, LZW, Deflate, PackBits or JPEG, turned\n"
     "upright as its Orientation tag says; 16-bit gray is rounded to 8 bits,\n"
     "a palette's 16-bit colours are taken by their high byte;\n"
     "writes 8-bit RGB or RGBA, Deflate-compressed."},
    {"webp", "WebP", {"webp"}, WebpSignature, ReadWebp, WriteWebp, nullptr, nullptr,
     {true, true, 8, 8, true}, {21, 350},
     "reads lossy and lossless still images, with alpha; writes lossless\n"
     "(the filter's pixels exactly), or lossy when --quality is given."},
};

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// "a, b, c or d" of what `part` gives for each row.
template <typename Part>
std::string Listed(Part part) {
    std::string text;
    const size_t n = sizeof kFormats / sizeof kFormats[0];
    for (size_t i = 0; i < n; ++i) {
        if (i > 0) text += i + 1 == n ? " or " : ", ";
        text += part(kFormats[i]);
    }
    return text;
}

// Rows turned upright as they come: the picture is held once, at its
// upright size, and a block of rows beside it.
bool ReadTurned(RowDecoder* decoder, const ImageHeader& header, const DecodeLimits& limits,
                Image* image, std::string* error) {
    const bool swap = header.orientation >= 5;
    const uint64_t w = static_cast<uint64_t>(header.width);
    const uint64_t h = static_cast<uint64_t>(header.height);
    const uint64_t block_rows = std::clamp<uint64_t>((uint64_t{1} << 18) / (w * 3), 1, h);
    const DecodeMemory block{0, block_rows * w * (header.alpha ? 4 : 3)};
    if (!AllocateImageForOverwrite(swap ? h : w, swap ? w : h, block, header.alpha, limits, image,
                                   error)) {
        return false;
    }
    std::vector<uint8_t> bgr(static_cast<size_t>(block_rows * w * 3));
    std::vector<uint8_t> alpha(header.alpha ? static_cast<size_t>(block_rows * w) : 0);
    for (uint64_t y = 0; y < h; y += block_rows) {
        const int32_t rows = static_cast<int32_t>(std::min(block_rows, h - y));
        if (!decoder->read_rows(decoder, rows, bgr.data(), header.alpha ? alpha.data() : nullptr,
                                error)) {
            return false;
        }
        PlaceOrientedRows(image, header.orientation, header.width, header.height,
                          static_cast<int32_t>(y), rows, bgr.data(),
                          header.alpha ? alpha.data() : nullptr);
    }
    return true;
}

}  // namespace

FormatList ImageFormats() { return {kFormats, sizeof kFormats / sizeof kFormats[0]}; }

const ImageFormat* FindFormat(const std::string& name) {
    const std::string wanted = Lower(name);
    for (const ImageFormat& format : ImageFormats()) {
        if (wanted == format.name) return &format;
        for (const char* ext : format.extensions) {
            if (ext != nullptr && wanted == ext) return &format;
        }
    }
    return nullptr;
}

const ImageFormat* FormatForFileName(const std::string& name) {
    const size_t slash = name.find_last_of('/');
    const size_t dot = name.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return nullptr;
    const std::string ext = Lower(name.substr(dot + 1));
    for (const ImageFormat& format : ImageFormats()) {
        for (const char* known : format.extensions) {
            if (known != nullptr && ext == known) return &format;
        }
    }
    return nullptr;
}

const ImageFormat* DetectFormat(const uint8_t* data, size_t size) {
    for (const ImageFormat& format : ImageFormats()) {
        if (format.signature(data, size) == SignatureMatch::kYes) return &format;
    }
    return nullptr;
}

std::string FormatNames() {
    return Listed([](const ImageFormat& f) { return std::string(f.name); });
}

std::string FormatExtensions() {
    return Listed([](const ImageFormat& f) { return "." + std::string(f.extensions[0]); });
}

std::string FormatLabels() {
    return Listed([](const ImageFormat& f) { return std::string(f.label); });
}

std::string WithFormatExtension(const std::string& name, const ImageFormat& format) {
    const size_t dot = name.find_last_of('.');
    const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    return stem + "." + format.extensions[0];
}

bool ReadImage(const uint8_t* data, size_t size, const DecodeLimits& limits, Image* image,
               std::string* error) {
    if (size == 0) {
        *error = "empty file";
        return false;
    }
    const ImageFormat* format = DetectFormat(data, size);
    if (format != nullptr) return ReadImageAs(*format, data, size, limits, image, error);
    for (const ImageFormat& f : ImageFormats()) {
        if (f.signature(data, size) == SignatureMatch::kDamaged) {
            *error = "corrupt " + std::string(f.label) + " file (damaged signature)";
            return false;
        }
    }
    *error = "unsupported file type (not a " + FormatLabels() + " image)";
    return false;
}

bool ReadImageAs(const ImageFormat& format, const uint8_t* data, size_t size,
                 const DecodeLimits& limits, Image* image, std::string* error) {
    // The file's bytes are held while it decodes.
    DecodeLimits held = limits;
    held.held_bytes += size;
    // Every reader's stage starts at nothing and ends whole, whether it
    // reports the steps between or not.
    ReportRowsRead(held, 0, 1);
    RowStream opened = RowStream::kWhole;
    if (format.open_decoder != nullptr) {
        ImageHeader header;
        RowDecoder decoder;
        opened = format.open_decoder(data, size, held, &header, &decoder, error);
        if (opened == RowStream::kFailed) return false;
        if (opened == RowStream::kRows) {
            DecodeLimits whole = held;
            whole.held_bytes += header.held_bytes;
            const bool read = header.orientation == 1
                                  ? AllocateImageForOverwrite(static_cast<uint64_t>(header.width),
                                                              static_cast<uint64_t>(header.height),
                                                              {}, header.alpha, whole, image, error) &&
                                        decoder.read_rows(&decoder, header.height, image->bgr.data(),
                                                          header.alpha ? image->alpha.data() : nullptr,
                                                          error)
                                  : ReadTurned(&decoder, header, whole, image, error);
            CloseDecoder(&decoder);
            if (!read) {
                PixelBytes().swap(image->bgr);
                PixelBytes().swap(image->alpha);
                return false;
            }
            image->metadata = std::move(header.metadata);
            if (header.orientation != 1) OrientMetadata(&image->metadata, header.orientation);
        }
    }
    if (opened == RowStream::kWhole) {
        if (format.read == nullptr) {
            *error = "unsupported " + std::string(format.label) + " layout";
            return false;
        }
        if (!format.read(data, size, held, image, error)) return false;
    }
    ReportRowsRead(held, 1, 1);
    return true;
}

bool WriteImage(const Image& image, const ImageFormat& format, const EncodeOptions& options,
                ByteSink* sink, std::string* error) {
    if (format.open_encoder != nullptr) {
        const ImageHeader header = HeaderOf(image);
        RowEncoder encoder;
        const RowStream opened = format.open_encoder(header, options, sink, &encoder, error);
        if (opened == RowStream::kFailed) return false;
        if (opened == RowStream::kRows) {
            const bool written =
                encoder.write_rows(&encoder, image.height, image.bgr.data(),
                                   header.alpha ? image.alpha.data() : nullptr, error) &&
                encoder.finish(&encoder, error);
            CloseEncoder(&encoder);
            return written;
        }
    }
    if (format.write == nullptr) {
        *error = "cannot write " + std::string(format.label) + " here";
        return false;
    }
    return format.write(image, options, sink, error);
}

ImageHeader HeaderOf(const Image& image) {
    ImageHeader header;
    header.width = image.width;
    header.height = image.height;
    header.alpha = !image.alpha.empty();
    header.metadata = image.metadata;
    return header;
}

void CloseDecoder(RowDecoder* decoder) {
    if (decoder->close != nullptr) decoder->close(decoder);
    *decoder = RowDecoder{};
}

void CloseEncoder(RowEncoder* encoder) {
    if (encoder->close != nullptr) encoder->close(encoder);
    *encoder = RowEncoder{};
}

bool WriteImage(const Image& image, const ImageFormat& format, const EncodeOptions& options,
                std::vector<uint8_t>* out, std::string* error) {
    VectorSink sink = MakeVectorSink(out);
    if (WriteImage(image, format, options, &sink.sink, error)) return true;
    if (error->empty()) *error = "out of memory";
    return false;
}
