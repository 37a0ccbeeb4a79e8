// SPDX-License-Identifier: MIT
// GIF through giflib: still pictures and animations, palette and
// transparency, interlaced or not. Each frame is composed on the canvas as
// a viewer shows it (the frame's rectangle drawn over what the previous
// frame's disposal left, its transparent index letting the canvas show
// through), so that every page handed out is the whole canvas. The canvas
// starts transparent, and a page with no transparent pixel comes without
// alpha.
//
// Read only: a GIF frame holds at most 256 colours, and the noise gives a
// picture far more.
#include <gif_lib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "image.h"

namespace {

// giflib's decoder state and LZW tables, a frame's colour table.
constexpr uint64_t kFixedDecodeBytes = 64 << 10;

bool Fail(std::string* error, const std::string& message) {
    *error = message;
    return false;
}

struct MemoryInput {
    const uint8_t* data;
    size_t size;
    size_t pos;
};

int ReadInput(GifFileType* gif, GifByteType* buffer, int length) {
    auto* in = static_cast<MemoryInput*>(gif->UserData);
    if (length <= 0) return 0;
    const size_t n = std::min(in->size - in->pos, static_cast<size_t>(length));
    std::memcpy(buffer, in->data + in->pos, n);
    in->pos += n;
    return static_cast<int>(n);
}

// The message for giflib's error code; a file that ends early is truncated.
std::string Problem(int code) {
    if (code == D_GIF_ERR_READ_FAILED || code == D_GIF_ERR_EOF_TOO_SOON) return "truncated GIF file";
    if (code == D_GIF_ERR_NOT_ENOUGH_MEM) return "out of memory";
    const char* what = GifErrorString(code);
    std::string text = what != nullptr ? what : "giflib failed";
    for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return "corrupt GIF file (" + text + ")";
}

struct GifCloser {
    void operator()(GifFileType* gif) const {
        int code = 0;
        DGifCloseFile(gif, &code);
    }
};
using GifHandle = std::unique_ptr<GifFileType, GifCloser>;

GifHandle Open(MemoryInput* in, std::string* error) {
    int code = 0;
    GifHandle gif(DGifOpen(in, ReadInput, &code));
    if (gif == nullptr) *error = code == D_GIF_ERR_NOT_GIF_FILE ? "not a GIF file" : Problem(code);
    return gif;
}

// The rest of an extension, read past; false on a damaged file.
bool SkipExtension(GifFileType* gif, GifByteType* block) {
    while (block != nullptr) {
        if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) return false;
    }
    return true;
}

// What the graphic control extension before a frame says of it.
struct FrameControl {
    int32_t disposal = DISPOSAL_UNSPECIFIED;
    int32_t delay = 0;        // hundredths of a second
    int32_t transparent = NO_TRANSPARENT_COLOR;
};

// Reads an extension record: the graphic control extension into *control,
// NETSCAPE2.0's loop count into *loops; the rest is read past.
bool ReadExtension(GifFileType* gif, FrameControl* control, int32_t* loops) {
    int code = 0;
    GifByteType* block = nullptr;
    if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) return false;
    if (block == nullptr) return true;
    if (code == GRAPHICS_EXT_FUNC_CODE && block[0] >= 4) {
        GraphicsControlBlock gcb;
        if (DGifExtensionToGCB(block[0], block + 1, &gcb) == GIF_OK) {
            control->disposal = gcb.DisposalMode;
            control->delay = gcb.DelayTime;
            control->transparent = gcb.TransparentColor;
        }
    } else if (code == APPLICATION_EXT_FUNC_CODE && block[0] == 11 &&
               std::memcmp(block + 1, "NETSCAPE2.0", 11) == 0) {
        if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) return false;
        // The count of repeats after the first showing; 0 for ever.
        if (block != nullptr && block[0] >= 3 && block[1] == 1) {
            const int32_t repeats = block[2] | block[3] << 8;
            *loops = repeats == 0 ? 0 : repeats + 1;
        }
    }
    return SkipExtension(gif, block);
}

