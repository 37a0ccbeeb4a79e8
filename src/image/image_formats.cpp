// SPDX-License-Identifier: MIT
// The registry of image formats: the rows the codecs define, one each in
// its own file, in the order of the build's list of formats.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "image.h"

// Made by the build from QZ_IMAGE_FORMATS: each row's declaration and
// kFormats, the rows in that order (--help lists them so, and detection
// tries them so).
#include "image_format_list.inc"

namespace {

// Finds, describes and runs image formats by walking one table of rows, so that no code here
// depends on a particular codec. A read picks a row by signature, then tries that row's row
// decoder and turns to its whole-picture reader when the decoder answers kWhole or there is none.
// A write takes the same two steps with encoder and writer. Reading by pages uses the format's own
// opener, or wraps the single-picture read as a sequence of one. Nothing changeable is kept here
// between calls: what is open lives behind its record's state pointer until it is closed.
constexpr size_t kFormatCount = sizeof kFormats / sizeof kFormats[0];

// What --help says of each kind of metadata the rows may keep. A kind that
// belongs to one format says so with that format's label in front.
struct KeptKind {
    uint32_t bit;
    const char* text;   // after the label, for a format's own kind
    const char* note;   // after the formats' labels, or null
    // True gives one phrase for each row with the bit, such as "PNG text and colour-space chunks";
    // false gathers the rows' labels into one phrase.
    bool own;           // the kind of one format: named, not listed
};
const KeptKind kKeptKinds[] = {
    {kKeepsIcc, "the ICC profile", nullptr, false},
    {kKeepsResolution, "the resolution", nullptr, false},
    {kKeepsExif, "Exif", "its orientation set to 1 when the image was turned", false},
    {kKeepsXmp, "XMP", nullptr, false},
    {kKeepsIptc, "IPTC", nullptr, false},
    {kKeepsPngChunks, "text and colour-space chunks", nullptr, true},
    {kKeepsJpegComments, "comments", nullptr, true},
};

std::string Lower(std::string text) {
    // std::tolower is undefined for negative values other than EOF, and a plain char may be
    // negative for bytes above 127, hence the cast through unsigned char.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// "a, b, c or d" of what `part` gives for each row, or for each row that
// can be written.
template <typename Part>
std::string Listed(Part part, bool written_only = false) {
    std::vector<std::string> parts;
    for (const ImageFormat* format : kFormats) {
        // The parts are gathered before any joining, because which one is last, and so takes " or
        // ", is known only after the filter has run.
        if (!written_only || CanWrite(*format)) parts.push_back(part(*format));
    }
    std::string text;
    for (size_t i = 0; i < parts.size(); ++i) {
        // With three parts, i = 1 puts ", " and i = 2 puts " or ": "a, b or c". Two parts give "a
        // or b", one stands alone.
        if (i > 0) text += i + 1 == parts.size() ? " or " : ", ";
        text += parts[i];
    }
    return text;
}

}  // namespace

FormatList ImageFormats() { return {kFormats, kFormatCount}; }

const ImageFormat* FindFormat(const std::string& name) {
    // Only the query is lowered; the rows hold lower case already. Name and extensions are tested
    // row by row, so the earlier row wins if two share a word.
    const std::string wanted = Lower(name);
    for (const ImageFormat& format : ImageFormats()) {
        if (wanted == format.name) return &format;
        for (const char* ext : format.extensions) {
            // Unused slots of the four are null, and comparing a std::string with a null pointer
            // is undefined.
            if (ext != nullptr && wanted == ext) return &format;
        }
    }
    return nullptr;
}

const ImageFormat* FormatForFileName(const std::string& name) {
    const size_t slash = name.find_last_of('/');
    const size_t dot = name.find_last_of('.');
    // A dot before the last slash belongs to a directory: in "out.d/picture" the dot is at 3 and
    // the slash at 5, so the name has no extension.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return nullptr;
    const std::string ext = Lower(name.substr(dot + 1));
    for (const ImageFormat& format : ImageFormats()) {
        for (const char* known : format.extensions) {
            if (known != nullptr && ext == known) return &format;
        }
    }
    return nullptr;
}

const ImageFormat* DetectFormat(const uint8_t* data, size_t size) {
    for (const ImageFormat& format : ImageFormats()) {
        // A kDamaged answer is passed over, so that a near miss in an early row cannot hide a full
        // match in a later one.
        if (format.signature(data, size) == SignatureMatch::kYes) return &format;
    }
    return nullptr;
}

std::string FormatNames() {
    return Listed([](const ImageFormat& f) { return std::string(f.name); }, true);
}

std::string FormatExtensions() {
    return Listed([](const ImageFormat& f) { return "." + std::string(f.extensions[0]); }, true);
}

std::string FormatLabels() {
    return Listed([](const ImageFormat& f) { return std::string(f.label); });
}

std::string KeptMetadataText() {
    std::vector<std::string> phrases;
    for (const KeptKind& kind : kKeptKinds) {
        std::string labels;
        for (const ImageFormat* format : kFormats) {
            if ((format->storage.metadata & kind.bit) == 0) continue;
            if (kind.own) {
                phrases.push_back(std::string(format->label) + " " + kind.text);
            } else {
                labels += std::string(labels.empty() ? "" : ", ") + format->label;
            }
        }
        // A kind of its own has already pushed its phrases in the loop above; a kind that no row
        // keeps is not mentioned.
        if (kind.own || labels.empty()) continue;
        // Two rows and a note give "Exif (PNG, JPEG; its orientation set to 1 when the image was
        // turned)".
        std::string phrase = std::string(kind.text) + " (" + labels;
        if (kind.note != nullptr) phrase += std::string("; ") + kind.note;
        phrases.push_back(phrase + ")");
    }
    std::string text;
    for (size_t i = 0; i < phrases.size(); ++i) {
        if (i > 0) text += i + 1 == phrases.size() ? " and " : ", ";
        text += phrases[i];
    }
    return text;
}

std::string WithFormatExtension(const std::string& name, const ImageFormat& format) {
    const size_t dot = name.find_last_of('.');
    // A name whose only dot comes first is kept whole: ".picture" becomes ".picture.png", while
    // "a.b.bmp" loses just its last part and becomes "a.b.png".
    const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    return stem + "." + format.extensions[0];
}

bool ReadImage(const uint8_t* data, size_t size, const DecodeLimits& limits, Image* image,
               std::string* error) {
    if (size == 0) {
        *error = "empty file";
        return false;
    }
    const ImageFormat* format = DetectFormat(data, size);
    if (format != nullptr) return ReadImageAs(*format, data, size, limits, image, error);
    // Near misses count only once no row has matched fully; the first in registry order names the
    // file.
    for (const ImageFormat& f : ImageFormats()) {
        if (f.signature(data, size) == SignatureMatch::kDamaged) {
            *error = "corrupt " + std::string(f.label) + " file (damaged signature)";
            return false;
        }
    }
    *error = "unsupported file type (not a " + FormatLabels() + " image)";
    return false;
}

bool ReadImageAs(const ImageFormat& format, const uint8_t* data, size_t size,
                 const DecodeLimits& limits, Image* image, std::string* error) {
    // The file's bytes are held while it decodes.
    DecodeLimits held = limits;
    // Added to a copy, so the caller's limits stay as they were and a second read with them does
    // not count the file twice.
    held.held_bytes += size;
    // Every reader's stage starts at nothing and ends whole, whether it
    // reports the steps between or not.
    ReportRowsRead(held, 0, 1);
    // Starting from kWhole sends a format without a row decoder straight to its whole-picture
    // reader below.
    RowStream opened = RowStream::kWhole;
    if (format.open_decoder != nullptr) {
        ImageHeader header;
        RowDecoder decoder;
        opened = format.open_decoder(data, size, held, &header, &decoder, error);
        if (opened == RowStream::kFailed) return false;
        if (opened == RowStream::kRows) {
            // ReadWholeImage closes the decoder itself, so there is no close here.
            if (!ReadWholeImage(&decoder, &header, held, image, error)) return false;
        }
    }
    if (opened == RowStream::kWhole) {
        if (format.read == nullptr) {
            *error = "unsupported " + std::string(format.label) + " layout";
            return false;
        }
        if (!format.read(data, size, held, image, error)) return false;
    }
    // Reached only on success; a failed read leaves the progress where it stopped.
    ReportRowsRead(held, 1, 1);
    return true;
}

bool CanWrite(const ImageFormat& format) {
    return format.write != nullptr || format.open_encoder != nullptr;
}

std::string ReadOnlyReason(const ImageFormat& format) {
    std::vector<const char*> labels;
    for (const ImageFormat& f : ImageFormats()) {
        // Both tests matter: the message promises that the formats it lists keep the pixels, and
        // the user must be able to write them.
        if (CanWrite(f) && f.storage.lossless) labels.push_back(f.label);
    }
    std::string keep;
    for (size_t i = 0; i < labels.size(); ++i) {
        if (i > 0) keep += i + 1 == labels.size() ? " or " : ", ";
        keep += labels[i];
    }
    return "cannot write " + std::string(format.label) + " files (" +
           (format.why_read_only != nullptr ? format.why_read_only : "no writer") + "); write " +
           keep + ", which keep the pixels";
}

bool WriteImage(const Image& image, const ImageFormat& format, const EncodeOptions& options,
                ByteSink* sink, std::string* error) {
    if (!CanWrite(format)) {
        *error = ReadOnlyReason(format);
        return false;
    }
    if (format.open_encoder != nullptr) {
        const ImageHeader header = HeaderOf(image);
        RowEncoder encoder;
        const RowStream opened = format.open_encoder(header, options, sink, &encoder, error);
        if (opened == RowStream::kFailed) return false;
        if (opened == RowStream::kRows) {
            // The && runs finish only when every row was taken, while the close below runs either
            // way, so a failed write still frees the encoder's state.
            const bool written =
                encoder.write_rows(&encoder, image.height, image.bgr.data(),
                                   header.alpha ? image.alpha.data() : nullptr, error) &&
                encoder.finish(&encoder, error);
            CloseEncoder(&encoder);
            return written;
        }
    }
    // Reached without an encoder, or when it answered kWhole and so left nothing open to close.
    if (format.write == nullptr) {
        *error = "cannot write " + std::string(format.label) + " here";
        return false;
    }
    return format.write(image, options, sink, error);
}

ImageHeader HeaderOf(const Image& image) {
    ImageHeader header;
    header.width = image.width;
    header.height = image.height;
    header.alpha = !image.alpha.empty();
    // A copy, since the image is const. The orientation keeps its default of 1, because an Image's
    // rows are already upright.
    header.metadata = image.metadata;
    return header;
}

void CloseEncoder(RowEncoder* encoder) {
    // The close needs the state pointer, so it runs before the reset; the reset makes a second
    // call do nothing.
    if (encoder->close != nullptr) encoder->close(encoder);
    *encoder = RowEncoder{};
}

void ClosePageDecoder(PageDecoder* decoder) {
    if (decoder->close != nullptr) decoder->close(decoder);
    *decoder = PageDecoder{};
}

void ClosePageEncoder(PageEncoder* encoder) {
    if (encoder->close != nullptr) encoder->close(encoder);
    *encoder = PageEncoder{};
}

namespace {

// The one picture of a format without pages, read when it is asked for.
struct SinglePage {
    const ImageFormat* format;
    // Borrowed, as is the format: both must outlive the decoder. The limits are copied, but the
    // progress and release objects they point to are borrowed too.
    const uint8_t* data;
    size_t size;
    DecodeLimits limits;
    bool read;
};

bool ReadSinglePage(PageDecoder* self, Page* page, std::string* error) {
    auto* s = static_cast<SinglePage*>(self->state);
    if (s->read) {
        *error = "no more pages in the file";
        return false;
    }
    // Set before the read, so a page that failed is not tried again.
    s->read = true;
    // Reading past the page decodes nothing, so damage in the file goes unreported here.
    if (page == nullptr) return true;
    page->duration_ms = 0;
    return ReadImageAs(*s->format, s->data, s->size, s->limits, &page->image, error);
}

void CloseSinglePage(PageDecoder* self) { delete static_cast<SinglePage*>(self->state); }

}  // namespace

bool OpenPageReader(const ImageFormat& format, const uint8_t* data, size_t size,
                    const DecodeLimits& limits, PageSequence* sequence, PageDecoder* decoder,
                    std::string* error) {
    *sequence = PageSequence{};
    if (format.open_pages != nullptr) {
        // The limits go on without the file's size added; on the single-page path below,
        // ReadImageAs adds it when the page is read.
        return format.open_pages(data, size, limits, sequence, decoder, error);
    }
    try {
        decoder->state = new SinglePage{&format, data, size, limits, false};
    } catch (const std::bad_alloc&) {
        *error = "out of memory";
        return false;
    }
    decoder->read_page = ReadSinglePage;
    decoder->close = CloseSinglePage;
    // Set only once the state exists; after a failed allocation the count stays 0.
    sequence->count = 1;
    return true;
}

bool WriteImage(const Image& image, const ImageFormat& format, const EncodeOptions& options,
                std::vector<uint8_t>* out, std::string* error) {
    VectorSink sink = MakeVectorSink(out);
    if (WriteImage(image, format, options, &sink.sink, error)) return true;
    // A refusing sink leaves the message empty, and a vector refuses only for want of memory, so
    // the reason can be filled in here.
    if (error->empty()) *error = "out of memory";
    return false;
}
