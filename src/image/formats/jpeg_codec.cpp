// SPDX-License-Identifier: MIT
// JPEG through libjpeg-turbo: gray, YCbCr and RGB pictures, baseline or
// progressive, decoded to B G R a block of rows at a time, straight into the
// caller's rows; CMYK and YCCK ones through a band of CMYK rows, converted
// without a profile; written as YCbCr from blocks of rows likewise, at the
// quality and chroma subsampling asked for, or else those of the JPEG read
// (its quality estimated from its quantisation tables). A progressive
// file's coefficients are held by the library, which reads all its scans
// before the first row; nothing else holds more than a band of rows. The
// rows come as stored, with the Exif orientation in the header: a picture to
// be turned is held whole, its rows put upright as they come. Exif, XMP, the
// ICC profile, Photoshop's resources (IPTC), comments and the JFIF density
// are kept.
// libjpeg's warnings (corrupt data, a premature end of the data) end the
// read at once: the library would otherwise go on to the end and hand back a
// picture padded with gray, which is not what the file holds, after doing
// all the work a hostile file asks for.
//
// Errors come by longjmp: each setjmp sits in a function of its own whose
// state lives in a record owned by the caller.
#include <cstdio>  // jpeglib.h needs FILE and size_t first

#include <jpeglib.h>
#include <jerror.h>  // the library's own warning for data that ends early
#include <nettle/md5.h>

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

#include "byte_order.h"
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

// The error manager both directions use: errors end the call by longjmp,
// the first warning is kept, nothing is printed.
jpeg_error_mgr* InstallErrors(JpegErrors* errors) {
    std::memset(errors, 0, sizeof *errors);
    jpeg_std_error(&errors->mgr);
    errors->mgr.error_exit = OnError;
    errors->mgr.emit_message = OnMessage;
    return &errors->mgr;
}

