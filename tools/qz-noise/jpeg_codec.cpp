// JPEG through libjpeg-turbo: gray and YCbCr pictures, baseline or
// progressive, decoded to B G R; written as YCbCr at a chosen quality. An
// Exif orientation is applied, so that row 0 is the top row as a viewer shows
// it; the output carries no Exif and so shows the same way up.
// libjpeg's warnings (corrupt data, a premature end of the data) make the
// read fail: the library would otherwise hand back a picture padded with
// gray, which is not what the file holds.
//
// Errors come by longjmp: each setjmp sits in a function of its own whose
// state lives in a record owned by the caller.
#include <cstdio>  // jpeglib.h needs FILE and size_t first

#include <jpeglib.h>

#include <algorithm>
#include <climits>
#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "image.h"

namespace {

struct JpegErrors {
    jpeg_error_mgr mgr;  // first, so that cinfo->err points to the record
    jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
    bool warned;
};

void OnError(j_common_ptr cinfo) {
    auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, errors->message);
    std::longjmp(errors->jump, 1);
}

void OnMessage(j_common_ptr cinfo, int level) {
    auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
    if (level < 0 && !errors->warned) {  // a warning; trace messages have level >= 0
        (*cinfo->err->format_message)(cinfo, errors->message);
        errors->warned = true;
    }
}

struct JpegRead {
    const uint8_t* data;
    size_t size;
    const DecodeLimits* limits;
    Image* image;
    std::vector<JSAMPROW> rows;
    std::string problem;  // a reason of the tool's own (limits, colour space)
    int32_t orientation;  // Exif 1..8; 1 when absent
    jpeg_progress_mgr monitor;
};

// The Orientation tag (0x0112) of IFD0 in an APP1 "Exif" segment, 1 when
// there is none or it cannot be read: a damaged tag is not worth refusing a
// picture over.
int32_t ExifOrientation(const uint8_t* p, size_t size) {
    if (size < 14 || std::memcmp(p, "Exif\0\0", 6) != 0) return 1;
    const uint8_t* tiff = p + 6;
    const size_t n = size - 6;
    const bool little = tiff[0] == 'I' && tiff[1] == 'I';
    if (!little && !(tiff[0] == 'M' && tiff[1] == 'M')) return 1;
    auto u16 = [&](size_t at) -> uint32_t {
        return little ? static_cast<uint32_t>(tiff[at] | tiff[at + 1] << 8)
                      : static_cast<uint32_t>(tiff[at] << 8 | tiff[at + 1]);
    };
    auto u32 = [&](size_t at) -> uint32_t {
        return little ? (u16(at) | u16(at + 2) << 16) : (u16(at) << 16 | u16(at + 2));
    };
    const size_t ifd = u32(4);
    if (ifd > n || n - ifd < 2) return 1;
    const size_t count = u16(ifd);
    for (size_t i = 0; i < count; ++i) {
        const size_t entry = ifd + 2 + 12 * i;
        if (entry > n || n - entry < 12) return 1;
        if (u16(entry) == 0x0112 && u16(entry + 2) == 3) {  // SHORT
            const uint32_t value = u16(entry + 8);
            return value >= 1 && value <= 8 ? static_cast<int32_t>(value) : 1;
        }
    }
    return 1;
}

