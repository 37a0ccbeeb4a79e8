// JPEG through libjpeg-turbo: gray and YCbCr pictures, baseline or
// progressive, decoded to B G R; written as YCbCr at a chosen quality. An
// Exif orientation is applied, so that row 0 is the top row as a viewer shows
// it, and the Exif block kept says 1 so that the output shows the same way
// up. Exif, XMP, the ICC profile, comments and the JFIF density are kept.
// libjpeg's warnings (corrupt data, a premature end of the data) end the
// read at once: the library would otherwise go on to the end and hand back a
// picture padded with gray, which is not what the file holds, after doing
// all the work a hostile file asks for.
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
#include <memory>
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
    int scan;            // the input scan the decoder was in; 0 before the first
};

void Stop(j_common_ptr cinfo) {
    auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, errors->message);
    if (cinfo->is_decompressor) {
        errors->scan = reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number;
    }
    std::longjmp(errors->jump, 1);
}

void OnError(j_common_ptr cinfo) { Stop(cinfo); }

// A warning ends the read as an error does; trace messages (level >= 0)
// are dropped.
void OnMessage(j_common_ptr cinfo, int level) {
    if (level < 0) Stop(cinfo);
}

struct JpegRead {
    const uint8_t* data;
    size_t size;
    const DecodeLimits* limits;
    Image* image;
    std::string problem;      // a reason of the tool's own (limits, colour space)
    int32_t orientation;      // Exif 1..8; 1 when absent
    jpeg_progress_mgr monitor;
    int scan_seen;            // the last scan whose work was counted
    uint64_t work;            // coefficients visited by the scans so far
    uint64_t work_limit;
};

constexpr char kExifId[] = "Exif\0\0";                          // 6 bytes
constexpr char kXmpId[] = "http://ns.adobe.com/xap/1.0/";        // and its NUL: 29 bytes
constexpr char kIccId[] = "ICC_PROFILE";                         // and its NUL: 12 bytes
constexpr size_t kIccHeader = 14;  // the name, sequence number, count

bool StartsWith(const uint8_t* p, size_t size, const char* id, size_t id_size) {
    return size >= id_size && std::memcmp(p, id, id_size) == 0;
}

struct IccChunk {
    uint32_t sequence;
    uint32_t count;
    const uint8_t* data;
    size_t size;
};

// The ICC profile from its APP2 chunks, joined in the order their sequence
// numbers give, or a warning when they do not make one profile.
void JoinIccChunks(std::vector<IccChunk> chunks, ImageMetadata* m) {
    if (chunks.empty()) return;
    std::sort(chunks.begin(), chunks.end(),
              [](const IccChunk& a, const IccChunk& b) { return a.sequence < b.sequence; });
    const uint32_t count = chunks[0].count;
    bool numbered = count == chunks.size();
    for (size_t i = 0; i < chunks.size() && numbered; ++i) {
        numbered = chunks[i].count == count && chunks[i].sequence == i + 1;
    }
    if (!numbered) {
        m->warnings.push_back("ICC profile dropped (its " + std::to_string(chunks.size()) +
                              " pieces are not numbered 1 to " + std::to_string(chunks.size()) +
                              ")");
        return;
    }
    for (const IccChunk& c : chunks) m->icc.insert(m->icc.end(), c.data, c.data + c.size);
    if (!IsIccProfile(m->icc)) {
        m->icc.clear();
        m->warnings.push_back("damaged ICC profile dropped");
    }
}

