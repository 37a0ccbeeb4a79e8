// SPDX-License-Identifier: MIT
// PAM (P7), the Netpbm format that holds alpha: written as RGB, or RGB_ALPHA
// when the picture has alpha, 8 bits a sample, a band of rows at a time.
// Its reader is the Netpbm reader (ppm_codec.cpp), which takes P1 to P7.
#include <algorithm>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "image.h"
#include "pixel_rows.h"

// The Netpbm reader's opener (ppm_codec.cpp), which takes P7 too.
RowStream OpenPpmDecoder(const uint8_t* data, size_t size, const DecodeLimits& limits,
                         ImageHeader* header, RowDecoder* decoder, std::string* error);

namespace {

// Rows are converted into a block of about kWriteBlock bytes and handed to
// the sink whole; a picture takes kBlocksAtLeast blocks or more, for the
// progress it reports.
constexpr size_t kWriteBlock = 1 << 20;
constexpr size_t kBlocksAtLeast = 16;

struct PamEncoder {
    ByteSink* sink;
    EncodeOptions options;
    int32_t width;
    int32_t height;
    bool alpha;
    int32_t rows_done = 0;
    size_t block_rows;
    std::vector<uint8_t> rgb;   // with alpha: a block's R G B, before alpha joins it
    std::vector<uint8_t> block;  // what goes to the sink
};

bool WritePamRows(RowEncoder* self, int32_t rows, const uint8_t* bgr, const uint8_t* alpha,
                  std::string* error) {
    auto* e = static_cast<PamEncoder*>(self->state);
    error->clear();
    const size_t width = static_cast<size_t>(e->width);
    for (size_t y = 0; y < static_cast<size_t>(rows); y += e->block_rows) {
        const size_t n = std::min(e->block_rows, static_cast<size_t>(rows) - y);
        const size_t pixels = n * width;
        if (e->alpha) {
            // B G R and A to R G B A: swapped, then joined as a bitmap's
            // 4-byte pixels are, the first three bytes kept in their order.
            SwapRedBlue(bgr + y * width * 3, e->rgb.data(), pixels);
            JoinBgra(e->rgb.data(), alpha + y * width, e->block.data(), pixels);
        } else {
            SwapRedBlue(bgr + y * width * 3, e->block.data(), pixels);
        }
        if (!e->sink->write(e->sink, e->block.data(), pixels * (e->alpha ? 4 : 3))) return false;
        e->rows_done += static_cast<int32_t>(n);
        ReportRowsWritten(e->options, e->rows_done, e->height);
    }
    return true;
}

bool FinishPam(RowEncoder*, std::string* error) {
    error->clear();
    return true;
}

void ClosePamEncoder(RowEncoder* self) { delete static_cast<PamEncoder*>(self->state); }

}  // namespace

SignatureMatch PamSignature(const uint8_t* data, size_t size) {
    if (size < 2 || data[0] != 'P' || data[1] != '7') return SignatureMatch::kNo;
    return size == 2 || data[2] == '\n' || data[2] == ' ' || data[2] == '\t' || data[2] == '\r' ||
                   data[2] == '#'
               ? SignatureMatch::kYes
               : SignatureMatch::kNo;
}

RowStream OpenPamEncoder(const ImageHeader& header, const EncodeOptions& options, ByteSink* sink,
                         RowEncoder* encoder, std::string* error) {
    const bool alpha = header.alpha;
    const std::string text = "P7\nWIDTH " + std::to_string(header.width) + "\nHEIGHT " +
                             std::to_string(header.height) + "\nDEPTH " + (alpha ? "4" : "3") +
                             "\nMAXVAL 255\nTUPLTYPE " + (alpha ? "RGB_ALPHA" : "RGB") +
                             "\nENDHDR\n";
    error->clear();
    const size_t row_bytes = static_cast<size_t>(header.width) * (alpha ? 4 : 3);
    const size_t height = static_cast<size_t>(header.height);
    const size_t block_rows =
        std::max<size_t>(1, std::min(kWriteBlock / row_bytes, height / kBlocksAtLeast));
    const size_t rows = std::min(block_rows, height);
    auto* e = new PamEncoder{sink, options, header.width, header.height, alpha, 0, block_rows, {}, {}};
    try {
        e->block.resize(rows * row_bytes);
        if (alpha) e->rgb.resize(rows * static_cast<size_t>(header.width) * 3);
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
    encoder->write_rows = WritePamRows;
    encoder->finish = FinishPam;
    encoder->close = ClosePamEncoder;
    return RowStream::kRows;
}

extern const ImageFormat kPamFormat = {
    "pam", "PAM", {"pam"}, PamSignature, nullptr, nullptr, OpenPpmDecoder, OpenPamEncoder,
    {true, 0, 16, 8, true},
    {1, 3},
    "reads the tuple types RGB, GRAYSCALE and BLACKANDWHITE, each also with\n"
    "_ALPHA, of any maxval; writes RGB, or RGB_ALPHA keeping alpha, with\n"
    "maxval 255."};
