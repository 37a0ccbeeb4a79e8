// SPDX-License-Identifier: MIT
// A format's row decoder and row encoder driven a block of rows at a time,
// as a run drives them: for the tests that hold them to the whole picture's
// reader and writer.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "image.h"

// What a decode in blocks of rows gave.
struct BlockRead {
    RowStream opened = RowStream::kFailed;
    ImageHeader header;  // as the open gave it
    Image image;         // of the header's size and metadata: the rows that came
    bool read = false;   // every row came
    std::string error;   // of the open, or of the read that failed
    int32_t rows_read = 0;  // in the blocks before the one that failed, if one did
};

// The format's decoder on `file`, its rows asked for `block` at a time (0:
// all at once) into one picture, as far as they come; `after_block` is told
// how many rows have come after each block. A decoder that does not open
// for rows leaves nothing open.
template <typename AfterBlock>
BlockRead ReadInBlocks(const ImageFormat& format, const std::vector<uint8_t>& file, int32_t block,
                       const DecodeLimits& limits, AfterBlock after_block) {
    BlockRead r;
    RowDecoder decoder;
    r.opened = format.open_decoder(file.data(), file.size(), limits, &r.header, &decoder, &r.error);
    if (r.opened != RowStream::kRows) {
        EXPECT_EQ(decoder.state, nullptr) << "nothing is left open";
        return r;
    }
    const ImageHeader& header = r.header;
    Image& image = r.image;
    image.width = header.width;
    image.height = header.height;
    image.metadata = header.metadata;
    const size_t w = static_cast<size_t>(header.width);
    image.bgr.resize(w * static_cast<size_t>(header.height) * 3);
    if (header.alpha) image.alpha.resize(w * static_cast<size_t>(header.height));
    r.read = true;
    while (r.rows_read < header.height) {
        const int32_t n = block == 0 ? header.height : std::min(block, header.height - r.rows_read);
        const size_t y = static_cast<size_t>(r.rows_read);
        if (!decoder.read_rows(&decoder, n, image.bgr.data() + y * w * 3,
                               header.alpha ? image.alpha.data() + y * w : nullptr, &r.error)) {
            r.read = false;
            break;
        }
        r.rows_read += n;
        after_block(r.rows_read);
    }
    CloseDecoder(&decoder);
    return r;
}

inline BlockRead ReadInBlocks(const ImageFormat& format, const std::vector<uint8_t>& file,
                              int32_t block, const DecodeLimits& limits = DecodeLimits{}) {
    return ReadInBlocks(format, file, block, limits, [](int32_t) {});
}

// `image`'s rows fed to the format's encoder `block` at a time (0: all at
// once) into `sink`, then the end of the file. False where the encoder
// would not take the rows as they come or stopped, with its reason (empty
// when the sink refused the bytes).
inline bool WriteInBlocks(const ImageFormat& format, const Image& image,
                          const EncodeOptions& options, int32_t block, ByteSink* sink,
                          std::string* error) {
    const ImageHeader header = HeaderOf(image);
    RowEncoder encoder;
    if (format.open_encoder(header, options, sink, &encoder, error) != RowStream::kRows) {
        return false;
    }
    const size_t w = static_cast<size_t>(image.width);
    bool ok = true;
    for (int32_t y = 0; ok && y < image.height;) {
        const int32_t n = block == 0 ? image.height : std::min(block, image.height - y);
        const size_t at = static_cast<size_t>(y) * w;
        ok = encoder.write_rows(&encoder, n, image.bgr.data() + 3 * at,
                                header.alpha ? image.alpha.data() + at : nullptr, error);
        y += n;
    }
    ok = ok && encoder.finish(&encoder, error);
    CloseEncoder(&encoder);
    return ok;
}