// Copies the metadata of the segments before the first scan (Exif, XMP,
// the ICC profile, comments), found by walking them: the library need keep
// no copy. The file's JFIF density comes from the library.
void ReadMetadata(const uint8_t* data, size_t size, ImageMetadata* m) {
    std::vector<IccChunk> icc;
    bool exif_seen = false;
    size_t pos = 2;  // after SOI
    while (pos + 1 < size) {
        if (data[pos] != 0xFF) break;
        const uint8_t marker = data[pos + 1];
        if (marker == 0xFF) {  // fill byte
            ++pos;
            continue;
        }
        pos += 2;
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) continue;  // no length
        if (marker == 0xDA || marker == 0xD9 || pos + 2 > size) break;
        const size_t length = static_cast<size_t>(data[pos] << 8 | data[pos + 1]);
        if (length < 2 || length > size - pos) break;
        const uint8_t* p = data + pos + 2;
        const size_t n = length - 2;
        if (marker == JPEG_APP0 + 1 && StartsWith(p, n, kExifId, 6) && !exif_seen) {
            exif_seen = true;
            m->exif.assign(p + 6, p + n);
            if (!IsExifBlock(m->exif)) {
                m->exif.clear();
                m->warnings.push_back("damaged Exif block dropped");
            }
        } else if (marker == JPEG_APP0 + 1 && StartsWith(p, n, kXmpId, sizeof kXmpId) &&
                   m->xmp.empty()) {
            m->xmp.assign(p + sizeof kXmpId, p + n);
        } else if (marker == JPEG_APP0 + 2 && StartsWith(p, n, kIccId, sizeof kIccId) &&
                   n >= kIccHeader) {
            icc.push_back({p[12], p[13], p + kIccHeader, n - kIccHeader});
        } else if (marker == JPEG_COM) {
            m->jpeg_comments.emplace_back(p, p + n);
        }
        pos += length;
    }
    JoinIccChunks(std::move(icc), m);
}

// The bytes ReadMetadata would copy: counted before they are.
uint64_t MetadataBytes(const uint8_t* data, size_t size) {
    uint64_t total = 0;
    size_t pos = 2;
    while (pos + 3 < size && data[pos] == 0xFF) {
        const uint8_t marker = data[pos + 1];
        if (marker == 0xFF) {
            ++pos;
            continue;
        }
        pos += 2;
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) continue;
        if (marker == 0xDA || marker == 0xD9) break;
        const size_t length = static_cast<size_t>(data[pos] << 8 | data[pos + 1]);
        if (length < 2 || length > size - pos) break;
        if (marker == JPEG_APP0 + 1 || marker == JPEG_APP0 + 2 || marker == JPEG_COM) {
            total += length + sizeof(std::vector<uint8_t>);
        }
        pos += length;
    }
    return total;
}

// A progressive file may split its data into any number of scans, each of
// which costs a pass over the coefficients it covers: a small file can ask
// for hours. Real encoders write about ten scans and visit each coefficient
// about twice (a first pass and a refinement); a file may have at most
// kMaxScans, and its scans together may visit each coefficient of the
// picture at most kMaxVisitsPerCoefficient times, so that the work is bound
// by the picture's size.
constexpr int kMaxScans = 1000;
constexpr uint64_t kMaxVisitsPerCoefficient = 8;

// Coefficients the current scan visits: every block of each of its
// components, one coefficient a block for a DC scan, Ss..Se for an AC one.
uint64_t ScanWork(const jpeg_decompress_struct& cinfo) {
    uint64_t blocks = 0;
    for (int i = 0; i < cinfo.comps_in_scan; ++i) {
        const jpeg_component_info* c = cinfo.cur_comp_info[i];
        blocks += uint64_t{c->width_in_blocks} * c->height_in_blocks;
    }
    const int first = cinfo.progressive_mode ? cinfo.Ss : 0;
    const int last = cinfo.progressive_mode ? cinfo.Se : DCTSIZE2 - 1;
    return blocks * static_cast<uint64_t>(last >= first ? last - first + 1 : 1);
}

// Called as each scan begins and as its rows are read: a scan is counted,
// and refused, before its data is decoded.
void OnProgress(j_common_ptr common) {
    auto* cinfo = reinterpret_cast<j_decompress_ptr>(common);
    auto* r = static_cast<JpegRead*>(cinfo->client_data);
    // The library calls here once a row read out, or once a row of blocks
    // taken in while a file of many scans is read whole first: its passes,
    // each in 4096ths.
    const jpeg_progress_mgr& p = *common->progress;
    if (p.pass_limit > 0 && p.total_passes > 0) {
        const int64_t within = std::min<int64_t>(p.pass_counter, p.pass_limit) * 4096 / p.pass_limit;
        ReportRowsRead(*r->limits, int64_t{p.completed_passes} * 4096 + within,
                       int64_t{p.total_passes} * 4096);
    }
    if (cinfo->input_scan_number == r->scan_seen || cinfo->comps_in_scan == 0) return;
    r->scan_seen = cinfo->input_scan_number;
    r->work += ScanWork(*cinfo);
    if (cinfo->input_scan_number > kMaxScans) {
        r->problem = "corrupt JPEG file (more than " + std::to_string(kMaxScans) + " scans)";
    } else if (r->work > r->work_limit) {
        r->problem = "corrupt JPEG file (scan " + std::to_string(cinfo->input_scan_number) +
                     ": its scans revisit each coefficient more than " +
                     std::to_string(kMaxVisitsPerCoefficient) + " times)";
    } else {
        return;
    }
    std::longjmp(reinterpret_cast<JpegErrors*>(cinfo->err)->jump, 1);
}

