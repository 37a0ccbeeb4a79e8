// SPDX-License-Identifier: MIT
// JPEG files encoded by libjpeg itself for the readers' tests, so that none
// depends on the tool's own writer: gray, any chroma sampling, restart
// markers, progressive scans and scripts of scans of one's own.
#pragma once

#include <cstdio>  // jpeglib.h needs FILE first
#include <jpeglib.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "image.h"
#include "tool_test_util.h"

// How libjpeg is to encode a fixture; what is not said is libjpeg's default.
struct JpegEncoding {
    bool gray = false;
    int luma_h = 2;  // luma sampling factors: 2 x 2 is 4:2:0, 1 x 1 4:4:4
    int luma_v = 2;
    bool progressive = false;
    int restart_rows = 0;  // a restart marker after every so many rows of blocks; 0: none
    int quality = 75;
    std::vector<jpeg_scan_info> scans{};  // a script of scans of one's own; empty: libjpeg's
};

// `image`'s colour (its alpha is not stored) as libjpeg encodes it `how`.
inline std::vector<uint8_t> EncodeJpeg(const Image& image, const JpegEncoding& how) {
    jpeg_compress_struct cinfo;
    jpeg_error_mgr errors;
    cinfo.err = jpeg_std_error(&errors);
    jpeg_create_compress(&cinfo);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = static_cast<JDIMENSION>(image.width);
    cinfo.image_height = static_cast<JDIMENSION>(image.height);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_EXT_BGR;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, how.quality, TRUE);
    if (how.gray) {
        jpeg_set_colorspace(&cinfo, JCS_GRAYSCALE);
    } else {
        cinfo.comp_info[0].h_samp_factor = how.luma_h;
        cinfo.comp_info[0].v_samp_factor = how.luma_v;
    }
    if (how.progressive) jpeg_simple_progression(&cinfo);
    if (!how.scans.empty()) {
        cinfo.scan_info = how.scans.data();
        cinfo.num_scans = static_cast<int>(how.scans.size());
    }
    cinfo.restart_in_rows = how.restart_rows;
    jpeg_start_compress(&cinfo, TRUE);
    for (JDIMENSION y = 0; y < cinfo.image_height; ++y) {
        JSAMPROW row = const_cast<JSAMPROW>(&image.bgr[y * cinfo.image_width * 3]);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    std::vector<uint8_t> out(buffer, buffer + size);
    std::free(buffer);
    return out;
}

// C M Y K samples, 4 bytes a pixel, as libjpeg stores them: as CMYK, or
// turned into YCCK; with Adobe's marker (which says the samples are
// 255 - ink, as Photoshop writes them) or without it.
inline std::vector<uint8_t> EncodeCmykJpeg(const std::vector<uint8_t>& cmyk, int32_t width,
                                           int32_t height, bool ycck, bool adobe_marker) {
    jpeg_compress_struct cinfo;
    jpeg_error_mgr errors;
    cinfo.err = jpeg_std_error(&errors);
    jpeg_create_compress(&cinfo);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = static_cast<JDIMENSION>(width);
    cinfo.image_height = static_cast<JDIMENSION>(height);
    cinfo.input_components = 4;
    cinfo.in_color_space = JCS_CMYK;
    jpeg_set_defaults(&cinfo);
    jpeg_set_colorspace(&cinfo, ycck ? JCS_YCCK : JCS_CMYK);
    jpeg_set_quality(&cinfo, 95, TRUE);
    cinfo.write_Adobe_marker = adobe_marker ? TRUE : FALSE;
    jpeg_start_compress(&cinfo, TRUE);
    for (JDIMENSION y = 0; y < cinfo.image_height; ++y) {
        JSAMPROW row = const_cast<JSAMPROW>(&cmyk[y * cinfo.image_width * 4]);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    std::vector<uint8_t> out(buffer, buffer + size);
    std::free(buffer);
    return out;
}

// --- The row decoder's layouts -----------------------------------------------

// A fixture made by the library itself.
struct JpegLayout {
    const char* name;
    int32_t width;
    int32_t height;
    JpegEncoding encoding;
    bool noisy;  // every byte at random: a file of some MiB
};

// Random bytes from a fixed generator: the same picture on every run.
inline Image NoisyImage(int32_t width, int32_t height) {
    Image image;
    image.width = width;
    image.height = height;
    image.bgr.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
    uint32_t state = 12345;
    for (uint8_t& b : image.bgr) {
        state = state * 214013u + 2531011u;
        b = static_cast<uint8_t>(state >> 16);
    }
    return image;
}

// Every layout the decoder meets: chroma sampling, gray, restart markers,
// progressive scans, one pixel, and files of some MiB, so that the
// decoder's input crosses several of the pieces it hands the library.
inline const JpegLayout kJpegRowLayouts[] = {
    {"baseline 4:2:0", 61, 37, {false, 2, 2, false, 0, 90}, false},
    {"baseline 4:4:4", 61, 37, {false, 1, 1, false, 0, 90}, false},
    {"baseline 4:2:2", 61, 37, {false, 2, 1, false, 0, 75}, false},
    {"gray", 61, 37, {true, 1, 1, false, 0, 90}, false},
    {"restart markers every row of blocks", 61, 37, {false, 2, 2, false, 1, 90}, false},
    {"progressive 4:2:0", 61, 37, {false, 2, 2, true, 0, 90}, false},
    {"progressive gray", 61, 37, {true, 1, 1, true, 0, 90}, false},
    {"one pixel", 1, 1, {false, 2, 2, false, 0, 90}, false},
    {"baseline, some MiB", 1100, 900, {false, 1, 1, false, 0, 100}, true},
    {"progressive, some MiB", 1100, 900, {false, 1, 1, true, 4, 100}, true},
};

// The layout's file.
inline std::vector<uint8_t> JpegLayoutFile(const JpegLayout& l) {
    const Image image = l.noisy ? NoisyImage(l.width, l.height) : PatternImage(l.width, l.height, false);
    return EncodeJpeg(image, l.encoding);
}
