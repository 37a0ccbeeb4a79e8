// SPDX-License-Identifier: MIT
// Every format of the registry a block of rows at a time, on the pictures
// its own writer makes and on fixtures of its own: rows read in blocks of
// any size give the whole read, rows written in blocks of any size give the
// whole writer's bytes, and a large picture goes through the decoder and the
// encoder in a few MiB. A new row of the registry is tested here as it
// comes; what one format's files must also do is in its own test.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "byte_order.h"
#include "image.h"
#include "jpeg_fixtures.h"
#include "row_stream_util.h"
#include "tiff_fixtures.h"
#include "tool_test_util.h"

namespace {

namespace fs = std::filesystem;

const std::string kTestData = QZ_TESTDATA_DIR;

// Blocks of rows a caller may ask for; 0 is every row at once.
constexpr int32_t kBlocks[] = {1, 2, 3, 7, 64, 0};

// The registry's rows that have a decoder, an encoder, or both.
std::vector<std::string> RowNames(bool decoder, bool encoder) {
    std::vector<std::string> names;
    for (const ImageFormat& format : ImageFormats()) {
        if ((!decoder || format.open_decoder != nullptr) &&
            (!encoder || format.open_encoder != nullptr)) {
            names.push_back(format.name);
        }
    }
    return names;
}

std::string ParamName(const ::testing::TestParamInfo<std::string>& p) { return p.param; }

// --- Fixtures -----------------------------------------------------------------------

struct FileFixture {
    std::string name;
    std::vector<uint8_t> file;
};

// A picture with what most formats keep besides its pixels.
Image MarkedPicture(int32_t width, int32_t height, bool alpha) {
    Image image = PatternImage(width, height, alpha);
    image.metadata.resolution_unit = ImageMetadata::Unit::kInch;
    image.metadata.x_resolution = 300;
    image.metadata.y_resolution = 150;
    image.metadata.xmp = {'<', 'x', '/', '>'};
    return image;
}

// Shapes a row decoder must get right: rows with and without padding, alpha,
// one pixel, and a row wider than a block of its bytes.
struct Shape {
    const char* name;
    int32_t width;
    int32_t height;
    bool alpha;
};
const Shape kShapes[] = {
    {"rgb_padded", 5, 70, false}, {"rgb_unpadded", 12, 9, false}, {"rgba", 33, 70, true},
    {"one_pixel", 1, 1, true},    {"wide", 3000, 7, false},
};

// The shapes as the format's own writer makes them.
std::vector<FileFixture> WrittenFiles(const ImageFormat& format) {
    std::vector<FileFixture> files;
    if (format.write == nullptr && format.open_encoder == nullptr) return files;  // reads only
    for (const Shape& s : kShapes) {
        std::vector<uint8_t> file;
        std::string error;
        EXPECT_TRUE(WriteImage(MarkedPicture(s.width, s.height, s.alpha), format, EncodeOptions{},
                               &file, &error))
            << s.name << ": " << error;
        files.push_back({std::string("written ") + s.name, file});
    }
    return files;
}

// Every file of `dir` with the extension `ext`, sorted, but those whose
// names start with `skip` (0: none).
std::vector<FileFixture> FilesIn(const std::string& dir, const std::string& ext, char skip) {
    std::vector<std::string> paths;
    if (fs::is_directory(dir)) {
        for (const auto& entry : fs::directory_iterator(dir)) {
            const std::string name = entry.path().filename();
            if (entry.path().extension() == ext && name[0] != skip) paths.push_back(entry.path());
        }
    }
    std::sort(paths.begin(), paths.end());
    std::vector<FileFixture> files;
    for (const std::string& path : paths) files.push_back({path, FileBytes(path)});
    return files;
}

// A bitmap as the writer makes it (bottom-up) stored top-down instead: the
// height negated and the rows in the other order. The same picture.
std::vector<uint8_t> TopDownBmp(const std::vector<uint8_t>& bottom_up) {
    const uint32_t offset = Le32(&bottom_up[10]);
    const int32_t height = static_cast<int32_t>(Le32(&bottom_up[22]));
    const size_t stride = (bottom_up.size() - offset) / static_cast<size_t>(height);
    std::vector<uint8_t> top_down = bottom_up;
    PutLe32(static_cast<uint32_t>(-height), &top_down[22]);
    for (int32_t y = 0; y < height; ++y) {
        std::memcpy(&top_down[offset + static_cast<size_t>(y) * stride],
                    &bottom_up[offset + static_cast<size_t>(height - 1 - y) * stride], stride);
    }
    return top_down;
}

// Netpbm of several rows in each of its variants, plain and binary.
std::vector<FileFixture> NetpbmFiles() {
    auto text = [](const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); };
    std::string p4 = "P4\n9 3\n";
    std::string p5 = "P5 3 4 65535\n";
    std::string pam = "P7\nWIDTH 3\nHEIGHT 5\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
    for (int i = 0; i < 3 * 2; ++i) p4 += static_cast<char>(0xA5 ^ (i * 0x31));
    for (int i = 0; i < 3 * 4 * 2; ++i) p5 += static_cast<char>(i * 37);
    for (int i = 0; i < 3 * 5 * 4; ++i) pam += static_cast<char>(i * 11);
    return {
        {"p1", text("P1 4 3 1 0 1 0  0 1 0 1  1 1 0 0")},
        {"p2 maxval 9", text("P2 2 3 9 0 9 1 8 2 7")},
        {"p3 with comments", text("P3 # three rows\n2 3 255\n1 2 3 4 5 6\n7 8 9 10 11 12\n"
                                  "13 14 15 16 17 18\n")},
        {"p4 rows padded", text(p4)},
        {"p5 sixteen bit", text(p5)},
        {"pam rgb alpha", text(pam)},
    };
}

