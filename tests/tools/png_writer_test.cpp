// SPDX-License-Identifier: MIT
// The PNG writer: its vector row filter against the plain one, the filter
// each kind of row gets, the file's chunks and zlib stream as independent
// readers check them, the same bytes on any number of threads, and a sink
// that refuses bytes part way.
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "image.h"
#include "png_write.h"
#include "tool_test_util.h"

namespace {

// A fixed LCG, so that every run tests the same bytes.
struct Bytes {
    uint32_t state;
    uint8_t Next() {
        state = state * 1664525u + 1013904223u;
        return static_cast<uint8_t>(state >> 24);
    }
};

// --- The row filter ------------------------------------------------------------

TEST(PngFilterRow, EveryKernelMatchesThePlainLoop) {
    std::vector<PngFilterKernel> kernels{{"dispatched", FilterPngRow, true}};
    PngFilterKernel built[4];
    kernels.insert(kernels.end(), built, built + PngFilterKernels(built, 4));
    for (const PngFilterKernel& kernel : kernels) {
        if (!kernel.supported) continue;
        SCOPED_TRACE(kernel.name);
        // Rows shorter than a vector, around one and two vectors, and long; and
        // contents that push each predictor to its edges.
        const size_t pixel_counts[] = {1, 2, 5, 6, 11, 16, 21, 100, 1001};
        enum Content { kRandom, kZeros, kFull, kStripes, kSmallSteps };
        for (int32_t bpp : {3, 4}) {
            for (size_t pixels : pixel_counts) {
                for (Content content : {kRandom, kZeros, kFull, kStripes, kSmallSteps}) {
                    const size_t size = pixels * static_cast<size_t>(bpp);
                    std::vector<uint8_t> row(size), prev(size);
                    Bytes bytes{static_cast<uint32_t>(size * 31 + static_cast<size_t>(content))};
                    for (size_t i = 0; i < size; ++i) {
                        switch (content) {
                            case kRandom: row[i] = bytes.Next(); prev[i] = bytes.Next(); break;
                            case kZeros: row[i] = 0; prev[i] = bytes.Next(); break;
                            case kFull: row[i] = 255; prev[i] = 0; break;
                            case kStripes:
                                row[i] = (i / 3) % 2 ? 255 : 0;
                                prev[i] = (i / 5) % 2 ? 0 : 255;
                                break;
                            case kSmallSteps:
                                row[i] = static_cast<uint8_t>(128 + bytes.Next() % 5);
                                prev[i] = static_cast<uint8_t>(127 + bytes.Next() % 3);
                                break;
                        }
                    }
                    std::vector<uint8_t> fast(size + 1), plain(size + 1);
                    kernel.fn(row.data(), prev.data(), size, bpp, fast.data());
                    FilterPngRowScalar(row.data(), prev.data(), size, bpp, plain.data());
                    EXPECT_EQ(fast, plain) << "bpp " << bpp << ", " << pixels << " pixels, content "
                                           << content;
                }
            }
        }
    }
}

// --- Reading a written file back, independently of the tool's reader --------

struct Chunk {
    std::string type;
    std::vector<uint8_t> data;
};

uint32_t BigEndian32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// The file's chunks, each CRC checked; fails the test on any fault.
std::vector<Chunk> Chunks(const std::vector<uint8_t>& file) {
    static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<Chunk> chunks;
    EXPECT_TRUE(file.size() >= 8 && std::memcmp(file.data(), kSignature, 8) == 0);
    size_t at = 8;
    while (at + 12 <= file.size()) {
        const uint32_t length = BigEndian32(&file[at]);
        if (file.size() - at - 12 < length) break;
        Chunk chunk;
        chunk.type.assign(reinterpret_cast<const char*>(&file[at + 4]), 4);
        chunk.data.assign(file.begin() + static_cast<long>(at + 8),
                          file.begin() + static_cast<long>(at + 8 + length));
        const uint32_t crc = static_cast<uint32_t>(crc32(0L, &file[at + 4], length + 4));
        EXPECT_EQ(BigEndian32(&file[at + 8 + length]), crc) << chunk.type << " at " << at;
        at += 12 + length;
        chunks.push_back(std::move(chunk));
    }
    EXPECT_EQ(at, file.size()) << "bytes after the last whole chunk";
    return chunks;
}

// The IDAT chunks' zlib stream inflated: zlib checks the header and the
// Adler-32. Nothing may follow the stream's end.
std::vector<uint8_t> Inflated(const std::vector<Chunk>& chunks) {
    std::vector<uint8_t> stream;
    for (const Chunk& c : chunks) {
        if (c.type == "IDAT") stream.insert(stream.end(), c.data.begin(), c.data.end());
    }
    z_stream z{};
    EXPECT_EQ(inflateInit(&z), Z_OK);
    std::vector<uint8_t> out;
    std::vector<uint8_t> buffer(1 << 16);
    z.next_in = stream.data();
    z.avail_in = static_cast<uInt>(stream.size());
    int status = Z_OK;
    while (status == Z_OK) {
        z.next_out = buffer.data();
        z.avail_out = static_cast<uInt>(buffer.size());
        status = inflate(&z, Z_NO_FLUSH);
        out.insert(out.end(), buffer.data(), z.next_out);
    }
    EXPECT_EQ(status, Z_STREAM_END) << (z.msg != nullptr ? z.msg : "");
    EXPECT_EQ(z.avail_in, 0u) << "bytes after the zlib stream";
    inflateEnd(&z);
    return out;
}

// libpng's own simplified reader: B G R A, whatever the tool's reader does.
bool LibpngPixels(const std::vector<uint8_t>& file, Image* image) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&png, file.data(), file.size())) return false;
    png.format = PNG_FORMAT_BGRA;
    std::vector<uint8_t> bgra(PNG_IMAGE_SIZE(png));
    if (!png_image_finish_read(&png, nullptr, bgra.data(), 0, nullptr)) return false;
    image->width = static_cast<int32_t>(png.width);
    image->height = static_cast<int32_t>(png.height);
    const size_t pixels = bgra.size() / 4;
    image->bgr.resize(pixels * 3);
    image->alpha.resize(pixels);
    for (size_t i = 0; i < pixels; ++i) {
        std::memcpy(&image->bgr[3 * i], &bgra[4 * i], 3);
        image->alpha[i] = bgra[4 * i + 3];
    }
    return true;
}

