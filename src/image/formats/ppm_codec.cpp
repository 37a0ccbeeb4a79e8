// SPDX-License-Identifier: MIT
// Netpbm files: bitmaps (P1 plain, P4 binary), graymaps (P2, P5), pixmaps
// (P3, P6) and PAM (P7) of the tuple types BLACKANDWHITE, GRAYSCALE and RGB,
// each also with _ALPHA; any maxval up to 65535, samples scaled to 8 bits,
// rounded. Only the first picture of a multi-image file is read. Written as
// binary P6 with maxval 255; PAM's registry row and writer are pam_codec.cpp's.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "byte_order.h"
#include "codec.h"
#include "image.h"
#include "pixel_rows.h"

namespace {

bool IsSpace(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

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

// Rows between two reports of the reader's progress: about so many pixels,
// and at least so many reports a picture.
constexpr size_t kReadBand = size_t{1} << 18;
constexpr size_t kReportsAtLeast = 16;

struct PpmDecoder {
    Header h;
    const uint8_t* data;
    size_t size;
    size_t pos;            // plain files: where the next sample's text starts
    size_t pixels_at;      // binary files: where the samples start
    uint64_t row_bytes;    // binary files: a row's bytes
    DecodeLimits limits;
    int32_t next_row = 0;
    int32_t next_report = 0;
    int32_t report_rows = 1;
    size_t released = 0;  // plain files: the bytes let go, from the start
};

bool CorruptSample(std::string* error, uint64_t v, uint64_t maxval) {
    return Fail(error, "corrupt pixel data (sample " + std::to_string(v) + " above maxval " +
                           std::to_string(maxval) + ")");
}

// One row of any layout but binary 8-bit RGB, sample by sample.
bool DecodeRow(PpmDecoder* d, uint64_t y, uint8_t* bgr, uint8_t* alpha, std::string* error) {
    const Header& h = d->h;
    const size_t depth = static_cast<size_t>(h.depth);
    const size_t width = static_cast<size_t>(h.width);
    const size_t sample_bytes = h.maxval > 255 ? 2 : 1;
    const uint8_t* row = d->data + d->pixels_at + y * d->row_bytes;
    for (size_t x = 0; x < width; ++x) {
        uint8_t samples[4];
        for (size_t c = 0; c < depth; ++c) {
            uint64_t v;
            if (h.plain) {
                if (!PlainSample(d->data, d->size, &d->pos, h.bits, &v)) {
                    const uint64_t sample = (y * width + x) * depth + c + 1;
                    return Fail(error, d->pos >= d->size
                                           ? "truncated pixel data (sample " + std::to_string(sample) +
                                                 " of " + std::to_string(h.width * h.height * depth) + ")"
                                           : "corrupt pixel data (not a number)");
                }
            } else if (h.kind == '4') {
                v = (row[x / 8] >> (7 - x % 8)) & 1;
            } else {
                const size_t at = x * depth + c;
                v = sample_bytes == 2 ? uint64_t{Be16(row + 2 * at)} : row[at];
            }
            if (v > h.maxval) return CorruptSample(error, v, h.maxval);
            if (h.bits) v = 1 - v;  // 1 is black
            samples[c] = static_cast<uint8_t>(h.maxval == 255 ? v : (v * 255 + h.maxval / 2) / h.maxval);
        }
        uint8_t* out = bgr + 3 * x;
        if (depth <= 2) {
            out[0] = out[1] = out[2] = samples[0];
        } else {
            out[0] = samples[2];
            out[1] = samples[1];
            out[2] = samples[0];
        }
        if (alpha != nullptr) alpha[x] = samples[depth - 1];
    }
    return true;
}

bool ReadPpmRows(RowDecoder* self, int32_t rows, uint8_t* bgr, uint8_t* alpha, std::string* error) {
    auto* d = static_cast<PpmDecoder*>(self->state);
    const Header& h = d->h;
    const size_t width = static_cast<size_t>(h.width);
    const bool has_alpha = h.depth == 2 || h.depth == 4;
    const int32_t end = d->next_row + rows;
    while (d->next_row < end) {
        // Up to the next report at a time.
        const int32_t y = d->next_row;
        const int32_t n = std::min(end, std::max(d->next_report, y + 1)) - y;
        const size_t done = static_cast<size_t>(y - (end - rows));
        uint8_t* bgr_at = bgr + done * width * 3;
        uint8_t* alpha_at = has_alpha ? alpha + done * width : nullptr;
        const uint64_t first_byte = d->pixels_at + static_cast<uint64_t>(y) * d->row_bytes;
        if (!h.plain && h.depth == 3 && h.maxval == 255) {
            // Binary R G B bytes: no sample can be out of range; the rows
            // are only reordered, at memory speed.
            SwapRedBlue(d->data + first_byte, bgr_at, static_cast<size_t>(n) * width);
        } else {
            for (int32_t k = 0; k < n; ++k) {
                if (!DecodeRow(d, static_cast<uint64_t>(y + k), bgr_at + static_cast<size_t>(k) * width * 3,
                               alpha_at != nullptr ? alpha_at + static_cast<size_t>(k) * width : nullptr,
                               error)) {
                    return false;
                }
            }
        }
        if (!h.plain) {
            ReleaseInput(d->limits, first_byte, static_cast<uint64_t>(n) * d->row_bytes);
        } else {
            // The text read so far, as far as the next sample's start.
            ReleaseInput(d->limits, d->released, d->pos - d->released);
            d->released = d->pos;
        }
        d->next_row += n;
        if (d->next_row >= d->next_report) {
            ReportRowsRead(d->limits, d->next_row, static_cast<int64_t>(h.height));
            d->next_report = d->next_row + d->report_rows;
        }
    }
    return true;
}

void ClosePpmDecoder(RowDecoder* self) { delete static_cast<PpmDecoder*>(self->state); }

}  // namespace

RowStream OpenPpmDecoder(const uint8_t* data, size_t size, const DecodeLimits& limits,
                         ImageHeader* header, RowDecoder* decoder, std::string* error) {
    if (size < 2 || data[0] != 'P' || data[1] < '1' || data[1] > '7') {
        Fail(error, "not a Netpbm file");
        return RowStream::kFailed;
    }
    Header h;
    h.kind = static_cast<char>(data[1]);
    size_t pos = 2;
    const bool ok = h.kind == '7' ? ReadPamHeader(data, size, &pos, &h, error)
                                  : ReadClassicHeader(data, size, &pos, &h, error);
    if (!ok) return RowStream::kFailed;
    if (h.maxval == 0 || h.maxval > 65535) {
        Fail(error, "invalid maxval " + std::to_string(h.maxval));
        return RowStream::kFailed;
    }
    if (h.width == 0 || h.height == 0) {
        Fail(error, "image has no pixels (" + std::to_string(h.width) + " x " +
                        std::to_string(h.height) + ")");
        return RowStream::kFailed;
    }
    // Checked before anything is taken: a short file cannot claim a huge
    // picture. A plain sample takes a byte at least (P1) or a digit and a
    // space.
    const uint64_t available = size - pos;
    const uint64_t sample_bytes = h.maxval > 255 ? 2 : 1;
    uint64_t row_bytes = h.width * h.depth * sample_bytes;  // width < 2^32
    if (h.kind == '4') row_bytes = (h.width + 7) / 8;
    uint64_t least_row_bytes = row_bytes;
    if (h.plain) least_row_bytes = h.width * h.depth * (h.bits ? 1 : 2);
    const uint64_t slack = h.plain && !h.bits ? 1 : 0;  // the last sample needs no space
    if (h.height > (available + slack) / least_row_bytes) {
        Fail(error, "truncated pixel data (" + std::to_string(available) + " bytes, " +
                        std::to_string(h.width) + " x " + std::to_string(h.height) +
                        " pixels need " + (h.plain ? "at least " : "") +
                        std::to_string(least_row_bytes * h.height - slack) + ")");
        return RowStream::kFailed;
    }
    if (!CheckStreamedImageSize(h.width, h.height, {}, limits, error)) return RowStream::kFailed;
    auto* d = new PpmDecoder{h, data, size, pos, pos, row_bytes, limits};
    const uint64_t band_rows = std::max<uint64_t>(
        1, std::min<uint64_t>(kReadBand / h.width, h.height / kReportsAtLeast));
    d->report_rows = static_cast<int32_t>(band_rows);
    d->next_report = d->report_rows;
    header->width = static_cast<int32_t>(h.width);
    header->height = static_cast<int32_t>(h.height);
    header->alpha = h.depth == 2 || h.depth == 4;
    header->held_bytes = sizeof(PpmDecoder);
    decoder->state = d;
    decoder->read_rows = ReadPpmRows;
    decoder->close = ClosePpmDecoder;
    return RowStream::kRows;
}

SignatureMatch PpmSignature(const uint8_t* data, size_t size) {
    // P7 is PAM's row, though this reader takes it too.
    if (size < 2 || data[0] != 'P' || data[1] < '1' || data[1] > '6') return SignatureMatch::kNo;
    // After the magic number comes whitespace or a comment.
    return size == 2 || IsSpace(data[2]) || data[2] == '#' ? SignatureMatch::kYes
                                                           : SignatureMatch::kNo;
}

namespace {

// Rows are swapped into a block of about kWriteBlock bytes and handed to the
// sink whole: large writes, and memory in proportion to a row, not the
// picture. A picture takes kBlocksAtLeast blocks or more, for the progress
// it reports.
constexpr size_t kWriteBlock = 1 << 20;
constexpr size_t kBlocksAtLeast = 16;

struct PpmEncoder {
    ByteSink* sink;
    EncodeOptions options;
    int32_t width;
    int32_t height;
    int32_t rows_done = 0;
    size_t block_rows;
    std::vector<uint8_t> block;
};

bool WritePpmRows(RowEncoder* self, int32_t rows, const uint8_t* bgr, const uint8_t*,
                  std::string* error) {
    auto* e = static_cast<PpmEncoder*>(self->state);
    error->clear();
    const size_t row_bytes = static_cast<size_t>(e->width) * 3;
    for (size_t y = 0; y < static_cast<size_t>(rows); y += e->block_rows) {
        const size_t n = std::min(e->block_rows, static_cast<size_t>(rows) - y);
        SwapRedBlue(bgr + y * row_bytes, e->block.data(), n * static_cast<size_t>(e->width));
        if (!e->sink->write(e->sink, e->block.data(), n * row_bytes)) return false;
        e->rows_done += static_cast<int32_t>(n);
        ReportRowsWritten(e->options, e->rows_done, e->height);
    }
    return true;
}

bool FinishPpm(RowEncoder*, std::string* error) {
    error->clear();
    return true;
}

void ClosePpmEncoder(RowEncoder* self) { delete static_cast<PpmEncoder*>(self->state); }

}  // namespace

RowStream OpenPpmEncoder(const ImageHeader& header, const EncodeOptions& options, ByteSink* sink,
                         RowEncoder* encoder, std::string* error) {
    const std::string text = "P6\n" + std::to_string(header.width) + " " +
                             std::to_string(header.height) + "\n255\n";
    error->clear();
    const size_t row_bytes = static_cast<size_t>(header.width) * 3;
    const size_t height = static_cast<size_t>(header.height);
    const size_t block_rows =
        std::max<size_t>(1, std::min(kWriteBlock / row_bytes, height / kBlocksAtLeast));
    auto* e = new PpmEncoder{sink, options, header.width, header.height, 0, block_rows, {}};
    try {
        e->block.resize(std::min(block_rows, height) * row_bytes);
    } catch (const std::bad_alloc&) {
        delete e;
        *error = "out of memory";
        return RowStream::kFailed;
    }
    if (!sink->write(sink, reinterpret_cast<const uint8_t*>(text.data()), text.size())) {
        delete e;
        return RowStream::kFailed;
    }
    encoder->state = e;
    encoder->write_rows = WritePpmRows;
    encoder->finish = FinishPpm;
    encoder->close = ClosePpmEncoder;
    return RowStream::kRows;
}

extern const ImageFormat kPpmFormat = {
    "ppm", "PPM", {"ppm", "pnm"}, PpmSignature, nullptr, nullptr, OpenPpmDecoder, OpenPpmEncoder,
    {false, 0, 16, 8, true},
    {1, 3},
    "reads P1 to P6, plain and binary, of any maxval; writes P6 with maxval\n"
    "255. PGM and PBM are not written: they hold no colour, which the noise\n"
    "makes."};