// An open reader: the canvas as the frames so far have left it.
struct GifReader {
    MemoryInput input{};
    GifHandle gif;
    int32_t width = 0;   // the canvas
    int32_t height = 0;
    int32_t count = 0;   // frames in the file
    int32_t next = 0;    // frames read
    PixelBytes bgr;      // the canvas
    PixelBytes alpha;
    PixelBytes saved_bgr;  // before the last frame, for one to be put back
    PixelBytes saved_alpha;
    std::vector<uint8_t> line;
    // The last frame's rectangle and what to do with it before the next.
    int32_t left = 0, top = 0, right = 0, bottom = 0;
    int32_t disposal = DISPOSAL_UNSPECIFIED;
    DecodeLimits limits;
};

// Does to the canvas what the last frame's disposal asks.
void Dispose(GifReader* r) {
    const size_t w = static_cast<size_t>(r->width);
    if (r->disposal == DISPOSE_BACKGROUND) {
        for (int32_t y = r->top; y < r->bottom; ++y) {
            const size_t at = static_cast<size_t>(y) * w + static_cast<size_t>(r->left);
            const size_t n = static_cast<size_t>(r->right - r->left);
            std::memset(&r->bgr[at * 3], 0, n * 3);
            std::memset(&r->alpha[at], 0, n);
        }
    } else if (r->disposal == DISPOSE_PREVIOUS && !r->saved_bgr.empty()) {
        r->bgr.swap(r->saved_bgr);
        r->alpha.swap(r->saved_alpha);
    }
    r->disposal = DISPOSAL_UNSPECIFIED;
}

// The rows of an interlaced frame come in four passes: every eighth from
// row 0, every eighth from 4, every fourth from 2, every second from 1.
int32_t InterlacedRow(int32_t n, int32_t height) {
    const int32_t starts[4] = {0, 4, 2, 1};
    const int32_t steps[4] = {8, 8, 4, 2};
    for (int32_t pass = 0; pass < 4; ++pass) {
        const int32_t rows = starts[pass] < height ? (height - starts[pass] + steps[pass] - 1) / steps[pass] : 0;
        if (n < rows) return starts[pass] + n * steps[pass];
        n -= rows;
    }
    return height - 1;
}

// Reads the frame whose descriptor giflib has just read, drawing it on the
// canvas.
bool DrawFrame(GifReader* r, const FrameControl& control, std::string* error) {
    GifFileType* gif = r->gif.get();
    const GifImageDesc& d = gif->Image;
    const ColorMapObject* map = d.ColorMap != nullptr ? d.ColorMap : gif->SColorMap;
    if (map == nullptr) return Fail(error, "corrupt GIF file (a frame without a colour table)");
    if (d.Width <= 0 || d.Height <= 0) return Fail(error, "corrupt GIF file (a frame without pixels)");
    Dispose(r);
    r->left = std::clamp(d.Left, 0, r->width);
    r->top = std::clamp(d.Top, 0, r->height);
    r->right = std::clamp(d.Left + d.Width, 0, r->width);
    r->bottom = std::clamp(d.Top + d.Height, 0, r->height);
    r->disposal = control.disposal;
    if (control.disposal == DISPOSE_PREVIOUS) {
        r->saved_bgr = r->bgr;
        r->saved_alpha = r->alpha;
    }
    r->line.resize(static_cast<size_t>(d.Width));
    const size_t w = static_cast<size_t>(r->width);
    for (int32_t n = 0; n < d.Height; ++n) {
        if (DGifGetLine(gif, r->line.data(), d.Width) == GIF_ERROR) return Fail(error, Problem(gif->Error));
        const int32_t y = d.Top + (d.Interlace ? InterlacedRow(n, d.Height) : n);
        if (y < r->top || y >= r->bottom) continue;
        for (int32_t x = r->left; x < r->right; ++x) {
            const int32_t index = r->line[static_cast<size_t>(x - d.Left)];
            if (index == control.transparent) continue;
            const size_t at = static_cast<size_t>(y) * w + static_cast<size_t>(x);
            // An index past the table's end shows as black, as viewers show it.
            const GifColorType c = index < map->ColorCount ? map->Colors[index] : GifColorType{0, 0, 0};
            r->bgr[3 * at] = c.Blue;
            r->bgr[3 * at + 1] = c.Green;
            r->bgr[3 * at + 2] = c.Red;
            r->alpha[at] = 255;
        }
        ReportRowsRead(r->limits, int64_t{r->next} * r->height + int64_t{n + 1} * r->height / d.Height,
                       int64_t{r->count} * r->height);
    }
    return true;
}