// What each format's decoder is held to besides its own writer's files.
std::vector<FileFixture> OwnFixtures(const ImageFormat& format, const std::string& scratch) {
    const std::map<std::string, std::function<std::vector<FileFixture>()>> own = {
        {"bmp",
         [&format] {
             // The BMP suite, good, questionable and bad, and the written
             // shapes stored top-down.
             std::vector<FileFixture> files;
             for (const char* dir : {"g", "q", "b"}) {
                 const std::vector<FileFixture> suite =
                     FilesIn(kTestData + "/bmpsuite/" + dir, ".bmp", 0);
                 files.insert(files.end(), suite.begin(), suite.end());
             }
             for (const FileFixture& f : WrittenFiles(format)) {
                 files.push_back({f.name + " top-down", TopDownBmp(f.file)});
             }
             return files;
         }},
        {"png", [] { return FilesIn(kTestData + "/pngsuite", ".png", 'x'); }},
        {"tiff",
         [&scratch] {
             std::vector<FileFixture> files;
             for (const TiffLayout& l : kRowTiffLayouts) {
                 files.push_back({l.name, MakeRowTiff(l, scratch + "/" + l.name + ".tif")});
             }
             return files;
         }},
        {"jpeg",
         [] {
             std::vector<FileFixture> files;
             for (const JpegLayout& l : kJpegRowLayouts) files.push_back({l.name, JpegLayoutFile(l)});
             return files;
         }},
        {"ppm", NetpbmFiles},
        {"pam", NetpbmFiles},  // the same reader
    };
    const auto found = own.find(format.name);
    return found == own.end() ? std::vector<FileFixture>{} : found->second();
}

// --- Reading in blocks --------------------------------------------------------------

