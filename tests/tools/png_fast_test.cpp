// SPDX-License-Identifier: MIT
// PNG's rows without libpng: the unfilter's kernels held to the plain loop,
// the plain loop to the writer's filters, and the decoder with its fast
// rows held to libpng's alone on good files, on every byte of small files
// damaged and every length they may be cut to, and on the PNG suite: the
// same pixels, the same verdict, the same reason.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "image.h"
#include "png_read.h"
#include "png_read_fast.h"
#include "png_unfilter.h"
#include "png_write.h"
#include "tool_test_util.h"

namespace {

const std::string kPngSuite = std::string(QZ_TESTDATA_DIR) + "/pngsuite";

// --- The unfilter ------------------------------------------------------------

struct UnfilterCase {
    int32_t bpp;
    const char* name;
};

// Random rows of every size up to a few vectors and past them, with rows
// of 0 and 255 among them (Paeth's ties, Average's carries), every filter
// type: each kernel gives the plain loop's bytes.
TEST(PngUnfilter, EveryKernelIsThePlainLoopOnEveryRowSizeAndType) {
    UnfilterPngKernel kernels[8];
    const size_t listed = UnfilterPngKernels(kernels, 7);
    // The dispatched one too, whichever it is.
    kernels[listed] = {"dispatched", UnfilterPngRow, true};
    const size_t count = listed + 1;
    std::mt19937 random(20240601);
    for (size_t k = 0; k < count; ++k) {
        if (!kernels[k].supported) continue;
        for (const int32_t bpp : {1, 2, 3, 4, 6, 8}) {
            for (size_t size = 0; size <= 100; ++size) {
                for (uint8_t type = 0; type <= 4; ++type) {
                    for (int fill = 0; fill < 4; ++fill) {
                        std::vector<uint8_t> row(size);
                        std::vector<uint8_t> prev(size);
                        for (size_t i = 0; i < size; ++i) {
                            row[i] = fill == 0 ? 0 : fill == 1 ? 255 : static_cast<uint8_t>(random());
                            prev[i] = fill == 3 ? 255 - row[i] : static_cast<uint8_t>(random());
                        }
                        std::vector<uint8_t> expected = row;
                        UnfilterPngRowPlain(type, expected.data(), prev.data(), size, bpp);
                        std::vector<uint8_t> got = row;
                        kernels[k].run(type, got.data(), prev.data(), size, bpp);
                        ASSERT_EQ(got, expected) << kernels[k].name << ", " << bpp
                                                 << " bytes a pixel, " << size << " bytes, type "
                                                 << int{type} << ", fill " << fill;
                    }
                }
            }
        }
    }
}

// The writer's filter, whichever type it picks, is undone by the plain
// loop: the two are written apart and agree.
TEST(PngUnfilter, PlainLoopUndoesTheWritersFilter) {
    std::mt19937 random(7);
    for (const int32_t bpp : {3, 4}) {
        for (const size_t pixels : {size_t{1}, size_t{5}, size_t{64}, size_t{333}}) {
            const size_t size = pixels * static_cast<size_t>(bpp);
            std::vector<uint8_t> prev(size);
            std::vector<uint8_t> row(size);
            std::vector<int> types_seen(5, 0);
            for (int trial = 0; trial < 200; ++trial) {
                // Rows smooth, noisy and flat, so that every type is picked.
                for (size_t i = 0; i < size; ++i) {
                    const int mode = trial % 4;
                    row[i] = mode == 0   ? static_cast<uint8_t>(random())
                             : mode == 1 ? static_cast<uint8_t>(i / 3 + static_cast<size_t>(trial))
                             : mode == 2 ? prev[i]
                                         : static_cast<uint8_t>(prev[i] / 2 + i % 7);
                }
                std::vector<uint8_t> filtered(size + 1);
                FilterPngRowScalar(row.data(), prev.data(), size, bpp, filtered.data());
                ++types_seen[filtered[0]];
                std::vector<uint8_t> back(filtered.begin() + 1, filtered.end());
                UnfilterPngRowPlain(filtered[0], back.data(), prev.data(), size, bpp);
                ASSERT_EQ(back, row) << "type " << int{filtered[0]} << ", " << pixels << " pixels";
                prev = row;
            }
            if (pixels >= 64) {
                for (size_t t = 0; t <= 4; ++t) EXPECT_GT(types_seen[t], 0) << "type " << t;
            }
        }
    }
}

// --- Files -------------------------------------------------------------------

uint32_t BigEndian32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

void AppendChunk(std::vector<uint8_t>* out, const char* type, const uint8_t* data, size_t size) {
    for (int i = 3; i >= 0; --i) out->push_back(static_cast<uint8_t>(size >> (8 * i)));
    out->insert(out->end(), type, type + 4);
    out->insert(out->end(), data, data + size);
    uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(type), 4);
    // zlib's crc32 takes a null buffer as a request for its starting value.
    if (size > 0) crc = crc32(crc, data, static_cast<uInt>(size));
    for (int i = 3; i >= 0; --i) out->push_back(static_cast<uint8_t>(crc >> (8 * i)));
}