// What the library allocates besides the picture: with more than one scan
// every coefficient is held (128 bytes a block, the blocks of each component
// padded to whole MCUs); in any case a band of rows of each component,
// through the upsampling and colour conversion, in proportion to the width.
DecodeMemory LibjpegMemory(const jpeg_decompress_struct& cinfo) {
    DecodeMemory memory;
    constexpr uint64_t kBandRows = 64;
    constexpr uint64_t kTables = 256 << 10;  // Huffman and quantisation tables, records
    memory.fixed = kTables;
    for (int i = 0; i < cinfo.num_components; ++i) {
        const jpeg_component_info& c = cinfo.comp_info[i];
        const uint64_t h = static_cast<uint64_t>(c.h_samp_factor);
        const uint64_t v = static_cast<uint64_t>(c.v_samp_factor);
        const uint64_t across = (c.width_in_blocks + h - 1) / h * h;
        const uint64_t down = (c.height_in_blocks + v - 1) / v * v;
        if (jpeg_has_multiple_scans(const_cast<j_decompress_ptr>(&cinfo))) {
            memory.fixed += across * down * DCTSIZE2 * sizeof(JCOEF);
        }
        memory.fixed += (across * DCTSIZE + 64) * kBandRows;
    }
    return memory;
}

// A file of many scans is read whole by jpeg_start_decompress: the picture
// is allocated after that, so that a file refused there never takes it.
void Finish(jpeg_decompress_struct* cinfo, const DecodeMemory& memory, JpegRead* r) {
    cinfo->out_color_space = JCS_EXT_BGR;
    jpeg_start_decompress(cinfo);
    if (cinfo->output_width != cinfo->image_width || cinfo->output_components != 3) {
        r->problem = "unexpected JPEG output layout";
        std::longjmp(reinterpret_cast<JpegErrors*>(cinfo->err)->jump, 1);
    }
    if (!AllocateImageForOverwrite(cinfo->image_width, cinfo->image_height, memory, false,
                                   *r->limits, r->image, &r->problem)) {
        std::longjmp(reinterpret_cast<JpegErrors*>(cinfo->err)->jump, 1);
    }
    const size_t stride = static_cast<size_t>(cinfo->output_width) * 3;
    while (cinfo->output_scanline < cinfo->output_height) {
        const JDIMENSION before = cinfo->output_scanline;
        JSAMPROW row = r->image->bgr.data() + before * stride;
        jpeg_read_scanlines(cinfo, &row, 1);
        if (cinfo->output_scanline == before) {
            // Suspended, which memory input never does: the rows not read stay black.
            std::memset(row, 0, (cinfo->output_height - before) * stride);
            break;
        }
    }
    jpeg_finish_decompress(cinfo);
}

