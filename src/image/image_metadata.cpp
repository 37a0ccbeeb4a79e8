// SPDX-License-Identifier: MIT
// What the readers and writers share about metadata: units, and the little
// of an Exif block the tool must read (its orientation).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "byte_order.h"
#include "image.h"

namespace {

// An Exif block's byte order and the place of its first IFD's Orientation
// entry; false when the block is not a readable TIFF structure.
struct ExifView {
    bool little = false;
    // Zero is free to mean this because an entry starts at offset 10 at the earliest: an IFD
    // begins at 8 or later, after which come 2 bytes of count.
    size_t orientation_entry = 0;  // 0: no Orientation tag
};

// The view is filled only once the header and the IFD's place have been accepted.
bool ViewExif(const std::vector<uint8_t>& exif, ExifView* view) {
    const size_t n = exif.size();
    if (n < 8) return false;
    const uint8_t* t = exif.data();
    const bool little = t[0] == 'I' && t[1] == 'I';
    if (!little && !(t[0] == 'M' && t[1] == 'M')) return false;
    if (Read16(t + 2, little) != 42) return false;
    const size_t ifd = Read32(t + 4, little);
    // Written as a subtraction after ifd > n is ruled out, so a huge offset cannot wrap past the
    // test for the 2-byte count.
    if (ifd < 8 || ifd > n || n - ifd < 2) return false;
    view->little = little;
    const size_t count = Read16(t + ifd, little);
    for (size_t i = 0; i < count; ++i) {
        // Entries are 12 bytes each after the count: an IFD at 8 has them at 10, 22, 34 and so on.
        const size_t entry = ifd + 2 + 12 * i;
        // A directory cut short ends the search but does not make the block unreadable.
        if (entry > n || n - entry < 12) break;
        if (Read16(t + entry, little) == 0x0112 && Read16(t + entry + 2, little) == 3) {  // SHORT
            view->orientation_entry = entry;
            break;
        }
    }
    return true;
}

}  // namespace

double PixelsPerMetre(ImageMetadata::Unit unit, double value) {
    switch (unit) {
        case ImageMetadata::Unit::kInch: return value / 0.0254;
        case ImageMetadata::Unit::kCentimetre: return value * 100;
        case ImageMetadata::Unit::kMetre: return value;
        default: return 0;
    }
}

// A resolution stored as whole pixels per metre is rarely a whole number per inch. Half a pixel
// per metre is 0.0127 per inch, so 2835 (72.009) becomes 72, while 3000 (76.2) stays as it is.
double PixelsPerInch(ImageMetadata::Unit unit, double value) {
    const double inch = PixelsPerMetre(unit, value) * 0.0254;
    if (unit != ImageMetadata::Unit::kMetre) return inch;
    const double whole = std::floor(inch + 0.5);
    return std::fabs(inch - whole) <= 0.0254 / 2 ? whole : inch;
}

bool IsExifBlock(const std::vector<uint8_t>& exif) {
    ExifView view;
    return ViewExif(exif, &view);
}

bool IsIccProfile(const std::vector<uint8_t>& icc) {
    if (icc.size() < 132) return false;  // the header and a tag count
    const uint8_t* p = icc.data();
    // The profile's first four bytes, big-endian, must state exactly the size of the block.
    return Read32(p, false) == icc.size() && std::memcmp(p + 36, "acsp", 4) == 0;
}

int32_t ExifOrientation(const std::vector<uint8_t>& exif) {
    ExifView view;
    if (!ViewExif(exif, &view) || view.orientation_entry == 0) return 1;
    // The value follows the entry's tag, type and count, 8 bytes in; ViewExif has made sure all 12
    // bytes are there.
    const uint32_t value = Read16(exif.data() + view.orientation_entry + 8, view.little);
    // Values outside 1 to 8 count as upright, so callers need not check the range.
    return value >= 1 && value <= 8 ? static_cast<int32_t>(value) : 1;
}

void ClearExifOrientation(std::vector<uint8_t>* exif) {
    ExifView view;
    if (!ViewExif(*exif, &view) || view.orientation_entry == 0) return;
    uint8_t* value = exif->data() + view.orientation_entry + 8;
    // Writes 1 in the block's own byte order, in place: 01 00 for little-endian, 00 01 for
    // big-endian. The block keeps its size and offsets.
    value[0] = view.little ? 1 : 0;
    value[1] = view.little ? 0 : 1;
}

