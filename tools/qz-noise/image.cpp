/*
 * Picks the image format for a file and passes the work to that format's reader or writer. An
 * input is judged by its leading bytes, an output name by its extension, so a misnamed input is
 * still read as what it holds. ReadImage detects the format and hands over to ReadImageAs; when
 * detection fails, it looks closer at the bytes only to choose a more telling message. Nothing
 * here keeps state between calls.
 */
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>

#include "image.h"

const char* FormatName(ImageFormat format) {
    switch (format) {
        case ImageFormat::kBmp: return "bmp";
        case ImageFormat::kPpm: return "ppm";
        case ImageFormat::kPng: return "png";
        case ImageFormat::kJpeg: return "jpeg";
    }
    return "?";
}

namespace {

constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// A PNG signature with a byte or two changed, as a transfer in text mode or a
// flipped bit leaves it: worth naming as a damaged PNG rather than as an
// unknown type.
bool LooksLikeDamagedPng(const uint8_t* data, size_t size) {
    if (size < 8) return false;
    int32_t same = 0;
    for (size_t i = 0; i < 8; ++i) same += data[i] == kPngSignature[i] ? 1 : 0;
    // Six of eight lets two bytes differ: a first byte of 0x09 instead of 0x89 leaves seven
    // matches and passes. An intact signature would pass too, so this test belongs after
    // DetectImageFormat has failed.
    return same >= 6;
}

// An OS/2 bitmap array: a "BA" header, then the first bitmap's file header
// with one of the signatures OS/2 gives bitmaps, icons and pointers. The BMP
// reader takes no arrays, but a user should hear that the file is a BMP
// variant, not of an unknown type.
bool IsOs2BitmapArray(const uint8_t* data, size_t size) {
    // The array header takes 14 bytes, so the inner signature sits at offsets 14 and 15 and 16
    // bytes must be present.
    if (size < 16 || data[0] != 'B' || data[1] != 'A') return false;
    static const char* const kInner[] = {"BM", "CI", "CP", "IC", "PT"};
    for (const char* signature : kInner) {
        if (data[14] == signature[0] && data[15] == signature[1]) return true;
    }
    return false;
}

}  // namespace

// Each branch checks the size before it touches a byte, so short or empty input is never read past
// its end. When nothing matches, *format is left as it was.
bool DetectImageFormat(const uint8_t* data, size_t size, ImageFormat* format) {
    if (size >= 2 && data[0] == 'B' && data[1] == 'M') {
        *format = ImageFormat::kBmp;
    } else if (size >= 2 && data[0] == 'P' && (data[1] == '5' || data[1] == '6')) {
        *format = ImageFormat::kPpm;
    } else if (size >= 8 && std::memcmp(data, kPngSignature, 8) == 0) {
        *format = ImageFormat::kPng;
    } else if (size >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF) {
        *format = ImageFormat::kJpeg;
    } else {
        return false;
    }
    return true;
}

bool FormatFromFileName(const std::string& name, ImageFormat* format) {
    const size_t slash = name.find_last_of('/');
    const size_t dot = name.find_last_of('.');
    // A dot before the last slash belongs to a directory: in "out.d/picture" the dot is at 3 and
    // the slash at 5, so the name has no extension.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
    std::string ext = name.substr(dot + 1);
    // std::tolower is undefined for negative values other than EOF, which a plain char can hold in
    // a non-ASCII name; hence the cast.
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext == "bmp" || ext == "dib") {
        *format = ImageFormat::kBmp;
    } else if (ext == "ppm" || ext == "pnm") {
        *format = ImageFormat::kPpm;
    } else if (ext == "png") {
        *format = ImageFormat::kPng;
    } else if (ext == "jpg" || ext == "jpeg" || ext == "jpe") {
        *format = ImageFormat::kJpeg;
    } else {
        return false;
    }
    return true;
}

bool ReadImage(const uint8_t* data, size_t size, const DecodeLimits& limits, Image* image,
               std::string* error) {
    if (size == 0) {
        *error = "empty file";
        return false;
    }
    ImageFormat format;
    if (!DetectImageFormat(data, size, &format)) {
        if (IsOs2BitmapArray(data, size)) {
            *error = "unsupported BMP variant (OS/2 bitmap array)";
            return false;
        }
        if (LooksLikeDamagedPng(data, size)) {
            *error = "corrupt PNG file (damaged signature)";
            return false;
        }
        *error = "unsupported file type (not a BMP, PPM, PNG or JPEG image)";
        return false;
    }
    return ReadImageAs(format, data, size, limits, image, error);
}

// Takes the caller's word for the format and does not compare the signature itself.
bool ReadImageAs(ImageFormat format, const uint8_t* data, size_t size, const DecodeLimits& limits,
                 Image* image, std::string* error) {
    switch (format) {
        case ImageFormat::kBmp: return ReadBmp(data, size, limits, image, error);
        case ImageFormat::kPpm: return ReadPpm(data, size, limits, image, error);
        case ImageFormat::kPng: return ReadPng(data, size, limits, image, error);
        case ImageFormat::kJpeg: return ReadJpeg(data, size, limits, image, error);
    }
    return false;
}

bool WriteImage(const Image& image, ImageFormat format, const EncodeOptions& options,
                std::vector<uint8_t>* out, std::string* error) {
    switch (format) {
        case ImageFormat::kBmp: return WriteBmp(image, out, error);
        case ImageFormat::kPpm: return WritePpm(image, out, error);
        case ImageFormat::kPng: return WritePng(image, out, error);
        // Only the JPEG writer is given the options; for the other formats they have no effect.
        case ImageFormat::kJpeg: return WriteJpeg(image, options, out, error);
    }
    return false;
}