std::vector<uint8_t> EncodePng(const Image& image, int32_t compression, int32_t threads) {
    EncodeOptions options;
    options.png_compression = compression;
    options.threads = threads;
    std::vector<uint8_t> bytes;
    VectorSink sink = MakeVectorSink(&bytes);
    std::string error;
    EXPECT_TRUE(WritePngFile(image, options, &sink.sink, &error)) << error;
    return bytes;
}

// Top half noise, bottom half the pattern: blocks that run-length coding
// handles best and blocks with more for string matching to find.
Image MixedImage(int32_t width, int32_t height, bool with_alpha) {
    Image image = PatternImage(width, height, with_alpha);
    Bytes bytes{7};
    const size_t half = image.bgr.size() / 6 * 3;
    for (size_t i = 0; i < half; ++i) image.bgr[i] = bytes.Next();
    return image;
}

// Rows built so that each of the five filters leaves zeros (or nearly) for
// its own kind of row, each after a row of noise: the row's filter type is
// the kind's own.
Image RowsForEachFilter(int32_t width, bool with_alpha, std::vector<uint8_t>* expected) {
    const int32_t kinds = 5;
    Image image;
    image.width = width;
    image.height = 2 * kinds;
    const size_t w = static_cast<size_t>(width);
    const size_t row = w * 3;
    image.bgr.resize(row * 2 * kinds);
    // Clear alpha, where there is some, leaves every filter zeros there.
    if (with_alpha) image.alpha.assign(w * 2 * kinds, 0);
    Bytes bytes{99};
    expected->clear();
    for (int32_t kind = 0; kind < kinds; ++kind) {
        uint8_t* noise = &image.bgr[row * static_cast<size_t>(2 * kind)];
        uint8_t* r = noise + row;
        for (size_t i = 0; i < row; ++i) noise[i] = bytes.Next();
        for (size_t i = 0; i < row; ++i) {
            const int32_t a = i >= 3 ? r[i - 3] : 0;
            const int32_t b = noise[i];
            const int32_t c = i >= 3 ? noise[i - 3] : 0;
            const int32_t p = a + b - c;
            const int32_t pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
            const int32_t paeth = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
            // Paeth's row starts off its neighbour above, or it would
            // follow it throughout and be Up's.
            const int32_t values[kinds] = {0, 200, b, (a + b) >> 1, i < 3 ? b ^ 0x80 : paeth};
            r[i] = static_cast<uint8_t>(values[kind]);
        }
        // None wins the row of zeros over Sub, which ties.
        expected->push_back(static_cast<uint8_t>(kind));
    }
    return image;
}