void ExpectSamePicture(const Image& got, const Image& want, const std::string& what) {
    EXPECT_EQ(got.width, want.width) << what;
    EXPECT_EQ(got.height, want.height) << what;
    EXPECT_TRUE(got.bgr == std::vector<uint8_t>(want.bgr.begin(), want.bgr.end())) << what;
    EXPECT_TRUE(got.alpha == std::vector<uint8_t>(want.alpha.begin(), want.alpha.end())) << what;
    const ImageMetadata& a = got.metadata;
    const ImageMetadata& b = want.metadata;
    EXPECT_EQ(a.icc, b.icc) << what;
    EXPECT_EQ(a.exif, b.exif) << what;
    EXPECT_EQ(a.xmp, b.xmp) << what;
    EXPECT_EQ(a.resolution_unit, b.resolution_unit) << what;
    EXPECT_EQ(a.x_resolution, b.x_resolution) << what;
    EXPECT_EQ(a.y_resolution, b.y_resolution) << what;
    EXPECT_EQ(a.png_text, b.png_text) << what;
    EXPECT_EQ(a.png_gama, b.png_gama) << what;
    EXPECT_EQ(a.png_chrm, b.png_chrm) << what;
    EXPECT_EQ(a.png_srgb, b.png_srgb) << what;
    EXPECT_EQ(a.jpeg_comments, b.jpeg_comments) << what;
    EXPECT_EQ(a.warnings, b.warnings) << what;
}

class FormatRowsRead : public TempDirTest, public ::testing::WithParamInterface<std::string> {};

// Each file in blocks of every size against the whole read: the same
// picture (turned upright, where its header says it is stored turned) and
// metadata, or the same reason, from the open or from the rows. A file the
// decoder leaves whole leaves nothing open.
TEST_P(FormatRowsRead, BlocksGiveTheWholeRead) {
    const ImageFormat& format = Format(GetParam());
    std::vector<FileFixture> files = WrittenFiles(format);
    const std::vector<FileFixture> own = OwnFixtures(format, root_);
    files.insert(files.end(), own.begin(), own.end());
    if (files.empty()) GTEST_SKIP() << "no files of this format to read";
    size_t streamed = 0;
    for (const FileFixture& f : files) {
        SCOPED_TRACE(f.name);
        Image whole;
        std::string why;
        const bool ok = ReadImageAs(format, f.file.data(), f.file.size(), DecodeLimits{}, &whole,
                                    &why);
        for (const int32_t block : kBlocks) {
            const std::string where = "blocks of " + std::to_string(block);
            const BlockRead s = ReadInBlocks(format, f.file, block);
            if (s.opened == RowStream::kWhole) break;
            if (!ok) {
                EXPECT_FALSE(s.opened == RowStream::kRows && s.read) << where;
                EXPECT_EQ(s.error, why) << where;
                continue;
            }
            ASSERT_EQ(s.opened, RowStream::kRows) << where << ": " << s.error;
            ASSERT_TRUE(s.read) << where << ": " << s.error;
            Image shown = s.image;
            if (s.header.orientation != 1) OrientImage(&shown, s.header.orientation);
            ExpectSamePicture(shown, whole, where);
            if (block == 0) ++streamed;
        }
    }
    EXPECT_GT(streamed, 0u) << "no file went by rows";
}

INSTANTIATE_TEST_SUITE_P(Registry, FormatRowsRead, ::testing::ValuesIn(RowNames(true, false)),
                         ParamName);

// --- Writing in blocks --------------------------------------------------------------

struct WriteFixture {
    std::string name;
    Image image;
    EncodeOptions options;
};

// Random bytes from a fixed generator over the pattern: rows that compress
// into several blocks.
Image Noisy(Image image) {
    uint32_t seed = 7;
    for (uint8_t& b : image.bgr) {
        seed = seed * 214013u + 2531011u;
        b = static_cast<uint8_t>(b ^ (seed >> 16));
    }
    return image;
}

