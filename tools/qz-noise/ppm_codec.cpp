// Netpbm files: bitmaps (P1 plain, P4 binary), graymaps (P2, P5), pixmaps
// (P3, P6) and PAM (P7) of the tuple types BLACKANDWHITE, GRAYSCALE and RGB,
// each also with _ALPHA; any maxval up to 65535, samples scaled to 8 bits,
// rounded. Only the first picture of a multi-image file is read. Written as
// binary P6 with maxval 255.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "image.h"
#include "pixel_rows.h"

namespace {

bool IsSpace(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool Fail(std::string* error, const std::string& message) {
    *error = message;
    return false;
}

void SkipSpaceAndComments(const uint8_t* data, size_t size, size_t* pos) {
    while (*pos < size) {
        if (IsSpace(data[*pos])) {
            ++*pos;
        } else if (data[*pos] == '#') {
            while (*pos < size && data[*pos] != '\n' && data[*pos] != '\r') ++*pos;
        } else {
            break;
        }
    }
}

// Skips whitespace and comments, then reads an unsigned decimal number.
bool ReadNumber(const uint8_t* data, size_t size, size_t* pos, uint64_t* value) {
    SkipSpaceAndComments(data, size, pos);
    if (*pos >= size || data[*pos] < '0' || data[*pos] > '9') return false;
    uint64_t v = 0;
    while (*pos < size && data[*pos] >= '0' && data[*pos] <= '9') {
        v = v * 10 + static_cast<uint64_t>(data[*pos] - '0');
        if (v > 0xFFFFFFFFu) return false;
        ++*pos;
    }
    *value = v;
    return true;
}

struct Header {
    char kind = 0;          // '1' .. '7'
    uint64_t width = 0;
    uint64_t height = 0;
    uint64_t depth = 0;     // samples a pixel: 1 gray, 2 gray and alpha, 3 RGB, 4 RGBA
    uint64_t maxval = 0;
    bool plain = false;     // samples as decimal text
    bool bits = false;      // P1 and P4: 1 is black
};

bool HeaderFail(const uint8_t*, size_t size, size_t pos, std::string* error) {
    return Fail(error, pos >= size ? "truncated header" : "corrupt header");
}

// P1 to P6: numbers, then exactly one whitespace byte before the samples
// (plain samples may be preceded by any).
bool ReadClassicHeader(const uint8_t* data, size_t size, size_t* pos, Header* h,
                       std::string* error) {
    h->plain = h->kind <= '3';
    h->bits = h->kind == '1' || h->kind == '4';
    h->depth = h->kind == '3' || h->kind == '6' ? 3 : 1;
    if (!ReadNumber(data, size, pos, &h->width) || !ReadNumber(data, size, pos, &h->height)) {
        return HeaderFail(data, size, *pos, error);
    }
    h->maxval = 1;
    if (!h->bits && !ReadNumber(data, size, pos, &h->maxval)) {
        return HeaderFail(data, size, *pos, error);
    }
    if (*pos >= size || !IsSpace(data[*pos])) return HeaderFail(data, size, *pos, error);
    ++*pos;
    return true;
}

// P7: "NAME value" lines up to ENDHDR.
bool ReadPamHeader(const uint8_t* data, size_t size, size_t* pos, Header* h,
                   std::string* error) {
    std::string tuple_type;
    bool seen[4] = {false, false, false, false};
    for (;;) {
        SkipSpaceAndComments(data, size, pos);
        size_t end = *pos;
        while (end < size && !IsSpace(data[end])) ++end;
        if (end >= size) return Fail(error, "truncated header");
        const std::string name(reinterpret_cast<const char*>(data + *pos), end - *pos);
        *pos = end;
        if (name == "ENDHDR") {
            // The line ends here; the samples start on the next.
            while (*pos < size && data[*pos] != '\n') {
                if (!IsSpace(data[*pos])) return Fail(error, "corrupt header");
                ++*pos;
            }
            if (*pos >= size) return Fail(error, "truncated header");
            ++*pos;
            break;
        }
        if (name == "TUPLTYPE") {
            size_t start = *pos;
            while (start < size && (data[start] == ' ' || data[start] == '\t')) ++start;
            size_t stop = start;
            while (stop < size && data[stop] != '\n' && data[stop] != '\r') ++stop;
            while (stop > start && IsSpace(data[stop - 1])) --stop;
            if (!tuple_type.empty()) tuple_type += ' ';
            tuple_type.append(reinterpret_cast<const char*>(data + start), stop - start);
            *pos = stop;
            continue;
        }
        static const char* const kFields[] = {"WIDTH", "HEIGHT", "DEPTH", "MAXVAL"};
        uint64_t* const values[] = {&h->width, &h->height, &h->depth, &h->maxval};
        bool known = false;
        for (int i = 0; i < 4; ++i) {
            if (name != kFields[i]) continue;
            known = true;
            if (seen[i] || !ReadNumber(data, size, pos, values[i])) {
                return Fail(error, *pos >= size ? "truncated header" : "corrupt header (" + name + ")");
            }
            seen[i] = true;
        }
        if (!known) return Fail(error, "corrupt header (unknown field " + name.substr(0, 20) + ")");
    }
    if (!seen[0] || !seen[1] || !seen[2] || !seen[3]) {
        return Fail(error, "corrupt header (WIDTH, HEIGHT, DEPTH and MAXVAL are all needed)");
    }
    struct Tuple {
        const char* name;
        uint64_t depth;
    };
    static const Tuple kTuples[] = {{"BLACKANDWHITE", 1}, {"GRAYSCALE", 1}, {"RGB", 3},
                                    {"BLACKANDWHITE_ALPHA", 2}, {"GRAYSCALE_ALPHA", 2},
                                    {"RGB_ALPHA", 4}};
    bool fits = tuple_type.empty() && h->depth >= 1 && h->depth <= 4;
    for (const Tuple& t : kTuples) fits = fits || (tuple_type == t.name && h->depth == t.depth);
    if (!fits) {
        return Fail(error, "unsupported PAM tuple type '" + tuple_type.substr(0, 40) + "' of depth " +
                               std::to_string(h->depth));
    }
    if (tuple_type.compare(0, 13, "BLACKANDWHITE") == 0 && h->maxval != 1) {
        return Fail(error, "corrupt header (BLACKANDWHITE with maxval " + std::to_string(h->maxval) + ")");
    }
    return true;
}

// Reads the next sample of a plain file: a decimal number, or for P1 one
// digit, with or without whitespace around it.
bool PlainSample(const uint8_t* data, size_t size, size_t* pos, bool bit, uint64_t* v) {
    if (!bit) return ReadNumber(data, size, pos, v);
    SkipSpaceAndComments(data, size, pos);
    if (*pos >= size || (data[*pos] != '0' && data[*pos] != '1')) return false;
    *v = static_cast<uint64_t>(data[(*pos)++] - '0');
    return true;
}

// Pixels between two reports of the reader's progress at most, and at
// least so many reports a picture, as the writer's blocks.
constexpr size_t kReadBand = size_t{1} << 18;
constexpr size_t kReportsAtLeast = 16;

}  // namespace

bool ReadPpm(const uint8_t* data, size_t size, const DecodeLimits& limits, Image* image,
             std::string* error) {
    if (size < 2 || data[0] != 'P' || data[1] < '1' || data[1] > '7') {
        return Fail(error, "not a Netpbm file");
    }
    Header h;
    h.kind = static_cast<char>(data[1]);
    size_t pos = 2;
    const bool ok = h.kind == '7' ? ReadPamHeader(data, size, &pos, &h, error)
                                  : ReadClassicHeader(data, size, &pos, &h, error);
    if (!ok) return false;
    if (h.maxval == 0 || h.maxval > 65535) return Fail(error, "invalid maxval " + std::to_string(h.maxval));
    if (h.width == 0 || h.height == 0) {
        return Fail(error, "image has no pixels (" + std::to_string(h.width) + " x " +
                               std::to_string(h.height) + ")");
    }
    // Checked before allocating: a short file cannot claim a huge picture.
    // A plain sample takes a byte at least (P1) or a digit and a space.
    const uint64_t available = size - pos;
    const uint64_t sample_bytes = h.maxval > 255 ? 2 : 1;
    uint64_t row_bytes = h.width * h.depth * sample_bytes;  // width < 2^32
    if (h.kind == '4') row_bytes = (h.width + 7) / 8;
    if (h.plain) row_bytes = h.width * h.depth * (h.bits ? 1 : 2);
    const uint64_t slack = h.plain && !h.bits ? 1 : 0;  // the last sample needs no space
    if (h.height > (available + slack) / row_bytes) {
        return Fail(error, "truncated pixel data (" + std::to_string(available) + " bytes, " +
                               std::to_string(h.width) + " x " + std::to_string(h.height) +
                               " pixels need " + (h.plain ? "at least " : "") +
                               std::to_string(row_bytes * h.height - slack) + ")");
    }
    const bool alpha = h.depth == 2 || h.depth == 4;
    const uint8_t* src = data + pos;
    const size_t pixels = static_cast<size_t>(h.width * h.height);
    if (!h.plain && h.depth == 3 && h.maxval == 255) {
        // Binary R G B bytes: no sample can be out of range, and the rows
        // are only reordered, at memory speed, into a picture not cleared
        // first.
        if (!AllocateImageForOverwrite(h.width, h.height, {}, false, limits, image, error)) {
            return false;
        }
        // In bands of about kReadBand pixels, for the progress between.
        const size_t width_pixels = static_cast<size_t>(h.width);
        const size_t band = std::max<size_t>(1, std::min<size_t>(kReadBand / width_pixels,
                                                                 h.height / kReportsAtLeast)) *
                            width_pixels;
        for (size_t at = 0; at < pixels; at += band) {
            const size_t n = std::min(band, pixels - at);
            SwapRedBlue(src + 3 * at, image->bgr.data() + 3 * at, n);
            ReportRowsRead(limits, static_cast<int64_t>((at + n) / width_pixels),
                           static_cast<int64_t>(h.height));
        }
        return true;
    }
    if (!AllocateImage(h.width, h.height, {}, alpha, limits, image, error)) return false;
    const size_t depth = static_cast<size_t>(h.depth);
    const size_t width = static_cast<size_t>(h.width);
    const size_t p4_row = static_cast<size_t>((h.width + 7) / 8);
    // Every so many pixels, not each row: a row may be a pixel wide.
    const size_t report_every = std::max<size_t>(1, std::min(kReadBand, pixels / kReportsAtLeast));
    size_t next_report = 0;
    for (size_t i = 0; i < pixels; ++i) {
        if (i == next_report) {
            ReportRowsRead(limits, static_cast<int64_t>(i), static_cast<int64_t>(pixels));
            next_report += report_every;
        }
        uint8_t samples[4];
        for (size_t c = 0; c < depth; ++c) {
            uint64_t v;
            if (h.plain) {
                if (!PlainSample(data, size, &pos, h.bits, &v)) {
                    image->bgr.clear();
                    image->alpha.clear();
                    return Fail(error, pos >= size ? "truncated pixel data (sample " +
                                                         std::to_string(i * depth + c + 1) + " of " +
                                                         std::to_string(pixels * depth) + ")"
                                                   : "corrupt pixel data (not a number)");
                }
            } else if (h.kind == '4') {
                const size_t y = i / width;
                const size_t x = i % width;
                v = (src[y * p4_row + x / 8] >> (7 - x % 8)) & 1;
            } else {
                const size_t at = i * depth + c;
                v = sample_bytes == 2 ? static_cast<uint64_t>(src[2 * at] << 8 | src[2 * at + 1]) : src[at];
            }
            if (v > h.maxval) {
                image->bgr.clear();
                image->alpha.clear();
                return Fail(error, "corrupt pixel data (sample " + std::to_string(v) +
                                       " above maxval " + std::to_string(h.maxval) + ")");
            }
            if (h.bits) v = 1 - v;  // 1 is black
            samples[c] = static_cast<uint8_t>(h.maxval == 255 ? v : (v * 255 + h.maxval / 2) / h.maxval);
        }
        uint8_t* bgr = &image->bgr[3 * i];
        if (depth <= 2) {
            bgr[0] = bgr[1] = bgr[2] = samples[0];
        } else {
            bgr[0] = samples[2];
            bgr[1] = samples[1];
            bgr[2] = samples[0];
        }
        if (alpha) image->alpha[i] = samples[depth - 1];
    }
    return true;
}

SignatureMatch PpmSignature(const uint8_t* data, size_t size) {
    if (size < 2 || data[0] != 'P' || data[1] < '1' || data[1] > '7') return SignatureMatch::kNo;
    // After the magic number comes whitespace or a comment.
    return size == 2 || IsSpace(data[2]) || data[2] == '#' ? SignatureMatch::kYes
                                                           : SignatureMatch::kNo;
}

// In blocks of rows of about kWriteBlock bytes, each handed to the sink
// whole: large writes, and memory in proportion to a row, not the picture.
// A picture takes kBlocksAtLeast blocks or more, for the progress it reports.
constexpr size_t kWriteBlock = 1 << 20;
constexpr size_t kBlocksAtLeast = 16;

bool WritePpm(const Image& image, const EncodeOptions& options, ByteSink* sink,
              std::string* error) {
    const std::string header = "P6\n" + std::to_string(image.width) + " " +
                               std::to_string(image.height) + "\n255\n";
    error->clear();
    if (!sink->write(sink, reinterpret_cast<const uint8_t*>(header.data()), header.size())) {
        return false;
    }
    const size_t row_bytes = static_cast<size_t>(image.width) * 3;
    const size_t height = static_cast<size_t>(image.height);
    const size_t block_rows = std::max<size_t>(
        1, std::min(kWriteBlock / row_bytes, height / kBlocksAtLeast));
    std::vector<uint8_t> block(std::min(block_rows, height) * row_bytes);
    for (size_t y = 0; y < height; y += block_rows) {
        const size_t rows = std::min(block_rows, height - y);
        SwapRedBlue(image.bgr.data() + y * row_bytes, block.data(),
                    rows * static_cast<size_t>(image.width));
        if (!sink->write(sink, block.data(), rows * row_bytes)) return false;
        ReportRowsWritten(options, static_cast<int32_t>(y + rows), image.height);
    }
    return true;
}