// The file with its image data cut into IDAT chunks of `piece` bytes, so
// that the stream's header and its blocks fall across chunks.
std::vector<uint8_t> WithIdatPieces(const std::vector<uint8_t>& file, size_t piece) {
    std::vector<uint8_t> out(file.begin(), file.begin() + 8);
    std::vector<uint8_t> stream;
    bool placed = false;
    for (size_t pos = 8; pos + 12 <= file.size();) {
        const size_t length = BigEndian32(&file[pos]);
        const char* type = reinterpret_cast<const char*>(&file[pos + 4]);
        if (std::memcmp(type, "IDAT", 4) == 0) {
            stream.insert(stream.end(), &file[pos + 8], &file[pos + 8] + length);
        } else {
            if (!stream.empty() && !placed) {
                for (size_t at = 0; at < stream.size(); at += piece) {
                    AppendChunk(&out, "IDAT", stream.data() + at, std::min(piece, stream.size() - at));
                }
                placed = true;
            }
            AppendChunk(&out, type, &file[pos + 8], length);
        }
        pos += length + 12;
    }
    return out;
}

// Where the image data runs in a good file: its first IDAT chunk, and past its last.
void ImageDataSpan(const std::vector<uint8_t>& file, size_t* first, size_t* end) {
    *first = 0;
    *end = 0;
    for (size_t pos = 8; pos + 12 <= file.size();) {
        const size_t length = BigEndian32(&file[pos]);
        if (std::memcmp(&file[pos + 4], "IDAT", 4) == 0) {
            if (*first == 0) *first = pos;
            *end = pos + length + 12;
        }
        pos += length + 12;
    }
}

struct Decoded {
    RowStream opened = RowStream::kFailed;
    bool read = false;
    std::string error;
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint8_t> bgr;
    std::vector<uint8_t> alpha;
};

using Opener = RowStream (*)(const uint8_t*, size_t, const DecodeLimits&, ImageHeader*,
                             RowDecoder*, std::string*);

Decoded DecodeWith(Opener open, const std::vector<uint8_t>& file, int32_t block) {
    Decoded d;
    ImageHeader header;
    RowDecoder decoder;
    d.opened = open(file.data(), file.size(), DecodeLimits{}, &header, &decoder, &d.error);
    if (d.opened != RowStream::kRows) return d;
    d.width = header.width;
    d.height = header.height;
    const size_t w = static_cast<size_t>(header.width);
    d.bgr.resize(w * 3 * static_cast<size_t>(header.height));
    if (header.alpha) d.alpha.resize(w * static_cast<size_t>(header.height));
    d.read = true;
    for (int32_t y = 0; y < header.height && d.read; y += block) {
        const int32_t n = std::min(block, header.height - y);
        const size_t at = static_cast<size_t>(y);
        d.read = decoder.read_rows(&decoder, n, d.bgr.data() + at * w * 3,
                                   header.alpha ? d.alpha.data() + at * w : nullptr, &d.error);
    }
    CloseDecoder(&decoder);
    return d;
}