// What each format's encoder is held to besides the common shapes.
std::vector<WriteFixture> OwnWriteFixtures(const ImageFormat& format) {
    std::vector<WriteFixture> fixtures;
    const std::string name = format.name;
    if (name == "png") {
        // Blocks of compressed rows (290 rows of 301 pixels, 436 of 150),
        // a row longer than a block, every level, on 1 to 4 threads: the
        // same bytes.
        struct Case {
            const char* name;
            int32_t width, height;
            bool alpha;
            int32_t level;
        };
        const Case cases[] = {
            {"two blocks and a part", 301, 700, false, 6}, {"rgba blocks", 150, 900, true, 6},
            {"stored", 150, 900, true, 0},                {"a row past a block", 90000, 4, false, 1},
            {"one pixel at level 9", 1, 1, true, 9},
        };
        for (const Case& c : cases) {
            for (const int32_t threads : {1, 2, 4}) {
                WriteFixture f{c.name + (", " + std::to_string(threads) + " threads"),
                               Noisy(MarkedPicture(c.width, c.height, c.alpha)), EncodeOptions{}};
                ImageMetadata& m = f.image.metadata;
                m.exif = {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0,
                          1,   0,   0,  0, 1, 0, 0, 0, 0, 0, 0,    0};
                m.png_text.push_back({'t', 'E', 'X', 't', 'T', 'i', 't', 'l', 'e', 0, 'r', 'o', 'w'});
                m.png_gama = {0, 0, 0xB1, 0x8F};
                m.png_srgb = {0};
                f.options.png_compression = c.level;
                f.options.threads = threads;
                fixtures.push_back(f);
            }
        }
    } else if (name == "jpeg") {
        // Every kind of metadata, a profile in more than one segment, and a
        // file of some MiB.
        WriteFixture marked{"with metadata", MarkedPicture(61, 150, false), EncodeOptions{}};
        ImageMetadata& m = marked.image.metadata;
        m.exif = {'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        m.icc.assign(70000, 7);
        m.jpeg_comments = {{'c'}};
        fixtures.push_back(marked);
        WriteFixture large{"some MiB", NoisyImage(1400, 1000), EncodeOptions{}};
        large.options.jpeg_quality = 100;
        fixtures.push_back(large);
    }
    return fixtures;
}

// A sink that only appends, as a pipe is.
struct AppendSink {
    ByteSink sink;  // first: the writer hands back this address
    std::vector<uint8_t> bytes;
};

bool Append(ByteSink* self, const uint8_t* data, size_t size) {
    auto* s = reinterpret_cast<AppendSink*>(self);
    s->bytes.insert(s->bytes.end(), data, data + size);
    return true;
}

class FormatRowsWrite : public ::testing::TestWithParam<std::string> {};

// The whole writer's bytes (as a pipe takes them) against the encoder given
// the rows in blocks of every size; an encoder that cannot write to a sink
// that only appends says so before writing anything. A lossless format's
// file reads back as the picture.
TEST_P(FormatRowsWrite, BlocksGiveTheWholeWritersBytes) {
    const ImageFormat& format = Format(GetParam());
    std::vector<WriteFixture> fixtures;
    for (const Shape& s : kShapes) {
        fixtures.push_back({s.name, MarkedPicture(s.width, s.height, s.alpha), EncodeOptions{}});
    }
    fixtures.push_back({"tall rgba", MarkedPicture(33, 300, true), EncodeOptions{}});
    const std::vector<WriteFixture> own = OwnWriteFixtures(format);
    fixtures.insert(fixtures.end(), own.begin(), own.end());
    for (const WriteFixture& f : fixtures) {
        SCOPED_TRACE(f.name);
        AppendSink whole{{Append}, {}};
        std::string error;
        ASSERT_TRUE(WriteImage(f.image, format, f.options, &whole.sink, &error)) << error;
        AppendSink piped{{Append}, {}};
        RowEncoder encoder;
        const RowStream opened =
            format.open_encoder(HeaderOf(f.image), f.options, &piped.sink, &encoder, &error);
        ASSERT_NE(opened, RowStream::kFailed) << error;
        if (opened == RowStream::kWhole) {
            EXPECT_TRUE(piped.bytes.empty());
        }
        CloseEncoder(&encoder);
        for (const int32_t block : kBlocks) {
            std::vector<uint8_t> out;
            VectorSink sink = MakeVectorSink(&out);
            ASSERT_TRUE(WriteInBlocks(format, f.image, f.options, block, &sink.sink, &error))
                << error;
            EXPECT_TRUE(out == whole.bytes) << "blocks of " << block;
        }
        if (format.storage.lossless) {
            Image back;
            ASSERT_TRUE(Decode(whole.bytes, &back, &error)) << error;
            EXPECT_TRUE(back.bgr == std::vector<uint8_t>(f.image.bgr.begin(), f.image.bgr.end()));
            if (format.storage.alpha) {
                EXPECT_TRUE(back.alpha ==
                            std::vector<uint8_t>(f.image.alpha.begin(), f.image.alpha.end()));
            }
        }
    }
}

// A sink that writes at offsets and takes only the first `room` bytes it
// is handed.
struct SmallSink {
    ByteSink sink;  // first
    VectorSink inner;
    size_t room;
    size_t taken;
};

bool SmallWrite(ByteSink* self, const uint8_t* data, size_t size) {
    auto* s = reinterpret_cast<SmallSink*>(self);
    if (s->taken + size > s->room) return false;
    s->taken += size;
    return s->inner.sink.write(&s->inner.sink, data, size);
}

bool SmallWriteAt(ByteSink* self, uint64_t offset, const uint8_t* data, size_t size) {
    auto* s = reinterpret_cast<SmallSink*>(self);
    if (s->taken + size > s->room) return false;
    s->taken += size;
    return s->inner.sink.write_at(&s->inner.sink, offset, data, size);
}

// A sink that stops taking bytes at the header, in the rows or at the end:
// the encoder stops with no reason of its own (the sink has one).
TEST_P(FormatRowsWrite, ASinkThatStopsTakingBytesStopsTheEncoder) {
    const ImageFormat& format = Format(GetParam());
    const Image image = MarkedPicture(33, 300, true);
    std::vector<uint8_t> whole;
    std::string error;
    ASSERT_TRUE(WriteImage(image, format, EncodeOptions{}, &whole, &error)) << error;
    for (const size_t room : {size_t{0}, size_t{10}, whole.size() / 2, whole.size() - 1}) {
        SCOPED_TRACE("room " + std::to_string(room));
        std::vector<uint8_t> out;
        SmallSink small{{SmallWrite, SmallWriteAt}, MakeVectorSink(&out), room, 0};
        error = "unset";
        EXPECT_FALSE(WriteInBlocks(format, image, EncodeOptions{}, 7, &small.sink, &error));
        EXPECT_EQ(error, "");
    }
}

INSTANTIATE_TEST_SUITE_P(Registry, FormatRowsWrite, ::testing::ValuesIn(RowNames(false, true)),
                         ParamName);

// --- Memory -------------------------------------------------------------------------

// Bytes the heap holds, when the allocator counts them (it does not under
// the sanitizers).
uint64_t HeapInUse() {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

bool HeapIsCounted() {
    const uint64_t before = HeapInUse();
    static void* volatile block;  // kept, so that the compiler cannot drop it
    block = std::malloc(size_t{8} << 20);
    const bool counted = HeapInUse() >= before + (uint64_t{8} << 20);
    std::free(block);
    return counted;
}

// The most the heap held beyond `base`, sampled as each row is decoded.
struct HeapPeak {
    ReadProgress progress;  // first
    uint64_t base = 0;
    uint64_t most = 0;
};

void SampleHeap(ReadProgress* self, int64_t, int64_t) {
    auto* p = reinterpret_cast<HeapPeak*>(self);
    p->most = std::max(p->most, HeapInUse() - std::min(HeapInUse(), p->base));
}

constexpr int32_t kLargeWidth = 6000;
constexpr int32_t kLargeHeight = 4004;  // 72 MB of B G R; the last band a part of one
constexpr int32_t kBand = 16;
// A sixth of the picture: blocks of rows on four threads in PNG's encoder,
// a band's buffer and the library's tables in the others.
constexpr uint64_t kFewMiB = uint64_t{12} << 20;

// Rows `first_row` on of a smooth picture, as photographs are, so that
// compressed files stay small.
void LargeRows(int32_t first_row, std::vector<uint8_t>* band) {
    for (int32_t y = 0; y < kBand; ++y) {
        uint8_t* p = &(*band)[size_t{kLargeWidth} * 3 * static_cast<size_t>(y)];
        const int32_t row = first_row + y;
        for (int32_t x = 0; x < kLargeWidth; ++x, p += 3) {
            p[0] = static_cast<uint8_t>(x / 16 + row / 8);
            p[1] = static_cast<uint8_t>(row / 12);
            p[2] = static_cast<uint8_t>((x + row) / 20);
        }
    }
}

class FormatRowsMemory : public ::testing::TestWithParam<std::string> {};

// The picture goes through the encoder (on several threads where the
// format uses them) and back through the decoder a band of rows at a time:
// neither holds more than a few MiB at once, the decoder no more than its
// header says, and the rows come back as they went in.
TEST_P(FormatRowsMemory, ALargePictureStreamsInAFewMiB) {
    if (!HeapIsCounted()) GTEST_SKIP() << "the heap is not counted here";
    const ImageFormat& format = Format(GetParam());
    const size_t stride = size_t{kLargeWidth} * 3;
    std::vector<uint8_t> band(stride * kBand);
    std::vector<uint8_t> file;
    file.reserve(stride * kLargeHeight + (size_t{1} << 20));  // before the count starts
    VectorSink sink = MakeVectorSink(&file);
    ImageHeader header;
    header.width = kLargeWidth;
    header.height = kLargeHeight;
    EncodeOptions options;
    options.threads = 4;
    RowEncoder encoder;
    std::string error;
    uint64_t base = HeapInUse();
    ASSERT_EQ(format.open_encoder(header, options, &sink.sink, &encoder, &error), RowStream::kRows)
        << error;
    uint64_t most = 0;
    for (int32_t y = 0; y < kLargeHeight; y += kBand) {
        LargeRows(y, &band);
        const int32_t n = std::min(kBand, kLargeHeight - y);
        ASSERT_TRUE(encoder.write_rows(&encoder, n, band.data(), nullptr, &error)) << error;
        most = std::max(most, HeapInUse() - std::min(HeapInUse(), base));
    }
    ASSERT_TRUE(encoder.finish(&encoder, &error)) << error;
    CloseEncoder(&encoder);
    EXPECT_LT(most, kFewMiB) << "the encoder held " << most << " bytes";
    ASSERT_LE(file.size(), file.capacity());

    std::vector<uint8_t> expected(band.size());
    HeapPeak heap;
    heap.progress.rows_done = SampleHeap;
    heap.base = HeapInUse();
    DecodeLimits limits;
    limits.progress = &heap.progress;
    RowDecoder decoder;
    ImageHeader read;
    ASSERT_EQ(format.open_decoder(file.data(), file.size(), limits, &read, &decoder, &error),
              RowStream::kRows)
        << error;
    EXPECT_LT(read.held_bytes, kFewMiB);
    int64_t off = 0;
    for (int32_t y = 0; y < kLargeHeight; y += kBand) {
        const int32_t n = std::min(kBand, kLargeHeight - y);
        ASSERT_TRUE(decoder.read_rows(&decoder, n, band.data(), nullptr, &error)) << error;
        LargeRows(y, &expected);
        for (size_t i = 0; i < stride * static_cast<size_t>(n); ++i) {
            off += std::abs(band[i] - expected[i]);
        }
    }
    CloseDecoder(&decoder);
    EXPECT_LT(heap.most, kFewMiB) << "the decoder held " << heap.most << " bytes";
    // What the header says it holds is what the tool counts against
    // --max-memory; a few KiB of the library's own are not counted.
    EXPECT_LE(heap.most, read.held_bytes + (uint64_t{16} << 10));
    // Exactly the rows, or as near as a lossy format comes.
    const int64_t samples = int64_t{kLargeWidth} * kLargeHeight * 3;
    EXPECT_LE(off, format.storage.lossless ? 0 : 2 * samples);
}

INSTANTIATE_TEST_SUITE_P(Registry, FormatRowsMemory, ::testing::ValuesIn(RowNames(true, true)),
                         ParamName);

}  // namespace