bool Decode(jpeg_decompress_struct* cinfo, JpegErrors* errors, JpegRead* r) {
    if (setjmp(errors->jump)) return false;
    jpeg_create_decompress(cinfo);
    cinfo->client_data = r;
    cinfo->progress = &r->monitor;
    r->monitor.progress_monitor = OnProgress;
    jpeg_mem_src(cinfo, r->data, static_cast<unsigned long>(r->size));
    jpeg_read_header(cinfo, TRUE);
    if (cinfo->jpeg_color_space != JCS_GRAYSCALE && cinfo->jpeg_color_space != JCS_YCbCr &&
        cinfo->jpeg_color_space != JCS_RGB) {
        r->problem = cinfo->jpeg_color_space == JCS_CMYK || cinfo->jpeg_color_space == JCS_YCCK
                         ? "unsupported JPEG colour space (CMYK)"
                         : "unsupported JPEG colour space";
        return false;
    }
    uint64_t coefficients = 0;
    for (int i = 0; i < cinfo->num_components; ++i) {
        coefficients += uint64_t{cinfo->comp_info[i].width_in_blocks} *
                        cinfo->comp_info[i].height_in_blocks * DCTSIZE2;
    }
    r->work_limit = kMaxVisitsPerCoefficient * coefficients;
    // The metadata is copied from the file; a turned picture needs a
    // second copy.
    DecodeMemory memory = LibjpegMemory(*cinfo);
    memory.fixed += MetadataBytes(r->data, r->size);
    ReadMetadata(r->data, r->size, &r->image->metadata);
    r->orientation = ExifOrientation(r->image->metadata.exif);
    if (r->orientation != 1) memory.per_pixel += 3;
    ImageMetadata& m = r->image->metadata;
    if (cinfo->saw_JFIF_marker && cinfo->X_density != 0 && cinfo->Y_density != 0) {
        m.resolution_unit = cinfo->density_unit == 1   ? ImageMetadata::Unit::kInch
                            : cinfo->density_unit == 2 ? ImageMetadata::Unit::kCentimetre
                                                       : ImageMetadata::Unit::kAspect;
        m.x_resolution = cinfo->X_density;
        m.y_resolution = cinfo->Y_density;
    }
    if (!CheckImageSize(cinfo->image_width, cinfo->image_height, memory, false, *r->limits,
                        &r->problem)) {
        return false;
    }
    // What the library holds is counted above; this keeps it from taking
    // more than that should the count be short.
    const DecodeLimits& limits = *r->limits;
    const uint64_t picture = uint64_t{3} * cinfo->image_width * cinfo->image_height;
    const uint64_t used = limits.held_bytes + picture;
    cinfo->mem->max_memory_to_use = static_cast<long>(std::min<uint64_t>(
        limits.max_bytes > used ? limits.max_bytes - used : 1, static_cast<uint64_t>(LONG_MAX)));
    Finish(cinfo, memory, r);
    return true;
}

struct JpegWrite {
    const Image* image;
    int32_t quality;
    const EncodeOptions* options;
    ByteSink* sink;
    bool sink_failed;
    jpeg_destination_mgr dest;
    JOCTET buffer[65536];
};

void InitDestination(j_compress_ptr cinfo) {
    auto* w = static_cast<JpegWrite*>(cinfo->client_data);
    w->dest.next_output_byte = w->buffer;
    w->dest.free_in_buffer = sizeof w->buffer;
}

void FailWrite(j_compress_ptr cinfo) {
    auto* w = static_cast<JpegWrite*>(cinfo->client_data);
    w->sink_failed = true;
    std::longjmp(reinterpret_cast<JpegErrors*>(cinfo->err)->jump, 1);
}

boolean EmptyBuffer(j_compress_ptr cinfo) {
    auto* w = static_cast<JpegWrite*>(cinfo->client_data);
    if (!w->sink->write(w->sink, w->buffer, sizeof w->buffer)) FailWrite(cinfo);
    InitDestination(cinfo);
    return TRUE;
}

void TermDestination(j_compress_ptr cinfo) {
    auto* w = static_cast<JpegWrite*>(cinfo->client_data);
    const size_t used = sizeof w->buffer - w->dest.free_in_buffer;
    if (!w->sink->write(w->sink, w->buffer, used)) FailWrite(cinfo);
}

// JFIF keeps dots per inch or per centimetre in 16 bits: a resolution in
// metres goes as dots per inch, rounded.
void SetDensity(const ImageMetadata& m, jpeg_compress_struct* cinfo) {
    using Unit = ImageMetadata::Unit;
    if (m.resolution_unit == Unit::kNone) return;
    double x = m.x_resolution;
    double y = m.y_resolution;
    uint8_t unit = m.resolution_unit == Unit::kInch ? 1 : m.resolution_unit == Unit::kCentimetre ? 2 : 0;
    if (m.resolution_unit == Unit::kMetre) {
        x = PixelsPerInch(m.resolution_unit, x);
        y = PixelsPerInch(m.resolution_unit, y);
        unit = 1;
    }
    if (!(x >= 0.5 && y >= 0.5 && x < 65535.5 && y < 65535.5)) return;
    cinfo->density_unit = unit;
    cinfo->X_density = static_cast<UINT16>(x + 0.5);
    cinfo->Y_density = static_cast<UINT16>(y + 0.5);
}