TEST(PngWriter, GivesEachKindOfRowItsFilter) {
    for (bool with_alpha : {false, true}) {
        std::vector<uint8_t> expected;
        const Image image = RowsForEachFilter(50, with_alpha, &expected);
        const std::vector<uint8_t> file = EncodePng(image, 6, 1);
        const std::vector<uint8_t> rows = Inflated(Chunks(file));
        const size_t stride = static_cast<size_t>(image.width) * (with_alpha ? 4 : 3) + 1;
        ASSERT_EQ(rows.size(), stride * static_cast<size_t>(image.height));
        for (size_t kind = 0; kind < expected.size(); ++kind) {
            EXPECT_EQ(rows[stride * (2 * kind + 1)], expected[kind])
                << "kind " << kind << (with_alpha ? ", alpha" : "");
        }
        Image decoded;
        ASSERT_TRUE(LibpngPixels(file, &decoded));
        EXPECT_EQ(decoded.bgr, image.bgr);
    }
}

struct WriterCase {
    int32_t width;
    int32_t height;
    bool alpha;
    int32_t compression;
};

void PrintTo(const WriterCase& c, std::ostream* os) {
    *os << c.width << "x" << c.height << (c.alpha ? " alpha" : "") << " at " << c.compression;
}

class PngWriterFile : public ::testing::TestWithParam<WriterCase> {};

// One file: well formed for independent readers, the pixels libpng reads, and
// the same bytes on 1, 2, 3 and 16 threads.
TEST_P(PngWriterFile, IsWellFormedAndTheSameOnAnyNumberOfThreads) {
    const WriterCase& c = GetParam();
    const Image image = MixedImage(c.width, c.height, c.alpha);
    const std::vector<uint8_t> file = EncodePng(image, c.compression, 1);
    const std::vector<Chunk> chunks = Chunks(file);
    ASSERT_GE(chunks.size(), 3u);
    EXPECT_EQ(chunks.front().type, "IHDR");
    EXPECT_EQ(chunks.back().type, "IEND");
    for (size_t i = 1; i + 1 < chunks.size(); ++i) EXPECT_EQ(chunks[i].type, "IDAT") << i;
    const size_t stride = static_cast<size_t>(c.width) * (c.alpha ? 4 : 3) + 1;
    EXPECT_EQ(Inflated(chunks).size(), stride * static_cast<size_t>(c.height));
    if (c.height >= 400) {
        EXPECT_GE(static_cast<uint32_t>(c.height) / PngRowsPerBlock(stride), 4u)
            << "too few blocks for the threads to share";
    }

    Image decoded;
    ASSERT_TRUE(LibpngPixels(file, &decoded));
    EXPECT_EQ(decoded.width, c.width);
    EXPECT_EQ(decoded.height, c.height);
    EXPECT_EQ(decoded.bgr, image.bgr);
    if (c.alpha) {
        EXPECT_EQ(decoded.alpha, image.alpha);
    }

    for (int32_t threads : {2, 3, 16}) {
        EXPECT_EQ(EncodePng(image, c.compression, threads), file) << threads << " threads";
    }
}

// 1000 pixels of RGB make 88 rows a block, so 400 rows are five blocks, the
// last short; a row of 100000 pixels is a block of its own.
INSTANTIATE_TEST_SUITE_P(
    Sizes, PngWriterFile,
    ::testing::Values(WriterCase{1, 1, false, 6}, WriterCase{1, 1, true, 0},
                      WriterCase{3, 7, false, 9}, WriterCase{1000, 400, false, 0},
                      WriterCase{1000, 400, false, 1}, WriterCase{1000, 400, false, 6},
                      WriterCase{1000, 400, true, 9}, WriterCase{100000, 3, true, 2}));