void OrientImage(Image* image, int32_t o) {
    // Orientations 5 to 8 exchange rows and columns, so the sides trade places.
    const bool swap = o >= 5;
    Image turned;
    turned.width = swap ? image->height : image->width;
    turned.height = swap ? image->width : image->height;
    turned.bgr.resize(image->bgr.size());
    turned.alpha.resize(image->alpha.size());
    // The whole picture is passed as one block, with its stored size, before the image takes on
    // the turned one.
    PlaceOrientedRows(&turned, o, image->width, image->height, 0, image->height,
                      image->bgr.data(), image->alpha.empty() ? nullptr : image->alpha.data());
    image->bgr = std::move(turned.bgr);
    image->alpha = std::move(turned.alpha);
    image->width = turned.width;
    image->height = turned.height;
    OrientMetadata(&image->metadata, o);
}

// Takes any run of stored rows, since each pixel's place depends only on its stored position. The
// image must already have its upright size and buffers.
void PlaceOrientedRows(Image* image, int32_t o, int32_t stored_width, int32_t stored_height,
                       int32_t first_row, int32_t rows, const uint8_t* bgr, const uint8_t* alpha) {
    const size_t w = static_cast<size_t>(stored_width);
    const size_t h = static_cast<size_t>(stored_height);
    const size_t out_w = static_cast<size_t>(image->width);
    for (int32_t r = 0; r < rows; ++r) {
        // sy counts from the top of the whole picture, while the row pointers below count from the
        // start of this block.
        const size_t sy = static_cast<size_t>(first_row + r);
        const uint8_t* row = bgr + static_cast<size_t>(r) * w * 3;
        const uint8_t* alpha_row = alpha != nullptr ? alpha + static_cast<size_t>(r) * w : nullptr;
        for (size_t sx = 0; sx < w; ++sx) {
            // The inverse of OrientImage's mapping: where stored (sx, sy) goes.
            size_t x = sx;
            size_t y = sy;
            switch (o) {
                case 2: x = w - 1 - sx; break;
                case 3: x = w - 1 - sx; y = h - 1 - sy; break;
                case 4: y = h - 1 - sy; break;
                case 5: x = sy; y = sx; break;
                // For a stored picture 3 wide and 2 high, pixel (0, 0) goes to x = 1, y = 0, the
                // top right corner of the 2 wide result.
                case 6: x = h - 1 - sy; y = sx; break;
                case 7: x = h - 1 - sy; y = w - 1 - sx; break;
                case 8: x = sy; y = w - 1 - sx; break;
                default: break;
            }
            std::memcpy(&image->bgr[(y * out_w + x) * 3], row + sx * 3, 3);
            if (alpha_row != nullptr) image->alpha[y * out_w + x] = alpha_row[sx];
        }
    }
}

void OrientMetadata(ImageMetadata* metadata, int32_t o) {
    // The pixels are upright by now, so a tag left in place would have a viewer turn them again.
    ClearExifOrientation(&metadata->exif);
    if (o >= 5) std::swap(metadata->x_resolution, metadata->y_resolution);
}

std::vector<std::vector<uint8_t>> PngTextComments(const ImageMetadata& metadata) {
    static const char kComment[] = "Comment";  // and its NUL
    std::vector<std::vector<uint8_t>> comments;
    for (const std::vector<uint8_t>& chunk : metadata.png_text) {
        // The comparison includes the NUL, so a longer keyword that merely begins with "Comment"
        // does not match. Each chunk starts with its 4-byte type.
        if (chunk.size() < 4 + sizeof kComment ||
            std::memcmp(chunk.data() + 4, kComment, sizeof kComment) != 0) {
            continue;
        }
        const uint8_t* text = chunk.data() + 4 + sizeof kComment;
        const uint8_t* end = chunk.data() + chunk.size();
        if (std::memcmp(chunk.data(), "tEXt", 4) == 0) {
            comments.emplace_back(text, end);
        } else if (std::memcmp(chunk.data(), "iTXt", 4) == 0 && end - text >= 2 && text[0] == 0) {
            // Uncompressed: after the flag and the method, a language tag and
            // a translated keyword, each ended by a NUL.
            const uint8_t* p = text + 2;
            int fields = 0;
            for (; fields < 2; ++fields) {
                const uint8_t* nul = std::find(p, end, uint8_t{0});
                if (nul == end) break;
                p = nul + 1;
            }
            // Without both NULs the text's start is unknown, and the chunk gives no comment.
            if (fields == 2) comments.emplace_back(p, end);
        }
    }
    return comments;
}