// Turns the decoded picture `stored` the way Exif orientation `o` says, into
// *shown.
void Orient(const Image& stored, int32_t o, Image* shown) {
    const size_t w = static_cast<size_t>(stored.width);
    const size_t h = static_cast<size_t>(stored.height);
    const bool swap = o >= 5;
    shown->width = swap ? stored.height : stored.width;
    shown->height = swap ? stored.width : stored.height;
    shown->bgr.resize(stored.bgr.size());
    const size_t sw = static_cast<size_t>(shown->width);
    const size_t sh = static_cast<size_t>(shown->height);
    for (size_t y = 0; y < sh; ++y) {
        for (size_t x = 0; x < sw; ++x) {
            size_t sx = x;
            size_t sy = y;
            switch (o) {
                case 2: sx = w - 1 - x; break;
                case 3: sx = w - 1 - x; sy = h - 1 - y; break;
                case 4: sy = h - 1 - y; break;
                case 5: sx = y; sy = x; break;
                case 6: sx = y; sy = h - 1 - x; break;
                case 7: sx = w - 1 - y; sy = h - 1 - x; break;
                case 8: sx = w - 1 - y; sy = x; break;
                default: break;
            }
            std::memcpy(&shown->bgr[(y * sw + x) * 3], &stored.bgr[(sy * w + sx) * 3], 3);
        }
    }
}

struct JpegWrite {
    const Image* image;
    int32_t quality;
    unsigned char* buffer;
    unsigned long size;
};

// A progressive file may split its data into any number of scans, each of
// which costs a pass over all coefficients: a small file can take hours.
// Real encoders write about ten.
constexpr int kMaxScans = 1000;

void OnProgress(j_common_ptr common) {
    auto* cinfo = reinterpret_cast<j_decompress_ptr>(common);
    if (cinfo->progressive_mode && cinfo->input_scan_number > kMaxScans) {
        auto* r = static_cast<JpegRead*>(cinfo->client_data);
        r->problem = "corrupt JPEG file (more than " + std::to_string(kMaxScans) + " scans)";
        std::longjmp(reinterpret_cast<JpegErrors*>(cinfo->err)->jump, 1);
    }
}

bool Decode(jpeg_decompress_struct* cinfo, JpegErrors* errors, JpegRead* r) {
    if (setjmp(errors->jump)) return false;
    jpeg_create_decompress(cinfo);
    cinfo->client_data = r;
    cinfo->progress = &r->monitor;
    r->monitor.progress_monitor = OnProgress;
    jpeg_mem_src(cinfo, r->data, static_cast<unsigned long>(r->size));
    // Progressive and multi-scan files keep all coefficients in memory: the
    // library refuses, rather than exceeds, this much.
    cinfo->mem->max_memory_to_use = static_cast<long>(
        std::min<uint64_t>(r->limits->max_bytes, static_cast<uint64_t>(LONG_MAX)));
    jpeg_save_markers(cinfo, JPEG_APP0 + 1, 0xFFFF);
    jpeg_read_header(cinfo, TRUE);
    for (jpeg_saved_marker_ptr m = cinfo->marker_list; m != nullptr; m = m->next) {
        if (m->marker == JPEG_APP0 + 1) {
            const int32_t o = ExifOrientation(m->data, m->data_length);
            if (o != 1) r->orientation = o;
        }
    }
    if (cinfo->jpeg_color_space != JCS_GRAYSCALE && cinfo->jpeg_color_space != JCS_YCbCr &&
        cinfo->jpeg_color_space != JCS_RGB) {
        r->problem = cinfo->jpeg_color_space == JCS_CMYK || cinfo->jpeg_color_space == JCS_YCCK
                         ? "unsupported JPEG colour space (CMYK)"
                         : "unsupported JPEG colour space";
        return false;
    }
    // A progressive file holds its coefficients, 2 bytes per sample, while
    // it decodes; a turned picture needs a second copy.
    const uint64_t working =
        (cinfo->progressive_mode ? 2 * static_cast<uint64_t>(cinfo->num_components) : 0) +
        (r->orientation != 1 ? 3 : 0);
    if (!AllocateImage(cinfo->image_width, cinfo->image_height, working, false, *r->limits,
                       r->image, &r->problem)) {
        return false;
    }
    cinfo->out_color_space = JCS_EXT_BGR;
    jpeg_start_decompress(cinfo);
    if (cinfo->output_width != cinfo->image_width || cinfo->output_components != 3) {
        r->problem = "unexpected JPEG output layout";
        return false;
    }
    const size_t stride = static_cast<size_t>(cinfo->output_width) * 3;
    r->rows.resize(cinfo->output_height);
    for (JDIMENSION y = 0; y < cinfo->output_height; ++y) {
        r->rows[y] = r->image->bgr.data() + y * stride;
    }
    while (cinfo->output_scanline < cinfo->output_height) {
        const JDIMENSION before = cinfo->output_scanline;
        jpeg_read_scanlines(cinfo, r->rows.data() + before, cinfo->output_height - before);
        if (cinfo->output_scanline == before) break;  // suspended: cannot happen with memory input
    }
    jpeg_finish_decompress(cinfo);
    return !errors->warned;
}