// Reads records up to the next frame's descriptor and draws that frame.
bool NextFrame(GifReader* r, int32_t* delay, std::string* error) {
    GifFileType* gif = r->gif.get();
    FrameControl control;
    int32_t loops = 0;
    for (;;) {
        GifRecordType type = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(gif, &type) == GIF_ERROR) return Fail(error, Problem(gif->Error));
        if (type == EXTENSION_RECORD_TYPE) {
            if (!ReadExtension(gif, &control, &loops)) return Fail(error, Problem(gif->Error));
        } else if (type == IMAGE_DESC_RECORD_TYPE) {
            if (DGifGetImageDesc(gif) == GIF_ERROR) return Fail(error, Problem(gif->Error));
            *delay = control.delay;
            return DrawFrame(r, control, error);
        } else {
            return Fail(error, "corrupt GIF file (fewer frames than at first)");
        }
    }
}

// The canvas as a page: without alpha when every pixel is opaque.
bool TakePage(const GifReader& r, Page* page, std::string* error) {
    const bool opaque = std::all_of(r.alpha.begin(), r.alpha.end(), [](uint8_t a) { return a == 255; });
    Image& image = page->image;
    image = Image{};
    if (!AllocateImageForOverwrite(static_cast<uint64_t>(r.width), static_cast<uint64_t>(r.height),
                                   {}, !opaque, r.limits, &image, error)) {
        return false;
    }
    std::copy(r.bgr.begin(), r.bgr.end(), image.bgr.begin());
    if (!opaque) std::copy(r.alpha.begin(), r.alpha.end(), image.alpha.begin());
    return true;
}

bool ReadGifPage(PageDecoder* self, Page* page, std::string* error) {
    auto* r = static_cast<GifReader*>(self->state);
    if (r->next >= r->count) return Fail(error, "no more frames in the GIF file");
    int32_t delay = 0;
    try {
        if (!NextFrame(r, &delay, error)) return false;
        ++r->next;
        if (page == nullptr) return true;
        page->duration_ms = delay * 10;
        return TakePage(*r, page, error);
    } catch (const std::bad_alloc&) {
        return Fail(error, "out of memory");
    }
}

void CloseGifReader(PageDecoder* self) { delete static_cast<GifReader*>(self->state); }

// Counts the frames without decoding them and reads the loop count.
bool CountFrames(const uint8_t* data, size_t size, int32_t* frames, int32_t* loops,
                 std::string* error) {
    MemoryInput in{data, size, 0};
    GifHandle gif = Open(&in, error);
    if (gif == nullptr) return false;
    *frames = 0;
    FrameControl control;
    for (;;) {
        GifRecordType type = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) return Fail(error, Problem(gif->Error));
        if (type == TERMINATE_RECORD_TYPE) break;
        if (type == EXTENSION_RECORD_TYPE) {
            if (!ReadExtension(gif.get(), &control, loops)) return Fail(error, Problem(gif->Error));
            continue;
        }
        if (type != IMAGE_DESC_RECORD_TYPE || DGifGetImageDesc(gif.get()) == GIF_ERROR) {
            return Fail(error, Problem(gif->Error));
        }
        int code_size = 0;
        GifByteType* block = nullptr;
        if (DGifGetCode(gif.get(), &code_size, &block) == GIF_ERROR) return Fail(error, Problem(gif->Error));
        while (block != nullptr) {
            if (DGifGetCodeNext(gif.get(), &block) == GIF_ERROR) return Fail(error, Problem(gif->Error));
        }
        // giflib keeps a record of every frame's descriptor: a file of
        // countless empty frames would grow it without bound.
        if (++*frames > 100000) return Fail(error, "unsupported GIF file (more than 100000 frames)");
    }
    if (*frames == 0) return Fail(error, "corrupt GIF file (no frames)");
    return true;
}

}  // namespace

