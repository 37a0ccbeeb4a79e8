// SPDX-License-Identifier: MIT
// A picture held whole from a decoder that gives rows: the one loop every
// whole-picture read goes through, BMP's for the Windows host included.
#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "image.h"

namespace {

// Rows turned upright as they come: the picture is held once, at its
// upright size, and a block of rows beside it.
bool ReadTurned(RowDecoder* decoder, const ImageHeader& header, const DecodeLimits& limits,
                Image* image, std::string* error) {
    const bool swap = header.orientation >= 5;
    const uint64_t w = static_cast<uint64_t>(header.width);
    const uint64_t h = static_cast<uint64_t>(header.height);
    // Aims at blocks of about 256 KiB of colour: a width of 1000 gives 87 rows. Very wide pictures
    // still get one row, and short ones no more than their height.
    const uint64_t block_rows = std::clamp<uint64_t>((uint64_t{1} << 18) / (w * 3), 1, h);
    // The block goes in as fixed memory, so the limit covers it together with the picture.
    const DecodeMemory block{0, block_rows * w * (header.alpha ? 4 : 3)};
    if (!AllocateImageForOverwrite(swap ? h : w, swap ? w : h, block, header.alpha, limits, image,
                                   error)) {
        return false;
    }
    std::vector<uint8_t> bgr(static_cast<size_t>(block_rows * w * 3));
    std::vector<uint8_t> alpha(header.alpha ? static_cast<size_t>(block_rows * w) : 0);
    for (uint64_t y = 0; y < h; y += block_rows) {
        // The last block may be shorter than the rest.
        const int32_t rows = static_cast<int32_t>(std::min(block_rows, h - y));
        if (!decoder->read_rows(decoder, rows, bgr.data(), header.alpha ? alpha.data() : nullptr,
                                error)) {
            return false;
        }
        // The decoder gives rows in stored order, so y tells where this block belongs in the
        // whole.
        PlaceOrientedRows(image, header.orientation, header.width, header.height,
                          static_cast<int32_t>(y), rows, bgr.data(),
                          header.alpha ? alpha.data() : nullptr);
    }
    return true;
}

}  // namespace

// The decoder is closed whether or not the read succeeds, so the caller must not read from it
// afterwards.
bool ReadWholeImage(RowDecoder* decoder, ImageHeader* header, const DecodeLimits& limits,
                    Image* image, std::string* error) {
    DecodeLimits whole = limits;
    // What the decoder already holds counts against the same limit; a copy is changed, so the
    // caller's limits stay as they were.
    whole.held_bytes += header->held_bytes;
    const bool read =
        header->orientation == 1
            ? AllocateImageForOverwrite(static_cast<uint64_t>(header->width),
                                        static_cast<uint64_t>(header->height), {}, header->alpha,
                                        whole, image, error) &&
                  decoder->read_rows(decoder, header->height, image->bgr.data(),
                                     header->alpha ? image->alpha.data() : nullptr, error)
            : ReadTurned(decoder, *header, whole, image, error);
    CloseDecoder(decoder);
    if (!read) {
        // A failed read may have filled some rows; the pixels are freed so that no partial picture
        // is left.
        PixelBytes().swap(image->bgr);
        PixelBytes().swap(image->alpha);
        return false;
    }
    // The metadata is moved out, so the header no longer has it after a successful read.
    image->metadata = std::move(header->metadata);
    if (header->orientation != 1) OrientMetadata(&image->metadata, header->orientation);
    return true;
}

// The reset forgets the old pointers, so a second call does not close the same decoder twice.
void CloseDecoder(RowDecoder* decoder) {
    if (decoder->close != nullptr) decoder->close(decoder);
    *decoder = RowDecoder{};
}