bool Encode(jpeg_compress_struct* cinfo, JpegErrors* errors, JpegWrite* w) {
    if (setjmp(errors->jump)) return false;
    jpeg_create_compress(cinfo);
    jpeg_mem_dest(cinfo, &w->buffer, &w->size);
    const Image& image = *w->image;
    cinfo->image_width = static_cast<JDIMENSION>(image.width);
    cinfo->image_height = static_cast<JDIMENSION>(image.height);
    cinfo->input_components = 3;
    cinfo->in_color_space = JCS_EXT_BGR;
    jpeg_set_defaults(cinfo);
    jpeg_set_quality(cinfo, w->quality, TRUE);
    jpeg_start_compress(cinfo, TRUE);
    const size_t stride = static_cast<size_t>(image.width) * 3;
    while (cinfo->next_scanline < cinfo->image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(image.bgr.data() + cinfo->next_scanline * stride);
        jpeg_write_scanlines(cinfo, &row, 1);
    }
    jpeg_finish_compress(cinfo);
    return true;
}

// The error manager both directions use: errors end the call by longjmp,
// the first warning is kept, nothing is printed.
jpeg_error_mgr* InstallErrors(JpegErrors* errors) {
    std::memset(errors, 0, sizeof *errors);
    jpeg_std_error(&errors->mgr);
    errors->mgr.error_exit = OnError;
    errors->mgr.emit_message = OnMessage;
    return &errors->mgr;
}

}  // namespace

bool ReadJpeg(const uint8_t* data, size_t size, const DecodeLimits& limits, Image* image,
              std::string* error) {
    // Zeroed, so that destroying a struct whose creation failed does nothing.
    jpeg_decompress_struct cinfo;
    std::memset(&cinfo, 0, sizeof cinfo);
    JpegErrors errors;
    cinfo.err = InstallErrors(&errors);
    JpegRead r{data, size, &limits, image, {}, {}, 1, {}};
    bool ok = false;
    try {
        ok = Decode(&cinfo, &errors, &r);
    } catch (const std::bad_alloc&) {
        r.problem = "out of memory";
    }
    jpeg_destroy_decompress(&cinfo);
    if (ok) {
        if (r.orientation != 1) {
            Image shown;
            Orient(*image, r.orientation, &shown);
            *image = std::move(shown);
        }
        return true;
    }
    if (!r.problem.empty()) {
        *error = r.problem;
    } else {
        *error = std::string("corrupt or truncated JPEG file (") + errors.message + ")";
    }
    image->bgr.clear();
    return false;
}

bool WriteJpeg(const Image& image, const EncodeOptions& options, std::vector<uint8_t>* out,
               std::string* error) {
    jpeg_compress_struct cinfo;
    std::memset(&cinfo, 0, sizeof cinfo);
    JpegErrors errors;
    cinfo.err = InstallErrors(&errors);
    JpegWrite w{&image, options.jpeg_quality, nullptr, 0};
    const bool ok = Encode(&cinfo, &errors, &w);
    jpeg_destroy_compress(&cinfo);
    if (ok) out->insert(out->end(), w.buffer, w.buffer + w.size);
    std::free(w.buffer);
    if (!ok) *error = std::string("cannot encode JPEG (") + errors.message + ")";
    return ok;
}