// A tile of noise repeated: nothing for run-length coding, much for string
// matching.
TEST(PngWriter, HigherCompressionIsSmallerOnARepeatedPattern) {
    Image image = PatternImage(1000, 400, false);
    Bytes bytes{5};
    std::vector<uint8_t> tile(64 * 64 * 3);
    for (uint8_t& b : tile) b = bytes.Next();
    for (size_t y = 0; y < 400; ++y) {
        for (size_t x = 0; x < 1000; ++x) {
            std::memcpy(&image.bgr[(y * 1000 + x) * 3], &tile[((y % 64) * 64 + x % 64) * 3], 3);
        }
    }
    const size_t stored = EncodePng(image, 0, 0).size();
    const size_t runs = EncodePng(image, 1, 0).size();
    const size_t matched = EncodePng(image, 6, 0).size();
    EXPECT_GT(stored, image.bgr.size());
    EXPECT_LT(runs, stored);
    EXPECT_LT(matched, runs / 2);
}

// Refuses every write from the given byte on.
struct FailingSink {
    ByteSink sink;
    size_t accepted;
    size_t limit;
};

bool FailingWrite(ByteSink* sink, const uint8_t*, size_t size) {
    auto* s = reinterpret_cast<FailingSink*>(sink);
    if (s->accepted + size > s->limit) return false;
    s->accepted += size;
    return true;
}

TEST(PngWriter, RefusesAPictureWithoutPixels) {
    Image empty;
    std::vector<uint8_t> bytes;
    VectorSink sink = MakeVectorSink(&bytes);
    std::string error;
    EXPECT_FALSE(WritePngFile(empty, EncodeOptions{}, &sink.sink, &error));
    EXPECT_NE(error, "");
    EXPECT_TRUE(bytes.empty());
}

TEST(PngWriter, StopsWhereTheSinkRefusesAndSaysNothingOfItsOwn) {
    const Image image = MixedImage(1000, 400, false);
    const size_t size = EncodePng(image, 6, 4).size();
    // In the signature, in IHDR, in the first IDAT, half way, in IEND.
    for (size_t limit : {size_t{0}, size_t{20}, size_t{40}, size / 2, size - 1}) {
        FailingSink sink{{FailingWrite}, 0, limit};
        EncodeOptions options;
        options.threads = 4;
        std::string error = "unchanged";
        EXPECT_FALSE(WritePngFile(image, options, &sink.sink, &error)) << limit;
        EXPECT_EQ(error, "") << limit;
    }
}

// --- ImageMagick on the file the tool writes ----------------------------------

class PngWriterImageMagick : public TempDirTest {};

TEST_F(PngWriterImageMagick, ReadsThePixelsWritten) {
    if (std::system("command -v convert-im6.q16 >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "convert-im6.q16 is not installed (Debian: imagemagick)";
    }
    for (bool with_alpha : {false, true}) {
        const Image image = MixedImage(1000, 200, with_alpha);
        WriteBytes(Path("out.png"), EncodePng(image, 6, 0));
        const std::string command = "convert-im6.q16 " + Path("out.png") + " -depth 8 " +
                                    Path("out.bgra").insert(0, "bgra:");
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        const std::vector<uint8_t> bgra = FileBytes(Path("out.bgra"));
        ASSERT_EQ(bgra.size(), image.bgr.size() / 3 * 4);
        size_t differing = 0;
        for (size_t i = 0; i < bgra.size() / 4; ++i) {
            const uint8_t alpha = with_alpha ? image.alpha[i] : 255;
            if (std::memcmp(&bgra[4 * i], &image.bgr[3 * i], 3) != 0 || bgra[4 * i + 3] != alpha) {
                ++differing;
            }
        }
        EXPECT_EQ(differing, 0u) << (with_alpha ? "alpha" : "no alpha");
    }
}

}  // namespace
