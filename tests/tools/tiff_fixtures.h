// SPDX-License-Identifier: MIT
// TIFF files written by libtiff for the readers' tests: how a file's
// samples are laid out, and the one writer of such a layout.
#pragma once

#include <tiffio.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "tool_test_util.h"

// How a fixture's samples are stored.
struct TiffLayout {
    const char* name;
    uint16_t bits;  // 8 or 16 a sample
    uint16_t photometric;
    uint16_t samples;
    uint16_t extra;  // 0, or the ExtraSamples value of the last sample
    uint16_t compression;
    uint32_t tile;  // the side of its square tiles; 0: strips
    uint32_t rows_per_strip;
    bool separate;  // planes stored apart
    uint16_t orientation;
    int jpeg_quality = 0;      // 0: libtiff's own
    bool full_chroma = false;  // YCbCr JPEG with chroma at full resolution, not halved
};

inline void PrintTo(const TiffLayout& c, std::ostream* os) { *os << c.name; }

// A TIFF of `c`'s layout, `width` x `height`, written by libtiff to `path`,
// and its bytes; empty where libtiff would not write the layout.
// `sample(x, y, channel)` gives each stored sample in `c.bits` bits; the
// parts of edge tiles past the picture are 0.
template <typename Sample>
std::vector<uint8_t> WriteTiffFixture(const TiffLayout& c, uint32_t width, uint32_t height,
                                      Sample sample, const std::string& path) {
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    if (tif == nullptr) return {};
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, c.bits);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, c.samples);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, c.photometric);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, c.compression);
    TIFFSetField(tif, TIFFTAG_ORIENTATION, c.orientation);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, c.separate ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
    if (c.extra != 0) TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &c.extra);
    if (c.compression == COMPRESSION_JPEG) {
        if (c.jpeg_quality != 0) TIFFSetField(tif, TIFFTAG_JPEGQUALITY, c.jpeg_quality);
        if (c.photometric == PHOTOMETRIC_YCBCR) {
            if (c.full_chroma) TIFFSetField(tif, TIFFTAG_YCBCRSUBSAMPLING, 1, 1);
            // The rows are handed over as RGB; libtiff converts them.
            TIFFSetField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
        }
    }
    std::vector<uint16_t> map(3 * 256);
    if (c.photometric == PHOTOMETRIC_PALETTE) {
        for (uint32_t i = 0; i < 256; ++i) {
            map[i] = static_cast<uint16_t>((255 - i) * 257);
            map[256 + i] = static_cast<uint16_t>((i * 3 % 256) * 257);
            map[512 + i] = static_cast<uint16_t>(i * 257);
        }
        TIFFSetField(tif, TIFFTAG_COLORMAP, &map[0], &map[256], &map[512]);
    }
    const uint32_t planes = c.separate ? c.samples : 1;
    const uint32_t per_pixel = c.separate ? 1 : c.samples;
    const uint32_t bytes = c.bits / 8;
    // The samples of the w x h block at x0, y0 of `plane` (0 when contiguous).
    auto fill = [&](uint8_t* buffer, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h,
                    uint32_t plane) {
        for (uint32_t y = 0; y < h; ++y) {
            for (uint32_t x = 0; x < w; ++x) {
                for (uint32_t s = 0; s < per_pixel; ++s) {
                    const uint32_t channel = c.separate ? plane : s;
                    const bool inside = x0 + x < width && y0 + y < height;
                    const uint32_t v = inside ? sample(x0 + x, y0 + y, channel) : 0;
                    uint8_t* p = buffer + ((y * w + x) * per_pixel + s) * bytes;
                    if (bytes == 1) {
                        p[0] = static_cast<uint8_t>(v);
                    } else {
                        const uint16_t v16 = static_cast<uint16_t>(v);
                        std::memcpy(p, &v16, 2);  // libtiff takes native order
                    }
                }
            }
        }
    };
    bool ok = true;
    if (c.tile != 0) {
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, c.tile);
        TIFFSetField(tif, TIFFTAG_TILELENGTH, c.tile);
        std::vector<uint8_t> tile(c.tile * c.tile * per_pixel * bytes);
        for (uint32_t plane = 0; plane < planes; ++plane) {
            for (uint32_t y = 0; y < height; y += c.tile) {
                for (uint32_t x = 0; x < width; x += c.tile) {
                    fill(tile.data(), x, y, c.tile, c.tile, plane);
                    ok = ok && TIFFWriteTile(tif, tile.data(), x, y, 0,
                                             static_cast<uint16_t>(plane)) > 0;
                }
            }
        }
    } else {
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, c.rows_per_strip);
        std::vector<uint8_t> row(width * per_pixel * bytes);
        for (uint32_t plane = 0; plane < planes; ++plane) {
            for (uint32_t y = 0; y < height; ++y) {
                fill(row.data(), 0, y, width, 1, plane);
                ok = ok && TIFFWriteScanline(tif, row.data(), y, static_cast<uint16_t>(plane)) == 1;
            }
        }
    }
    TIFFClose(tif);
    return ok ? FileBytes(path) : std::vector<uint8_t>();
}