// Exif and XMP in APP1, the profile in APP2 pieces, comments: after the
// JFIF header the library writes. A block too long for a segment (Exif and
// XMP over 64 KiB) is left out.
void WriteMetadata(const ImageMetadata& m, jpeg_compress_struct* cinfo) {
    constexpr size_t kMaxSegment = 65533;
    auto write = [cinfo](int marker, const char* id, size_t id_size,
                         const std::vector<uint8_t>& data) {
        if (data.empty() || data.size() + id_size > kMaxSegment) return;
        jpeg_write_m_header(cinfo, marker, static_cast<unsigned int>(data.size() + id_size));
        for (size_t i = 0; i < id_size; ++i) jpeg_write_m_byte(cinfo, static_cast<uint8_t>(id[i]));
        for (uint8_t b : data) jpeg_write_m_byte(cinfo, b);
    };
    write(JPEG_APP0 + 1, kExifId, 6, m.exif);
    write(JPEG_APP0 + 1, kXmpId, sizeof kXmpId, m.xmp);
    if (!m.icc.empty()) {
        jpeg_write_icc_profile(cinfo, m.icc.data(), static_cast<unsigned int>(m.icc.size()));
    }
    for (const std::vector<uint8_t>& comment : m.jpeg_comments) write(JPEG_COM, "", 0, comment);
}

bool Encode(jpeg_compress_struct* cinfo, JpegErrors* errors, JpegWrite* w) {
    if (setjmp(errors->jump)) return false;
    jpeg_create_compress(cinfo);
    cinfo->client_data = w;
    w->dest.init_destination = InitDestination;
    w->dest.empty_output_buffer = EmptyBuffer;
    w->dest.term_destination = TermDestination;
    cinfo->dest = &w->dest;
    const Image& image = *w->image;
    cinfo->image_width = static_cast<JDIMENSION>(image.width);
    cinfo->image_height = static_cast<JDIMENSION>(image.height);
    cinfo->input_components = 3;
    cinfo->in_color_space = JCS_EXT_BGR;
    jpeg_set_defaults(cinfo);
    jpeg_set_quality(cinfo, w->quality, TRUE);
    SetDensity(image.metadata, cinfo);
    jpeg_start_compress(cinfo, TRUE);
    WriteMetadata(image.metadata, cinfo);
    const size_t stride = static_cast<size_t>(image.width) * 3;
    while (cinfo->next_scanline < cinfo->image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(image.bgr.data() + cinfo->next_scanline * stride);
        jpeg_write_scanlines(cinfo, &row, 1);
        ReportRowsWritten(*w->options, static_cast<int32_t>(cinfo->next_scanline), image.height);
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

SignatureMatch JpegSignature(const uint8_t* data, size_t size) {
    return size >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF
               ? SignatureMatch::kYes
               : SignatureMatch::kNo;
}

bool ReadJpeg(const uint8_t* data, size_t size, const DecodeLimits& limits, Image* image,
              std::string* error) {
    // Zeroed, so that destroying a struct whose creation failed does nothing.
    jpeg_decompress_struct cinfo;
    std::memset(&cinfo, 0, sizeof cinfo);
    JpegErrors errors;
    cinfo.err = InstallErrors(&errors);
    JpegRead r{data, size, &limits, image, {}, 1, {}, 0, 0, 0};
    bool ok = false;
    try {
        ok = Decode(&cinfo, &errors, &r);
    } catch (const std::bad_alloc&) {
        r.problem = "out of memory";
    }
    jpeg_destroy_decompress(&cinfo);
    if (ok) {
        if (r.orientation != 1) OrientImage(image, r.orientation);
        return true;
    }
    if (!r.problem.empty()) {
        *error = r.problem;
    } else if (errors.scan > 0) {
        *error = "corrupt or truncated JPEG file (scan " + std::to_string(errors.scan) + ": " +
                 errors.message + ")";
    } else {
        *error = std::string("corrupt or truncated JPEG file (") + errors.message + ")";
    }
    image->bgr.clear();
    image->metadata = ImageMetadata{};
    return false;
}

bool WriteJpeg(const Image& image, const EncodeOptions& options, ByteSink* sink,
               std::string* error) {
    jpeg_compress_struct cinfo;
    std::memset(&cinfo, 0, sizeof cinfo);
    JpegErrors errors;
    cinfo.err = InstallErrors(&errors);
    // The output buffer is large for the stack.
    auto w = std::make_unique<JpegWrite>();
    w->image = &image;
    w->quality = options.jpeg_quality;
    w->options = &options;
    w->sink = sink;
    const bool ok = Encode(&cinfo, &errors, w.get());
    jpeg_destroy_compress(&cinfo);
    if (!ok) {
        *error = w->sink_failed ? "" : std::string("cannot encode JPEG (") + errors.message + ")";
    }
    return ok;
}