SignatureMatch GifSignature(const uint8_t* data, size_t size) {
    if (size < 4 || std::memcmp(data, "GIF8", 4) != 0) return SignatureMatch::kNo;
    return size >= 6 && (data[4] == '7' || data[4] == '9') && data[5] == 'a' ? SignatureMatch::kYes
                                                                             : SignatureMatch::kDamaged;
}

bool OpenGifPages(const uint8_t* data, size_t size, const DecodeLimits& limits,
                  PageSequence* sequence, PageDecoder* decoder, std::string* error) {
    try {
        int32_t frames = 0;
        int32_t loops = 1;  // without NETSCAPE2.0 an animation plays once
        if (!CountFrames(data, size, &frames, &loops, error)) return false;
        auto r = std::make_unique<GifReader>();
        r->input = {data, size, 0};
        r->gif = Open(&r->input, error);
        if (r->gif == nullptr) return false;
        r->width = r->gif->SWidth;
        r->height = r->gif->SHeight;
        r->count = frames;
        r->limits = limits;
        // The canvas and, for a frame to be put back, its copy, beside the
        // page handed out.
        const DecodeMemory memory{8, kFixedDecodeBytes + size / 16};
        if (r->width <= 0 || r->height <= 0) {
            return Fail(error, "image has no pixels (" + std::to_string(r->width) + " x " +
                                   std::to_string(r->height) + ")");
        }
        if (!CheckImageSize(static_cast<uint64_t>(r->width), static_cast<uint64_t>(r->height),
                            memory, true, limits, error)) {
            return false;
        }
        const size_t pixels = static_cast<size_t>(r->width) * static_cast<size_t>(r->height);
        r->bgr.assign(pixels * 3, 0);
        r->alpha.assign(pixels, 0);
        r->limits.held_bytes += memory.per_pixel * pixels + memory.fixed;
        sequence->count = frames;
        sequence->animation = frames > 1;
        sequence->loop_count = loops;
        sequence->background = 0;
        decoder->state = r.release();
    } catch (const std::bad_alloc&) {
        return Fail(error, "out of memory");
    }
    decoder->read_page = ReadGifPage;
    decoder->close = CloseGifReader;
    return true;
}

// The whole-picture reader gives the first frame.
bool ReadGif(const uint8_t* data, size_t size, const DecodeLimits& limits, Image* image,
             std::string* error) {
    PageSequence sequence;
    PageDecoder decoder;
    if (!OpenGifPages(data, size, limits, &sequence, &decoder, error)) return false;
    Page page;
    const bool read = decoder.read_page(&decoder, &page, error);
    ClosePageDecoder(&decoder);
    if (!read) return false;
    *image = std::move(page.image);
    return true;
}

extern const ImageFormat kGifFormat = {
    "gif", "GIF", {"gif"}, GifSignature, ReadGif, nullptr, nullptr, nullptr,
    {false, 0, 8, 8, false}, {6, 0},
    "reads still pictures and animations (each frame composed on the canvas\n"
    "as a viewer shows it), palette and transparency, interlaced or not.\n"
    "Not written: a GIF frame holds at most 256 colours.",
    OpenGifPages, nullptr, "a GIF frame holds at most 256 colours, fewer than the noise makes"};