constexpr char kExifId[] = "Exif\0\0";                          // 6 bytes
constexpr char kXmpId[] = "http://ns.adobe.com/xap/1.0/";        // and its NUL: 29 bytes
constexpr char kIccId[] = "ICC_PROFILE";                         // and its NUL: 12 bytes
constexpr size_t kIccHeader = 14;  // the name, sequence number, count
constexpr char kPhotoshopId[] = "Photoshop 3.0";                // and its NUL: 14 bytes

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
        const size_t length = size_t{Be16(data + pos)};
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
        } else if (marker == JPEG_APP0 + 13 && StartsWith(p, n, kPhotoshopId, sizeof kPhotoshopId)) {
            // Resources too large for one segment go on in the next.
            m->photoshop.insert(m->photoshop.end(), p + sizeof kPhotoshopId, p + n);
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
        const size_t length = size_t{Be16(data + pos)};
        if (length < 2 || length > size - pos) break;
        if (marker == JPEG_APP0 + 1 || marker == JPEG_APP0 + 2 || marker == JPEG_APP0 + 13 ||
            marker == JPEG_COM) {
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

// The library is handed the file a piece at a time, so that the pieces it
// has read can be let go behind it; the pieces are large enough that the
// few blocks of data straddling two cost nothing to speak of.
constexpr size_t kInputPiece = size_t{1} << 20;

// Rows go to and from the library at most this many in one call.
constexpr int32_t kRowsPerCall = 16;

struct JpegSource {
    jpeg_source_mgr mgr;  // first, so that cinfo->src points to the record
    const uint8_t* data;
    size_t size;
    size_t handed;    // bytes handed to the library so far
    size_t released;  // of those, the bytes let go
    const DecodeLimits* limits;
};

struct JpegDecoder {
    jpeg_decompress_struct cinfo;
    JpegErrors errors;
    JpegSource source;
    jpeg_progress_mgr monitor;
    DecodeLimits limits;  // a copy: the opener's may be gone while rows are read
    DecodeMemory memory;  // what the library and the metadata take
    std::string problem;  // a reason of the tool's own (limits, colour space)
    bool cmyk;            // the library gives C M Y K rows, converted here
    bool inverted;        // those store 255 - ink, as Adobe's files do
    std::vector<uint8_t> cmyk_rows;  // kRowsPerCall rows of C M Y K
    int scan_seen;        // the last scan whose work was counted
    uint64_t work;        // coefficients visited by the scans so far
    uint64_t work_limit;
    bool failed;
};

// Lets go of everything handed to the library up to `end`.
void ReleaseHanded(JpegSource* s, size_t end) {
    ReleaseInput(*s->limits, s->released, end - s->released);
    s->released = end;
}

void InitSource(j_decompress_ptr) {}

// The library asks for more only once it has read every byte it was given.
boolean FillInput(j_decompress_ptr cinfo) {
    auto* s = reinterpret_cast<JpegSource*>(cinfo->src);
    ReleaseHanded(s, s->handed);
    if (s->handed < s->size) {
        const size_t n = std::min(kInputPiece, s->size - s->handed);
        s->mgr.next_input_byte = s->data + s->handed;
        s->mgr.bytes_in_buffer = n;
        s->handed += n;
        return TRUE;
    }
    // The end of the data before the end of the picture: a warning, which
    // ends the read; the marker given after it is never reached.
    static const JOCTET kEnd[2] = {0xFF, JPEG_EOI};
    WARNMS(cinfo, JWRN_JPEG_EOF);
    s->mgr.next_input_byte = kEnd;
    s->mgr.bytes_in_buffer = sizeof kEnd;
    return TRUE;
}

void SkipInput(j_decompress_ptr cinfo, long count) {
    if (count <= 0) return;
    auto* s = reinterpret_cast<JpegSource*>(cinfo->src);
    size_t left = static_cast<size_t>(count);
    while (left > s->mgr.bytes_in_buffer) {
        left -= s->mgr.bytes_in_buffer;
        s->mgr.bytes_in_buffer = 0;
        FillInput(cinfo);
    }
    s->mgr.next_input_byte += left;
    s->mgr.bytes_in_buffer -= left;
}

void TermSource(j_decompress_ptr) {}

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

// The decode so far, as `passes` done and `counter` of `limit` of the next:
// the library's passes, each in 4096ths.
void ReportPasses(const JpegDecoder& d, int passes, int64_t counter, int64_t limit) {
    const jpeg_progress_mgr& p = d.monitor;
    if (limit <= 0 || p.total_passes <= 0) return;
    const int64_t within = std::min(counter, limit) * 4096 / limit;
    ReportRowsRead(d.limits, int64_t{passes} * 4096 + within, int64_t{p.total_passes} * 4096);
}

// Called as each scan begins and as its rows are read: a scan is counted,
// and refused, before its data is decoded.
void OnProgress(j_common_ptr common) {
    auto* cinfo = reinterpret_cast<j_decompress_ptr>(common);
    auto* d = static_cast<JpegDecoder*>(cinfo->client_data);
    // The library calls here once a call for rows, or once a row of blocks
    // taken in while a file of many scans is read whole first.
    ReportPasses(*d, d->monitor.completed_passes, d->monitor.pass_counter, d->monitor.pass_limit);
    if (cinfo->input_scan_number == d->scan_seen || cinfo->comps_in_scan == 0) return;
    d->scan_seen = cinfo->input_scan_number;
    d->work += ScanWork(*cinfo);
    if (cinfo->input_scan_number > kMaxScans) {
        d->problem = "corrupt JPEG file (more than " + std::to_string(kMaxScans) + " scans)";
    } else if (d->work > d->work_limit) {
        d->problem = "corrupt JPEG file (scan " + std::to_string(cinfo->input_scan_number) +
                     ": its scans revisit each coefficient more than " +
                     std::to_string(kMaxVisitsPerCoefficient) + " times)";
    } else {
        return;
    }
    std::longjmp(reinterpret_cast<JpegErrors*>(cinfo->err)->jump, 1);
}

// What the library allocates besides the rows it hands out: with more than
// one scan every coefficient is held (128 bytes a block, the blocks of each
// component padded to whole MCUs); in any case a band of rows of each
// component, through the upsampling and colour conversion, in proportion to
// the width.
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

// The standard tables (the JPEG standard's K.1 and K.2) as libjpeg scales
// them for each quality from 1 to 100, limited to 255 for baseline: what
// jpeg_set_quality gives, taken from the library itself.
struct StandardTables {
    bool made;
    uint16_t luma[101][DCTSIZE2];
    uint16_t chroma[101][DCTSIZE2];
};

bool MakeStandardTables(StandardTables* t, jpeg_compress_struct* cinfo, JpegErrors* errors) {
    if (setjmp(errors->jump)) return false;
    jpeg_create_compress(cinfo);
    cinfo->in_color_space = JCS_RGB;
    cinfo->input_components = 3;
    jpeg_set_defaults(cinfo);
    for (int q = 1; q <= 100; ++q) {
        jpeg_set_quality(cinfo, q, TRUE);
        for (int i = 0; i < DCTSIZE2; ++i) {
            t->luma[q][i] = cinfo->quant_tbl_ptrs[0]->quantval[i];
            t->chroma[q][i] = cinfo->quant_tbl_ptrs[1]->quantval[i];
        }
    }
    return true;
}

const StandardTables& Standard() {
    static const StandardTables* const tables = [] {
        auto* t = new StandardTables();
        jpeg_compress_struct cinfo;
        std::memset(&cinfo, 0, sizeof cinfo);
        JpegErrors errors;
        cinfo.err = InstallErrors(&errors);
        t->made = MakeStandardTables(t, &cinfo, &errors);
        jpeg_destroy_compress(&cinfo);
        return t;
    }();
    return *tables;
}

// The quality a JPEG was written at, as ImageMagick estimates it: the one
// whose scaled standard tables lie nearest the file's, luma and chroma
// together (the higher on a tie). Exact for files whose encoder scaled the
// standard tables, as libjpeg's and most others do; a near guess otherwise.
int32_t EstimateQuality(const jpeg_decompress_struct& cinfo) {
    const StandardTables& standard = Standard();
    const int luma_no = cinfo.comp_info[0].quant_tbl_no;
    const JQUANT_TBL* luma =
        luma_no >= 0 && luma_no < NUM_QUANT_TBLS ? cinfo.quant_tbl_ptrs[luma_no] : nullptr;
    if (!standard.made || luma == nullptr) return 0;
    const JQUANT_TBL* chroma = nullptr;
    if (cinfo.num_components >= 3) {
        const int no = cinfo.comp_info[1].quant_tbl_no;
        if (no >= 0 && no < NUM_QUANT_TBLS && no != luma_no) chroma = cinfo.quant_tbl_ptrs[no];
    }
    int32_t best = 0;
    uint64_t nearest = UINT64_MAX;
    for (int q = 100; q >= 1; --q) {
        uint64_t distance = 0;
        for (int i = 0; i < DCTSIZE2; ++i) {
            distance += static_cast<uint64_t>(std::abs(luma->quantval[i] - standard.luma[q][i]));
            if (chroma != nullptr) {
                distance +=
                    static_cast<uint64_t>(std::abs(chroma->quantval[i] - standard.chroma[q][i]));
            }
        }
        if (distance < nearest) {
            nearest = distance;
            best = q;
        }
    }
    return best;
}

// The chroma subsampling of a three-component file, as the luma's sampling
// factors over the chroma's; nothing when the chroma's two differ or do not
// divide the luma's.
void ReadSubsampling(const jpeg_decompress_struct& cinfo, ImageMetadata* m) {
    if (cinfo.num_components != 3) return;
    const jpeg_component_info* c = cinfo.comp_info;
    if (c[1].h_samp_factor != c[2].h_samp_factor || c[1].v_samp_factor != c[2].v_samp_factor ||
        c[0].h_samp_factor % c[1].h_samp_factor != 0 || c[0].v_samp_factor % c[1].v_samp_factor != 0) {
        return;
    }
    m->jpeg_h_subsampling = c[0].h_samp_factor / c[1].h_samp_factor;
    m->jpeg_v_subsampling = c[0].v_samp_factor / c[1].v_samp_factor;
}

// C M Y K to B G R with no profile, plain subtractive as libvips converts
// without one: each of R, G and B is the light its ink and the black leave,
// (255 - C) x (255 - K) / 255 for red. Adobe's files (those with its marker)
// store 255 - ink.
void CmykToBgr(const uint8_t* cmyk, uint8_t* bgr, size_t pixels, bool inverted) {
    const int flip = inverted ? 0 : 255;
    for (size_t i = 0; i < pixels; ++i) {
        const uint8_t* p = cmyk + 4 * i;
        const int k = flip == 0 ? p[3] : 255 - p[3];
        for (size_t c = 0; c < 3; ++c) {
            const int left = flip == 0 ? p[c] : 255 - p[c];
            bgr[3 * i + 2 - c] = static_cast<uint8_t>((left * k + 127) / 255);
        }
    }
}

void InitDecoder(JpegDecoder* d, const uint8_t* data, size_t size, const DecodeLimits& limits) {
    std::memset(&d->cinfo, 0, sizeof d->cinfo);  // destroying it before creation does nothing
    d->cinfo.err = InstallErrors(&d->errors);
    d->limits = limits;
    d->source = JpegSource{};
    d->source.data = data;
    d->source.size = size;
    d->source.limits = &d->limits;
    d->source.mgr.init_source = InitSource;
    d->source.mgr.fill_input_buffer = FillInput;
    d->source.mgr.skip_input_data = SkipInput;
    d->source.mgr.resync_to_restart = jpeg_resync_to_restart;
    d->source.mgr.term_source = TermSource;
    d->monitor = jpeg_progress_mgr{};
    d->monitor.progress_monitor = OnProgress;
}

// Reads the header and the metadata into *m, checks the limits and starts
// the decompression, which reads a file of many scans whole.
bool Start(JpegDecoder* d, ImageMetadata* m) {
    jpeg_decompress_struct* cinfo = &d->cinfo;
    if (setjmp(d->errors.jump)) return false;
    jpeg_create_decompress(cinfo);
    cinfo->client_data = d;
    cinfo->progress = &d->monitor;
    cinfo->src = &d->source.mgr;
    jpeg_read_header(cinfo, TRUE);
    d->cmyk = cinfo->jpeg_color_space == JCS_CMYK || cinfo->jpeg_color_space == JCS_YCCK;
    if (cinfo->jpeg_color_space != JCS_GRAYSCALE && cinfo->jpeg_color_space != JCS_YCbCr &&
        cinfo->jpeg_color_space != JCS_RGB && !d->cmyk) {
        d->problem = "unsupported JPEG colour space";
        return false;
    }
    d->inverted = d->cmyk && cinfo->saw_Adobe_marker;
    uint64_t coefficients = 0;
    for (int i = 0; i < cinfo->num_components; ++i) {
        coefficients += uint64_t{cinfo->comp_info[i].width_in_blocks} *
                        cinfo->comp_info[i].height_in_blocks * DCTSIZE2;
    }
    d->work_limit = kMaxVisitsPerCoefficient * coefficients;
    // The metadata is copied from the file.
    d->memory = LibjpegMemory(*cinfo);
    d->memory.fixed += MetadataBytes(d->source.data, d->source.size);
    if (d->cmyk) d->memory.fixed += uint64_t{kRowsPerCall} * cinfo->image_width * 4;
    ReadMetadata(d->source.data, d->source.size, m);
    m->jpeg_quality = EstimateQuality(*cinfo);
    ReadSubsampling(*cinfo, m);
    if (d->cmyk && !m->icc.empty()) {
        // The profile is the inks', and the pixels are no longer those.
        m->icc.clear();
        m->warnings.push_back("CMYK colour profile dropped (the picture is converted to RGB)");
    }
    if (cinfo->saw_JFIF_marker && cinfo->X_density != 0 && cinfo->Y_density != 0) {
        m->resolution_unit = cinfo->density_unit == 1   ? ImageMetadata::Unit::kInch
                             : cinfo->density_unit == 2 ? ImageMetadata::Unit::kCentimetre
                                                        : ImageMetadata::Unit::kAspect;
        m->x_resolution = cinfo->X_density;
        m->y_resolution = cinfo->Y_density;
    }
    const DecodeLimits& limits = d->limits;
    if (!CheckStreamedImageSize(cinfo->image_width, cinfo->image_height, d->memory, limits,
                                &d->problem)) {
        return false;
    }
    // What the library holds is counted above; this keeps it from taking
    // more than the limit leaves should the count be short.
    const uint64_t left = limits.max_bytes > limits.held_bytes ? limits.max_bytes - limits.held_bytes : 1;
    cinfo->mem->max_memory_to_use =
        static_cast<long>(std::min<uint64_t>(left, static_cast<uint64_t>(LONG_MAX)));
    cinfo->out_color_space = d->cmyk ? JCS_CMYK : JCS_EXT_BGR;
    jpeg_start_decompress(cinfo);
    if (cinfo->output_width != cinfo->image_width || cinfo->output_components != (d->cmyk ? 4 : 3)) {
        d->problem = "unexpected JPEG output layout";
        return false;
    }
    if (d->cmyk) d->cmyk_rows.resize(size_t{kRowsPerCall} * cinfo->output_width * 4);
    return true;
}

// The next `rows` rows into `bgr`, straight from the library.
void ReadScanlines(JpegDecoder* d, int32_t rows, uint8_t* bgr) {
    jpeg_decompress_struct* cinfo = &d->cinfo;
    const size_t stride = size_t{cinfo->output_width} * 3;
    JSAMPROW pointers[kRowsPerCall];
    while (rows > 0) {
        const int32_t n = std::min(rows, kRowsPerCall);
        // CMYK rows go through a band of their own.
        uint8_t* const to = d->cmyk ? d->cmyk_rows.data() : bgr;
        const size_t to_stride = d->cmyk ? size_t{cinfo->output_width} * 4 : stride;
        for (int32_t i = 0; i < n; ++i) pointers[i] = to + static_cast<size_t>(i) * to_stride;
        const JDIMENSION got = jpeg_read_scanlines(cinfo, pointers, static_cast<JDIMENSION>(n));
        if (got == 0) {  // suspended, which a source of memory never is
            d->problem = "corrupt or truncated JPEG file (its rows stop)";
            std::longjmp(d->errors.jump, 1);
        }
        if (d->cmyk) CmykToBgr(to, bgr, size_t{got} * cinfo->output_width, d->inverted);
        bgr += got * stride;
        rows -= static_cast<int32_t>(got);
    }
    ReportPasses(*d, d->monitor.completed_passes, cinfo->output_scanline, cinfo->output_height);
}

// The next rows; after the last, the rest of the file up to its end marker
// is read, as a file cut short there is damaged too.
bool DecodeRows(JpegDecoder* d, int32_t rows, uint8_t* bgr) {
    if (setjmp(d->errors.jump)) return false;
    ReadScanlines(d, rows, bgr);
    if (d->cinfo.output_scanline == d->cinfo.output_height) {
        jpeg_finish_decompress(&d->cinfo);
        ReleaseHanded(&d->source, d->source.size);
    }
    return true;
}

// The reason a decode failed, as the tool says it.
std::string DecodeFailure(const JpegDecoder& d) {
    if (!d.problem.empty()) return d.problem;
    if (d.errors.mgr.msg_code == JERR_BAD_PRECISION) {
        return "unsupported JPEG (" + std::to_string(d.cinfo.data_precision) + "-bit samples)";
    }
    if (d.errors.scan > 0) {
        return "corrupt or truncated JPEG file (scan " + std::to_string(d.errors.scan) + ": " +
               d.errors.message + ")";
    }
    return std::string("corrupt or truncated JPEG file (") + d.errors.message + ")";
}

struct FreeDecoder {
    void operator()(JpegDecoder* d) const {
        jpeg_destroy_decompress(&d->cinfo);
        delete d;
    }
};
using DecoderPtr = std::unique_ptr<JpegDecoder, FreeDecoder>;

DecoderPtr NewDecoder(const uint8_t* data, size_t size, const DecodeLimits& limits) {
    DecoderPtr d(new JpegDecoder());
    InitDecoder(d.get(), data, size, limits);
    return d;
}

bool ReadJpegRows(RowDecoder* self, int32_t rows, uint8_t* bgr, uint8_t*, std::string* error) {
    auto* d = static_cast<JpegDecoder*>(self->state);
    const int64_t left = int64_t{d->cinfo.output_height} - d->cinfo.output_scanline;
    if (d->failed || rows < 0 || rows > left) {
        *error = d->failed ? DecodeFailure(*d) : "no more rows in the JPEG file";
        return false;
    }
    try {
        d->failed = !DecodeRows(d, rows, bgr);
    } catch (const std::bad_alloc&) {
        d->problem = "out of memory";
        d->failed = true;
    }
    if (d->failed) *error = DecodeFailure(*d);
    return !d->failed;
}

void CloseJpegDecoder(RowDecoder* self) { FreeDecoder()(static_cast<JpegDecoder*>(self->state)); }

// --- Writing ----------------------------------------------------------------

// The quality of a JPEG written from a picture that was no JPEG.
constexpr int32_t kDefaultQuality = 90;

// Bytes go to the sink in pieces this large.
constexpr size_t kOutputPiece = size_t{1} << 20;

struct JpegEncoder {
    jpeg_compress_struct cinfo;
    JpegErrors errors;
    jpeg_destination_mgr dest;
    EncodeOptions options;  // a copy, as the decoder's limits
    ByteSink* sink;
    bool sink_failed;
    bool failed;
    std::vector<JOCTET> buffer;
};

void InitDestination(j_compress_ptr cinfo) {
    auto* e = static_cast<JpegEncoder*>(cinfo->client_data);
    e->dest.next_output_byte = e->buffer.data();
    e->dest.free_in_buffer = e->buffer.size();
}

void FailWrite(j_compress_ptr cinfo) {
    auto* e = static_cast<JpegEncoder*>(cinfo->client_data);
    e->sink_failed = true;
    std::longjmp(reinterpret_cast<JpegErrors*>(cinfo->err)->jump, 1);
}

boolean EmptyBuffer(j_compress_ptr cinfo) {
    auto* e = static_cast<JpegEncoder*>(cinfo->client_data);
    if (!e->sink->write(e->sink, e->buffer.data(), e->buffer.size())) FailWrite(cinfo);
    InitDestination(cinfo);
    return TRUE;
}

void TermDestination(j_compress_ptr cinfo) {
    auto* e = static_cast<JpegEncoder*>(cinfo->client_data);
    const size_t used = e->buffer.size() - e->dest.free_in_buffer;
    if (!e->sink->write(e->sink, e->buffer.data(), used)) FailWrite(cinfo);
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

// A segment's data after its length: 65,535 bytes less the length's two.
constexpr size_t kMaxSegment = 65533;
// The profile goes in at most 255 numbered pieces of 65,519 bytes.
constexpr uint64_t kMaxJpegIcc = uint64_t{255} * (kMaxSegment - 14);

// XMP too long for one segment goes as the standard's extended XMP: the
// whole packet in pieces after the extension's id, the 32 hex digits of its
// MD5 (its GUID), its full length and the piece's offset, both 32-bit big
// endian; the main packet says only that there is more, and under which
// GUID. Readers that know extended XMP put the two together.
constexpr char kXmpExtensionId[] = "http://ns.adobe.com/xmp/extension/";  // and its NUL
constexpr size_t kXmpExtensionHeader = sizeof kXmpExtensionId + 32 + 4 + 4;

std::string XmpGuid(const std::vector<uint8_t>& packet) {
    md5_ctx md5;
    md5_init(&md5);
    md5_update(&md5, packet.size(), packet.data());
    uint8_t digest[MD5_DIGEST_SIZE];
    md5_digest(&md5, sizeof digest, digest);
    static const char kHex[] = "0123456789ABCDEF";
    std::string guid;
    for (uint8_t b : digest) {
        guid += kHex[b >> 4];
        guid += kHex[b & 15];
    }
    return guid;
}

std::vector<uint8_t> MainXmpFor(const std::string& guid) {
    const std::string text =
        "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
        "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
        " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
        "  <rdf:Description rdf:about=\"\" xmlns:xmpNote=\"http://ns.adobe.com/xmp/note/\"\n"
        "   xmpNote:HasExtendedXMP=\"" + guid + "\"/>\n"
        " </rdf:RDF>\n"
        "</x:xmpmeta>\n"
        "<?xpacket end=\"w\"?>";
    return std::vector<uint8_t>(text.begin(), text.end());
}

void WriteSegment(jpeg_compress_struct* cinfo, int marker, const char* id, size_t id_size,
                  const uint8_t* data, size_t size) {
    jpeg_write_m_header(cinfo, marker, static_cast<unsigned int>(id_size + size));
    for (size_t i = 0; i < id_size; ++i) jpeg_write_m_byte(cinfo, static_cast<uint8_t>(id[i]));
    for (size_t i = 0; i < size; ++i) jpeg_write_m_byte(cinfo, data[i]);
}

void WriteXmp(const std::vector<uint8_t>& xmp, jpeg_compress_struct* cinfo,
              std::vector<std::string>* warnings) {
    if (xmp.empty()) return;
    if (xmp.size() + sizeof kXmpId <= kMaxSegment) {
        WriteSegment(cinfo, JPEG_APP0 + 1, kXmpId, sizeof kXmpId, xmp.data(), xmp.size());
        return;
    }
    if (xmp.size() > UINT32_MAX) {
        if (warnings != nullptr) warnings->push_back("XMP packet of 4 GiB or more dropped (JPEG cannot hold it)");
        return;
    }
    const std::string guid = XmpGuid(xmp);
    const std::vector<uint8_t> main = MainXmpFor(guid);
    WriteSegment(cinfo, JPEG_APP0 + 1, kXmpId, sizeof kXmpId, main.data(), main.size());
    constexpr size_t kPiece = kMaxSegment - kXmpExtensionHeader;
    for (size_t offset = 0; offset < xmp.size(); offset += kPiece) {
        const size_t n = std::min(kPiece, xmp.size() - offset);
        uint8_t header[kXmpExtensionHeader];
        std::memcpy(header, kXmpExtensionId, sizeof kXmpExtensionId);
        std::memcpy(header + sizeof kXmpExtensionId, guid.data(), 32);
        for (size_t i = 0; i < 4; ++i) {
            header[sizeof kXmpExtensionId + 32 + i] = static_cast<uint8_t>(xmp.size() >> (24 - 8 * i));
            header[sizeof kXmpExtensionId + 36 + i] = static_cast<uint8_t>(offset >> (24 - 8 * i));
        }
        jpeg_write_m_header(cinfo, JPEG_APP0 + 1, static_cast<unsigned int>(sizeof header + n));
        for (uint8_t b : header) jpeg_write_m_byte(cinfo, b);
        for (size_t i = 0; i < n; ++i) jpeg_write_m_byte(cinfo, xmp[offset + i]);
    }
}

std::string Thousands(uint64_t n) {
    std::string digits = std::to_string(n);
    for (size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
    return digits;
}

// Exif and XMP in APP1, the profile in APP2 pieces, Photoshop's resources
// (IPTC) in APP13, comments: after the JFIF header the library writes. What JPEG cannot hold (Exif over one
// segment, a profile over 255 pieces) is left out, and said.
void WriteMetadata(const ImageMetadata& m, jpeg_compress_struct* cinfo,
                   std::vector<std::string>* warnings) {
    if (!m.exif.empty() && m.exif.size() + 6 <= kMaxSegment) {
        WriteSegment(cinfo, JPEG_APP0 + 1, kExifId, 6, m.exif.data(), m.exif.size());
    } else if (!m.exif.empty() && warnings != nullptr) {
        warnings->push_back("Exif block of " + Thousands(m.exif.size()) +
                            " bytes dropped (JPEG holds " + Thousands(kMaxSegment - 6) +
                            " at most)");
    }
    WriteXmp(m.xmp, cinfo, warnings);
    if (!m.icc.empty() && m.icc.size() <= kMaxJpegIcc) {
        jpeg_write_icc_profile(cinfo, m.icc.data(), static_cast<unsigned int>(m.icc.size()));
    } else if (!m.icc.empty() && warnings != nullptr) {
        warnings->push_back("ICC profile of " + Thousands(m.icc.size()) +
                            " bytes dropped (JPEG holds " + Thousands(kMaxJpegIcc) + " at most)");
    }
    // Photoshop's resources (IPTC) in APP13 segments, as many as they take.
    constexpr size_t kPhotoshopPiece = kMaxSegment - sizeof kPhotoshopId;
    for (size_t at = 0; at < m.photoshop.size(); at += kPhotoshopPiece) {
        const size_t n = std::min(kPhotoshopPiece, m.photoshop.size() - at);
        WriteSegment(cinfo, JPEG_APP0 + 13, kPhotoshopId, sizeof kPhotoshopId,
                     m.photoshop.data() + at, n);
    }
    // Comments, a PNG's text among them as comments of this file's own.
    std::vector<std::vector<uint8_t>> comments = m.jpeg_comments;
    for (std::vector<uint8_t>& comment : PngTextComments(m)) comments.push_back(std::move(comment));
    for (const std::vector<uint8_t>& comment : comments) {
        if (!comment.empty() && comment.size() <= kMaxSegment) {
            WriteSegment(cinfo, JPEG_COM, "", 0, comment.data(), comment.size());
        }
    }
}

// Sets the library up and writes everything before the first row.
bool StartEncode(JpegEncoder* e, const ImageHeader& header) {
    jpeg_compress_struct* cinfo = &e->cinfo;
    if (setjmp(e->errors.jump)) return false;
    jpeg_create_compress(cinfo);
    cinfo->client_data = e;
    e->dest.init_destination = InitDestination;
    e->dest.empty_output_buffer = EmptyBuffer;
    e->dest.term_destination = TermDestination;
    cinfo->dest = &e->dest;
    cinfo->image_width = static_cast<JDIMENSION>(header.width);
    cinfo->image_height = static_cast<JDIMENSION>(header.height);
    cinfo->input_components = 3;
    cinfo->in_color_space = JCS_EXT_BGR;
    jpeg_set_defaults(cinfo);
    const ImageMetadata& m = header.metadata;
    const int32_t quality = e->options.jpeg_quality != 0 ? e->options.jpeg_quality
                            : m.jpeg_quality != 0       ? m.jpeg_quality
                                                        : kDefaultQuality;
    jpeg_set_quality(cinfo, quality, TRUE);
    int32_t h = e->options.jpeg_h_subsampling;
    int32_t v = e->options.jpeg_v_subsampling;
    if (h == 0 || v == 0) {
        h = m.jpeg_h_subsampling;
        v = m.jpeg_v_subsampling;
    }
    // libjpeg takes sampling factors of 1 to 4, at most 10 blocks an MCU.
    if (h >= 1 && h <= 4 && v >= 1 && v <= 4 && h * v <= 8) {
        cinfo->comp_info[0].h_samp_factor = h;
        cinfo->comp_info[0].v_samp_factor = v;
        for (int c = 1; c < 3; ++c) {
            cinfo->comp_info[c].h_samp_factor = 1;
            cinfo->comp_info[c].v_samp_factor = 1;
        }
    }
    SetDensity(header.metadata, cinfo);
    jpeg_start_compress(cinfo, TRUE);
    WriteMetadata(header.metadata, cinfo, e->options.warnings);
    return true;
}

void WriteScanlines(JpegEncoder* e, int32_t rows, const uint8_t* bgr) {
    jpeg_compress_struct* cinfo = &e->cinfo;
    const size_t stride = size_t{cinfo->image_width} * 3;
    JSAMPROW pointers[kRowsPerCall];
    while (rows > 0) {
        const int32_t n = std::min(rows, kRowsPerCall);
        for (int32_t i = 0; i < n; ++i) {
            pointers[i] = const_cast<JSAMPROW>(bgr + static_cast<size_t>(i) * stride);
        }
        jpeg_write_scanlines(cinfo, pointers, static_cast<JDIMENSION>(n));
        bgr += static_cast<size_t>(n) * stride;
        rows -= n;
        ReportRowsWritten(e->options, static_cast<int32_t>(cinfo->next_scanline),
                          static_cast<int32_t>(cinfo->image_height));
    }
}

bool EncodeRows(JpegEncoder* e, int32_t rows, const uint8_t* bgr) {
    if (setjmp(e->errors.jump)) return false;
    WriteScanlines(e, rows, bgr);
    return true;
}

bool FinishEncode(JpegEncoder* e) {
    if (setjmp(e->errors.jump)) return false;
    jpeg_finish_compress(&e->cinfo);
    return true;
}

std::string EncodeFailure(const JpegEncoder& e) {
    return e.sink_failed ? "" : std::string("cannot encode JPEG (") + e.errors.message + ")";
}

struct FreeEncoder {
    void operator()(JpegEncoder* e) const {
        jpeg_destroy_compress(&e->cinfo);
        delete e;
    }
};
using EncoderPtr = std::unique_ptr<JpegEncoder, FreeEncoder>;

bool WriteJpegRows(RowEncoder* self, int32_t rows, const uint8_t* bgr, const uint8_t*,
                   std::string* error) {
    auto* e = static_cast<JpegEncoder*>(self->state);
    if (!e->failed) e->failed = !EncodeRows(e, rows, bgr);
    if (e->failed) *error = EncodeFailure(*e);
    return !e->failed;
}

bool FinishJpeg(RowEncoder* self, std::string* error) {
    auto* e = static_cast<JpegEncoder*>(self->state);
    if (!e->failed) e->failed = !FinishEncode(e);
    if (e->failed) *error = EncodeFailure(*e);
    return !e->failed;
}

void CloseJpegEncoder(RowEncoder* self) { FreeEncoder()(static_cast<JpegEncoder*>(self->state)); }

}  // namespace

SignatureMatch JpegSignature(const uint8_t* data, size_t size) {
    return size >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF
               ? SignatureMatch::kYes
               : SignatureMatch::kNo;
}

RowStream OpenJpegDecoder(const uint8_t* data, size_t size, const DecodeLimits& limits,
                          ImageHeader* header, RowDecoder* decoder, std::string* error) {
    DecoderPtr d = NewDecoder(data, size, limits);
    bool ok = false;
    try {
        ok = Start(d.get(), &header->metadata);
    } catch (const std::bad_alloc&) {
        d->problem = "out of memory";
    }
    if (!ok) {
        header->metadata = ImageMetadata{};
        *error = DecodeFailure(*d);
        return RowStream::kFailed;
    }
    header->width = static_cast<int32_t>(d->cinfo.output_width);
    header->height = static_cast<int32_t>(d->cinfo.output_height);
    header->alpha = false;
    header->held_bytes = d->memory.fixed;
    header->orientation = ExifOrientation(header->metadata.exif);
    decoder->state = d.release();
    decoder->read_rows = ReadJpegRows;
    decoder->close = CloseJpegDecoder;
    return RowStream::kRows;
}

RowStream OpenJpegEncoder(const ImageHeader& header, const EncodeOptions& options, ByteSink* sink,
                          RowEncoder* encoder, std::string* error) {
    EncoderPtr e(new JpegEncoder());
    std::memset(&e->cinfo, 0, sizeof e->cinfo);
    e->cinfo.err = InstallErrors(&e->errors);
    e->options = options;
    e->sink = sink;
    bool ok = false;
    try {
        e->buffer.resize(kOutputPiece);
        ok = StartEncode(e.get(), header);
    } catch (const std::bad_alloc&) {
        *error = "out of memory";
        return RowStream::kFailed;
    }
    if (!ok) {
        *error = EncodeFailure(*e);
        return RowStream::kFailed;
    }
    encoder->state = e.release();
    encoder->write_rows = WriteJpegRows;
    encoder->finish = FinishJpeg;
    encoder->close = CloseJpegEncoder;
    return RowStream::kRows;
}

extern const ImageFormat kJpegFormat = {
    "jpeg", "JPEG", {"jpg", "jpeg", "jpe"}, JpegSignature, nullptr, nullptr, OpenJpegDecoder,
    OpenJpegEncoder,
    {false,
     kKeepsIcc | kKeepsExif | kKeepsXmp | kKeepsResolution | kKeepsJpegComments | kKeepsIptc, 8,
     8, false},
    {4, 3},
    "reads gray, colour and CMYK, baseline or progressive, turned upright\n"
    "as its Exif orientation says; writes at --quality and --sampling, by\n"
    "default those of a JPEG input. XMP of any size is written (over 64 KiB\n"
    "as extended XMP); Exif over 65,527 bytes and an ICC profile over\n"
    "16,707,345 bytes (255 segments) are dropped with a warning."};