// --- The row readers' layouts --------------------------------------------------

inline constexpr uint32_t kRowTiffWidth = 37;  // not a multiple of the tiles' 16
inline constexpr uint32_t kRowTiffHeight = 45;

// A TIFF of `c`'s layout written by libtiff, its samples a pattern in which
// every row and column differs.
inline std::vector<uint8_t> MakeRowTiff(const TiffLayout& c, const std::string& path) {
    auto sample = [&c](uint32_t x, uint32_t y, uint32_t channel) {
        const uint32_t v8 = (x * 29 + y * 83 + channel * 70 + (x ^ y)) % 256;
        return c.bits == 8 ? v8 : v8 * 257 + (x * 131 + y * 7) % 257;
    };
    return WriteTiffFixture(c, kRowTiffWidth, kRowTiffHeight, sample, path);
}

// Strips and tiles, every sample layout, planes apart, every orientation that
// keeps rows and columns, and JPEG: the layouts the row decoder is held to.
inline const TiffLayout kRowTiffLayouts[] = {
    {"strips_rgb8", 8, PHOTOMETRIC_RGB, 3, 0, COMPRESSION_NONE, 0, 5, false, ORIENTATION_TOPLEFT},
    {"one_strip_deflate", 8, PHOTOMETRIC_RGB, 3, 0, COMPRESSION_ADOBE_DEFLATE, 0, kRowTiffHeight,
     false, ORIENTATION_TOPLEFT},
    {"strips_rgba_unassociated", 8, PHOTOMETRIC_RGB, 4, EXTRASAMPLE_UNASSALPHA, COMPRESSION_LZW, 0,
     7, false, ORIENTATION_TOPLEFT},
    {"strips_rgba_associated", 8, PHOTOMETRIC_RGB, 4, EXTRASAMPLE_ASSOCALPHA, COMPRESSION_NONE, 0,
     3, false, ORIENTATION_TOPLEFT},
    {"gray8", 8, PHOTOMETRIC_MINISBLACK, 1, 0, COMPRESSION_PACKBITS, 0, 4, false,
     ORIENTATION_TOPLEFT},
    {"gray16", 16, PHOTOMETRIC_MINISBLACK, 1, 0, COMPRESSION_NONE, 0, 6, false,
     ORIENTATION_TOPLEFT},
    {"gray_alpha16", 16, PHOTOMETRIC_MINISBLACK, 2, EXTRASAMPLE_UNASSALPHA,
     COMPRESSION_ADOBE_DEFLATE, 0, 9, false, ORIENTATION_TOPLEFT},
    {"palette8", 8, PHOTOMETRIC_PALETTE, 1, 0, COMPRESSION_LZW, 0, 5, false, ORIENTATION_TOPLEFT},
    {"rgb16", 16, PHOTOMETRIC_RGB, 3, 0, COMPRESSION_ADOBE_DEFLATE, 0, 8, false,
     ORIENTATION_TOPLEFT},
    {"planes_apart", 8, PHOTOMETRIC_RGB, 4, EXTRASAMPLE_UNASSALPHA, COMPRESSION_PACKBITS, 0, 5,
     true, ORIENTATION_TOPLEFT},
    {"tiles_rgb8", 8, PHOTOMETRIC_RGB, 3, 0, COMPRESSION_LZW, 16, 0, false, ORIENTATION_TOPLEFT},
    {"tiles_rgba16_planes_apart", 16, PHOTOMETRIC_RGB, 4, EXTRASAMPLE_UNASSALPHA,
     COMPRESSION_ADOBE_DEFLATE, 16, 0, true, ORIENTATION_TOPLEFT},
    {"tiles_gray8", 8, PHOTOMETRIC_MINISBLACK, 1, 0, COMPRESSION_NONE, 32, 0, false,
     ORIENTATION_TOPLEFT},
    {"strips_bottom_left", 8, PHOTOMETRIC_RGB, 4, EXTRASAMPLE_UNASSALPHA,
     COMPRESSION_ADOBE_DEFLATE, 0, 5, false, ORIENTATION_BOTLEFT},
    {"tiles_bottom_right", 8, PHOTOMETRIC_RGB, 3, 0, COMPRESSION_LZW, 16, 0, false,
     ORIENTATION_BOTRIGHT},
    {"strips_top_right", 8, PHOTOMETRIC_MINISBLACK, 1, 0, COMPRESSION_NONE, 0, 4, false,
     ORIENTATION_TOPRIGHT},
    {"jpeg_ycbcr", 8, PHOTOMETRIC_YCBCR, 3, 0, COMPRESSION_JPEG, 0, 16, false, ORIENTATION_TOPLEFT},
};