// Both ways agree: how the file opened, whether every row came, the reason
// when not, and the pixels when so.
void ExpectSameBothWays(const std::vector<uint8_t>& file, const std::string& what) {
    for (const int32_t block : {1, 4}) {
        const Decoded fast = DecodeWith(OpenPngDecoder, file, block);
        const Decoded plain = DecodeWith(OpenPngDecoderThroughLibpng, file, block);
        ASSERT_EQ(fast.opened, plain.opened) << what;
        ASSERT_EQ(fast.read, plain.read) << what;
        ASSERT_EQ(fast.error, plain.error) << what;
        if (fast.read) {
            ASSERT_EQ(fast.width, plain.width) << what;
            ASSERT_TRUE(fast.bgr == plain.bgr) << what;
            ASSERT_TRUE(fast.alpha == plain.alpha) << what;
        }
    }
}

std::vector<uint8_t> WrittenPng(int32_t width, int32_t height, bool alpha) {
    const Image image = PatternImage(width, height, alpha);
    std::vector<uint8_t> file;
    std::string error;
    EXPECT_TRUE(WriteImage(image, Format("png"), EncodeOptions{}, &file, &error)) << error;
    return file;
}

// An 8-bit PNG of colour type `color_type` (0 gray, 4 gray and alpha),
// which the writer never makes: rows of random filtered bytes, the filter
// types in turn; any such bytes are a picture.
std::vector<uint8_t> GrayPng(uint32_t width, uint32_t height, uint8_t color_type) {
    const size_t bpp = color_type == 4 ? 2 : 1;
    std::mt19937 random(width * 31 + height);
    std::vector<uint8_t> raw;
    for (uint32_t y = 0; y < height; ++y) {
        raw.push_back(static_cast<uint8_t>(y % 5));
        for (size_t i = 0; i < width * bpp; ++i) raw.push_back(static_cast<uint8_t>(random() % 64));
    }
    std::vector<uint8_t> stream(compressBound(static_cast<uLong>(raw.size())));
    uLongf size = static_cast<uLongf>(stream.size());
    EXPECT_EQ(compress(stream.data(), &size, raw.data(), static_cast<uLong>(raw.size())), Z_OK);
    std::vector<uint8_t> file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    const uint8_t ihdr[13] = {static_cast<uint8_t>(width >> 24), static_cast<uint8_t>(width >> 16),
                              static_cast<uint8_t>(width >> 8), static_cast<uint8_t>(width),
                              static_cast<uint8_t>(height >> 24), static_cast<uint8_t>(height >> 16),
                              static_cast<uint8_t>(height >> 8), static_cast<uint8_t>(height),
                              8, color_type, 0, 0, 0};
    AppendChunk(&file, "IHDR", ihdr, sizeof ihdr);
    AppendChunk(&file, "IDAT", stream.data(), size);
    AppendChunk(&file, "IEND", nullptr, 0);
    return file;
}

// The layouts the fast rows take, each as a small file.
struct FastLayout {
    const char* name;
    int32_t bpp;
    std::vector<uint8_t> (*make)(uint32_t width, uint32_t height);
};

const FastLayout kFastLayouts[] = {
    {"rgb", 3, [](uint32_t w, uint32_t h) { return WrittenPng(static_cast<int32_t>(w), static_cast<int32_t>(h), false); }},
    {"rgba", 4, [](uint32_t w, uint32_t h) { return WrittenPng(static_cast<int32_t>(w), static_cast<int32_t>(h), true); }},
    {"gray", 1, [](uint32_t w, uint32_t h) { return GrayPng(w, h, 0); }},
    {"gray_alpha", 2, [](uint32_t w, uint32_t h) { return GrayPng(w, h, 4); }},
};

// Good files of the fast rows' layouts are theirs from the first chunk to
// the last, and give libpng's pixels.
// Tall enough for several batches of inflated rows (256 KiB each), so that
// rows restore against a row above from the batch before.
TEST(PngFastRows, TakeGoodFilesWholeAndGiveLibpngsPixels) {
    constexpr uint32_t kW = 301;
    constexpr uint32_t kH = 1000;
    for (const FastLayout& layout : kFastLayouts) {
        const bool alpha = layout.bpp % 2 == 0;
        for (const size_t piece : {size_t{0}, size_t{3}, size_t{1000}}) {
            SCOPED_TRACE(testing::Message() << layout.name << ", pieces of " << piece);
            std::vector<uint8_t> file = layout.make(kW, kH);
            if (piece > 0) file = WithIdatPieces(file, piece);
            size_t first = 0;
            size_t end = 0;
            ImageDataSpan(file, &first, &end);
            ASSERT_GT(first, 0u);
            PngFastRows* fast = StartPngFastRows(file.data(), file.size(), first, end, kW, kH,
                                                 layout.bpp);
            ASSERT_NE(fast, nullptr);
            std::vector<uint8_t> bgr(kW * 3 * kH);
            std::vector<uint8_t> a(kW * kH);
            bool rows = true;
            for (size_t y = 0; y < kH && rows; ++y) {
                rows = PngFastRow(fast, bgr.data() + y * kW * 3, alpha ? a.data() + y * kW : nullptr);
            }
            EXPECT_TRUE(rows);
            EXPECT_TRUE(PngFastEnd(fast));
            EndPngFastRows(fast);
            const Decoded plain = DecodeWith(OpenPngDecoderThroughLibpng, file, 67);
            ASSERT_TRUE(plain.read) << plain.error;
            EXPECT_TRUE(plain.bgr == bgr);
            if (alpha) {
                EXPECT_TRUE(plain.alpha == a);
            }
        }
    }
}

// A file of several batches damaged at bytes spread over its image data,
// and cut there: a fault met in a later batch, after rows were handed out,
// still gets libpng's verdict and libpng's rows.
TEST(PngFastRows, DamagedTallFilesGetLibpngsVerdict) {
    for (const FastLayout& layout : kFastLayouts) {
        const std::vector<uint8_t> good = WithIdatPieces(layout.make(1000, 600), 4096);
        ExpectSameBothWays(good, layout.name);
        // Two dozen places, from the header to the last chunk.
        const size_t step = good.size() / 24 + 1;
        for (size_t at = 7; at < good.size(); at += step) {
            std::vector<uint8_t> damaged = good;
            damaged[at] = static_cast<uint8_t>(~damaged[at]);
            ExpectSameBothWays(damaged, std::string(layout.name) + ", byte " + std::to_string(at));
            const std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(at));
            ExpectSameBothWays(cut, std::string(layout.name) + ", cut to " + std::to_string(at));
        }
    }
}

// Every byte of small files made 0xFF, 0x00 or flipped, and the files cut
// at every length: the decoder with its fast rows says what libpng says.
TEST(PngFastRows, DamagedAndCutFilesGetLibpngsVerdict) {
    for (const FastLayout& layout : kFastLayouts) {
        for (const size_t piece : {size_t{0}, size_t{6}}) {
            std::vector<uint8_t> good = layout.make(9, 7);
            if (piece > 0) good = WithIdatPieces(good, piece);
            const std::string name = std::string(layout.name) + " in pieces of " +
                                     std::to_string(piece);
            ExpectSameBothWays(good, name);
            for (size_t at = 0; at < good.size(); ++at) {
                for (const int how : {0, 1, 2}) {
                    std::vector<uint8_t> damaged = good;
                    damaged[at] = how == 0 ? 0xFF : how == 1 ? 0x00 : static_cast<uint8_t>(~good[at]);
                    ExpectSameBothWays(damaged, name + ", byte " + std::to_string(at) + " made " +
                                                    std::to_string(damaged[at]));
                }
                const std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(at));
                ExpectSameBothWays(cut, name + ", cut to " + std::to_string(at) + " bytes");
            }
        }
    }
}

// Files made by others, of every layout, good and broken.
TEST(PngFastRows, PngSuiteGetsLibpngsPixelsAndVerdicts) {
    if (!std::filesystem::is_directory(kPngSuite)) GTEST_SKIP() << "no PNG suite at " << kPngSuite;
    size_t files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(kPngSuite)) {
        if (entry.path().extension() != ".png") continue;
        ExpectSameBothWays(FileBytes(entry.path().string()), entry.path().filename().string());
        ++files;
    }
    EXPECT_GT(files, 100u);
}

}  // namespace
