// SPDX-License-Identifier: MIT
// PNG rows as they come: which files stream and which are left whole,
// turned files, the chunks after the pixels, faults met part way, progress
// and the input let go, and an encoder given too many rows or too few. (In
// blocks against the whole read and writer, on the suite and on every level
// and thread count, and in a few MiB: format_rows_test.)
#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <csetjmp>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "image.h"
#include "pixel_rows.h"
#include "png_write.h"
#include "row_stream_util.h"
#include "tool_test_util.h"

namespace {

namespace fs = std::filesystem;

const std::string kPngSuite = std::string(QZ_TESTDATA_DIR) + "/pngsuite";

// --- Decoding in blocks -----------------------------------------------------------

void ExpectSameMetadata(const ImageMetadata& a, const ImageMetadata& b) {
    EXPECT_EQ(a.icc, b.icc);
    EXPECT_EQ(a.exif, b.exif);
    EXPECT_EQ(a.xmp, b.xmp);
    EXPECT_EQ(a.resolution_unit, b.resolution_unit);
    EXPECT_EQ(a.x_resolution, b.x_resolution);
    EXPECT_EQ(a.y_resolution, b.y_resolution);
    EXPECT_EQ(a.png_text, b.png_text);
    EXPECT_EQ(a.png_gama, b.png_gama);
    EXPECT_EQ(a.png_chrm, b.png_chrm);
    EXPECT_EQ(a.png_srgb, b.png_srgb);
    EXPECT_EQ(a.warnings, b.warnings);
}

std::vector<std::string> SuiteFiles() {
    std::vector<std::string> names;
    if (!fs::is_directory(kPngSuite)) return names;
    for (const auto& entry : fs::directory_iterator(kPngSuite)) {
        const std::string name = entry.path().filename();
        // x...: the suite's corrupt files.
        if (entry.path().extension() == ".png" && name[0] != 'x') names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// PngSuite's names say interlaced as the fourth letter 'i'.
bool Interlaced(const std::string& name) { return name.size() > 3 && name[3] == 'i'; }

// An Exif block of IFD0's Orientation alone.
std::vector<uint8_t> ExifOrientationBlock(uint16_t orientation) {
    return {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0,
            static_cast<uint8_t>(orientation), 0, 0, 0, 0, 0, 0, 0, 0, 0};
}

std::vector<uint8_t> WrittenPng(const Image& image, EncodeOptions options = {}) {
    std::vector<uint8_t> file;
    std::string error;
    EXPECT_TRUE(WriteImage(image, Format("png"), options, &file, &error)) << error;
    return file;
}

struct Chunk {
    size_t at;  // of its length field
    std::string type;
    uint32_t length;
};

std::vector<Chunk> Chunks(const std::vector<uint8_t>& file) {
    std::vector<Chunk> chunks;
    for (size_t at = 8; at + 12 <= file.size();) {
        const uint32_t length = uint32_t{file[at]} << 24 | uint32_t{file[at + 1]} << 16 |
                                uint32_t{file[at + 2]} << 8 | file[at + 3];
        const char* type = reinterpret_cast<const char*>(file.data() + at + 4);
        chunks.push_back({at, std::string(type, 4), length});
        at += 12 + length;
    }
    return chunks;
}

// The file with its ancillary chunks before the image data moved to just
// before IEND, the rest in place.
std::vector<uint8_t> MetadataAfterPixels(const std::vector<uint8_t>& file) {
    std::vector<uint8_t> front(file.begin(), file.begin() + 8), moved, back;
    bool pixels = false;
    for (const Chunk& c : Chunks(file)) {
        const auto begin = file.begin() + static_cast<std::ptrdiff_t>(c.at);
        const std::vector<uint8_t> bytes(begin, begin + 12 + c.length);
        pixels = pixels || c.type == "IDAT";
        if (c.type == "IEND") back.insert(back.end(), moved.begin(), moved.end());
        std::vector<uint8_t>* to = &front;
        if (pixels) {
            to = &back;
        } else if (std::islower(static_cast<unsigned char>(c.type[0])) && c.type != "tRNS") {
            to = &moved;
        }
        to->insert(to->end(), bytes.begin(), bytes.end());
    }
    front.insert(front.end(), back.begin(), back.end());
    return front;
}

// A picture with the metadata a PNG keeps as chunks of its own.
Image WithChunks(int32_t width, int32_t height, bool alpha, uint16_t orientation) {
    Image image = PatternImage(width, height, alpha);
    ImageMetadata& m = image.metadata;
    m.exif = ExifOrientationBlock(orientation);
    m.xmp = {'<', 'x', '/', '>'};
    m.png_text.push_back({'t', 'E', 'X', 't', 'T', 'i', 't', 'l', 'e', 0, 'r', 'o', 'w', 's'});
    m.png_gama = {0, 0, 0xB1, 0x8F};
    m.png_srgb = {0};
    return image;
}

TEST(PngRowDecoder, ChunksAfterThePixelsAreReadAtOpen) {
    const std::vector<uint8_t> before = WrittenPng(WithChunks(40, 30, true, 1));
    const std::vector<uint8_t> after = MetadataAfterPixels(before);
    ASSERT_NE(after, before);
    ASSERT_EQ(Chunks(after)[1].type, "IDAT");  // nothing but IHDR before the pixels
    ImageHeader header;
    RowDecoder decoder;
    std::string error;
    ASSERT_EQ(Format("png").open_decoder(after.data(), after.size(), {}, &header, &decoder,
                                         &error),
              RowStream::kRows)
        << error;
    CloseDecoder(&decoder);
    Image whole;
    ASSERT_TRUE(Decode(before, &whole, &error)) << error;
    ExpectSameMetadata(header.metadata, whole.metadata);
    EXPECT_EQ(header.metadata.exif, ExifOrientationBlock(1));
    EXPECT_EQ(header.metadata.png_text.size(), 1u);
}

// A turned picture's rows come as stored, its orientation told, also when
// its Exif block follows the pixels; the whole read puts it upright.
TEST(PngRowDecoder, TurnedFilesGiveTheirRowsAsStored) {
    const Image stored = WithChunks(3, 2, true, 6);
    const std::vector<uint8_t> before = WrittenPng(stored);
    for (const std::vector<uint8_t>& file : {before, MetadataAfterPixels(before)}) {
        SCOPED_TRACE(file == before ? "Exif before the pixels" : "Exif after the pixels");
        const BlockRead r = ReadInBlocks(Format("png"), file, 1);
        ASSERT_EQ(r.opened, RowStream::kRows) << r.error;
        EXPECT_EQ(r.header.orientation, 6);
        EXPECT_EQ(PictureSum(r.image), PictureSum(stored));
        EXPECT_EQ(ExifOrientation(r.image.metadata.exif), 6);
        Image shown;
        std::string error;
        ASSERT_TRUE(Decode(file, &shown, &error)) << error;
        ASSERT_NO_FATAL_FAILURE(ExpectTurnedAQuarterClockwise(shown, stored));
        EXPECT_EQ(ExifOrientation(shown.metadata.exif), 1);
    }
}

// Interlaced pictures, and only they, are left to the whole reader, which
// still reads them right: turned too, and as their plain twins in the suite.
TEST(PngRowDecoder, OnlyInterlacedFilesAreLeftWhole) {
    const std::vector<std::string> names = SuiteFiles();
    if (names.empty()) GTEST_SKIP() << "no PngSuite at " << kPngSuite;
    Image stored = WithChunks(3, 2, true, 6);
    std::vector<uint8_t> turned;  // interlaced by libpng, which the tool never writes
    {
        png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        png_infop info = png_create_info_struct(png);
        ASSERT_EQ(setjmp(png_jmpbuf(png)), 0);
        png_set_write_fn(
            png, &turned,
            [](png_structp p, png_bytep data, size_t size) {
                auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(p));
                out->insert(out->end(), data, data + size);
            },
            nullptr);
        png_set_IHDR(png, info, 3, 2, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_ADAM7,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_set_eXIf_1(png, info, static_cast<png_uint_32>(stored.metadata.exif.size()),
                       stored.metadata.exif.data());
        png_write_info(png, info);
        std::vector<uint8_t> rgba(3 * 2 * 4);
        JoinRgbaPlain(stored.bgr.data(), stored.alpha.data(), rgba.data(), 6);
        png_bytep rows[2] = {rgba.data(), rgba.data() + 12};
        png_write_image(png, rows);
        png_write_end(png, nullptr);
        png_destroy_write_struct(&png, &info);
    }
    const BlockRead r = ReadInBlocks(Format("png"), turned, 1);
    EXPECT_EQ(r.opened, RowStream::kWhole) << r.error;
    Image shown;
    std::string error;
    ASSERT_TRUE(Decode(turned, &shown, &error)) << error;
    Image upright = stored;
    OrientImage(&upright, 6);
    EXPECT_EQ(PictureSum(shown), PictureSum(upright));

    int32_t interlaced = 0;
    int32_t streamed = 0;
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        if (!Interlaced(name)) {
            // Every other file goes by rows (as the whole read: format_rows_test).
            EXPECT_EQ(ReadInBlocks(Format("png"), FileBytes(kPngSuite + "/" + name), 7).opened,
                      RowStream::kRows);
            ++streamed;
            continue;
        }
        const std::vector<uint8_t> file = FileBytes(kPngSuite + "/" + name);
        EXPECT_EQ(ReadInBlocks(Format("png"), file, 7).opened, RowStream::kWhole);
        ASSERT_TRUE(Decode(file, &shown, &error)) << error;
        std::string plain = name;
        plain[3] = 'n';
        if (!fs::exists(kPngSuite + "/" + plain)) continue;
        Image reference;
        ASSERT_TRUE(Decode(FileBytes(kPngSuite + "/" + plain), &reference, &error)) << error;
        EXPECT_EQ(PictureSum(shown), PictureSum(reference));
        ++interlaced;
    }
    EXPECT_GT(interlaced, 20);
    EXPECT_GT(streamed, 100);
}

// A noisy picture in several IDAT chunks (one a block of rows), so that
// damage can sit part way through its image data.
std::vector<uint8_t> NoisyPng(int32_t width, int32_t height, bool alpha) {
    Image image = PatternImage(width, height, alpha);
    uint32_t seed = 7;
    for (uint8_t& b : image.bgr) {
        seed = seed * 214013u + 2531011u;
        b = static_cast<uint8_t>(b ^ (seed >> 16));
    }
    return WrittenPng(image);
}

TEST(PngRowDecoder, FaultsAreToldByTheRowsThatMeetThem) {
    const std::vector<uint8_t> file = NoisyPng(300, 1500, false);
    std::vector<Chunk> chunks = Chunks(file);
    std::vector<Chunk> idats;
    for (const Chunk& c : chunks) {
        if (c.type == "IDAT") idats.push_back(c);
    }
    ASSERT_GE(idats.size(), 4u);
    const Chunk& middle = idats[idats.size() / 2];
    const Chunk& iend = chunks.back();
    ASSERT_EQ(iend.type, "IEND");

    const std::vector<uint8_t> cut(file.begin(),
                                   file.begin() + static_cast<std::ptrdiff_t>(middle.at + 100));
    std::vector<uint8_t> flipped = file;
    flipped[middle.at + 8 + middle.length / 2] ^= 0x40;
    std::vector<uint8_t> no_end(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(iend.at));
    // A critical chunk nobody knows, after the pixels.
    std::vector<uint8_t> unknown = file;
    uint8_t chunk[12] = {0, 0, 0, 0, 'Q', 'z', 'N', 'o'};
    const uint32_t crc = static_cast<uint32_t>(crc32(0L, chunk + 4, 4));
    for (int i = 0; i < 4; ++i) chunk[8 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
    unknown.insert(unknown.begin() + static_cast<std::ptrdiff_t>(iend.at), chunk, chunk + 12);

    struct Case {
        const char* name;
        const std::vector<uint8_t>& file;
        bool every_row;  // all rows come before the fault is told
    } cases[] = {
        {"cut in the image data", cut, false},
        {"a flipped bit in the image data", flipped, false},
        {"no IEND", no_end, true},
        {"an unknown critical chunk after the pixels", unknown, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string whole_error;
        Image whole;
        ASSERT_FALSE(Decode(c.file, &whole, &whole_error));
        EXPECT_TRUE(whole_error.find("PNG file") != std::string::npos) << whole_error;
        for (int32_t block : {7, 64}) {
            const BlockRead r = ReadInBlocks(Format("png"), c.file, block);
            ASSERT_EQ(r.opened, RowStream::kRows) << r.error;
            EXPECT_EQ(r.error, whole_error);
            // The reads before the fault give their rows.
            const int32_t reads = (1500 + block - 1) / block;
            const int32_t good_reads = r.rows_read / block;
            EXPECT_GT(good_reads, 10);
            if (c.every_row) {
                EXPECT_EQ(good_reads, reads - 1);
            } else {
                EXPECT_LT(good_reads, reads - 1);
            }
        }
    }
    // A header claiming far more rows than its data can hold: refused at
    // the first rows asked for, before any is given.
    std::vector<uint8_t> tall = file;
    const uint32_t rows = 3000000;
    auto put = [&tall](size_t at, uint32_t value) {
        for (size_t i = 0; i < 4; ++i) tall[at + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
    };
    put(20, rows);  // IHDR's height
    put(29, static_cast<uint32_t>(crc32(0L, &tall[12], 17)));
    DecodeLimits as_tall;
    as_tall.max_pixels = uint64_t{300} * rows;
    const BlockRead r = ReadInBlocks(Format("png"), tall, 64, as_tall);
    ASSERT_EQ(r.opened, RowStream::kRows) << r.error;
    EXPECT_EQ(r.rows_read, 0);
    EXPECT_EQ(r.error, "corrupt PNG file (too little image data for 300 x 3000000 pixels)");

    // What the reasons say.
    Image image;
    std::string error;
    EXPECT_FALSE(Decode(cut, &image, &error));
    EXPECT_EQ(error, "truncated PNG file");
    EXPECT_FALSE(Decode(flipped, &image, &error));
    EXPECT_EQ(error, "corrupt PNG file (IDAT: CRC error)");
    EXPECT_FALSE(Decode(no_end, &image, &error));
    EXPECT_EQ(error, "truncated PNG file");
}

struct ProgressRecord {
    ReadProgress progress{[](ReadProgress* self, int64_t done, int64_t total) {
        reinterpret_cast<ProgressRecord*>(self)->calls.push_back({done, total});
    }};
    std::vector<std::pair<int64_t, int64_t>> calls;
};

struct ReleaseRecord {
    InputRelease release{[](InputRelease* self, uint64_t offset, uint64_t size) {
        reinterpret_cast<ReleaseRecord*>(self)->ranges.push_back({offset, size});
    }};
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
};

// Every row is told as it comes, and by the end every byte of the file has
// been let go, also the chunks after the pixels.
TEST(PngRowDecoder, TellsEveryRowAndLetsTheWholeInputGo) {
    EncodeOptions stored;
    stored.png_compression = 0;  // some megabytes of file
    Image image = WithChunks(1000, 2000, true, 1);
    const std::vector<uint8_t> file = MetadataAfterPixels(WrittenPng(image, stored));
    ASSERT_GT(file.size(), size_t{6} << 20);
    ProgressRecord progress;
    ReleaseRecord released;
    DecodeLimits limits;
    limits.progress = &progress.progress;
    limits.release = &released.release;
    const BlockRead r = ReadInBlocks(Format("png"), file, 64, limits);
    ASSERT_EQ(r.opened, RowStream::kRows) << r.error;
    EXPECT_TRUE(r.image.bgr == std::vector<uint8_t>(image.bgr.begin(), image.bgr.end()));
    ASSERT_EQ(progress.calls.size(), 2000u);
    for (size_t i = 0; i < progress.calls.size(); ++i) {
        EXPECT_EQ(progress.calls[i], std::make_pair(static_cast<int64_t>(i + 1), int64_t{2000}));
    }
    std::vector<bool> let_go(file.size(), false);
    for (const auto& [offset, size] : released.ranges) {
        ASSERT_LE(offset + size, file.size());
        std::fill(let_go.begin() + static_cast<std::ptrdiff_t>(offset),
                  let_go.begin() + static_cast<std::ptrdiff_t>(offset + size), true);
    }
    EXPECT_EQ(std::count(let_go.begin(), let_go.end(), false), 0);
    // In pieces, not byte by byte.
    EXPECT_LT(released.ranges.size(), file.size() >> 20);
}

TEST(PngRowDecoder, RefusesRowsTheFileDoesNotHave) {
    const std::vector<uint8_t> file = WrittenPng(PatternImage(5, 4, false));
    ImageHeader header;
    RowDecoder decoder;
    std::string error;
    ASSERT_EQ(Format("png").open_decoder(file.data(), file.size(), {}, &header, &decoder, &error),
              RowStream::kRows);
    std::vector<uint8_t> bgr(5 * 5 * 3);
    EXPECT_FALSE(decoder.read_rows(&decoder, 5, bgr.data(), nullptr, &error));
    EXPECT_FALSE(error.empty());
    CloseDecoder(&decoder);
}

// --- Encoding ---------------------------------------------------------------------

TEST(PngRowEncoder, RefusesMoreRowsOrFewerThanPromised) {
    const Image image = PatternImage(10, 6, false);
    for (int32_t given : {5, 7}) {
        SCOPED_TRACE(given);
        ImageHeader header;
        header.width = 10;
        header.height = 6;
        std::vector<uint8_t> file;
        VectorSink sink = MakeVectorSink(&file);
        RowEncoder encoder;
        std::string error;
        ASSERT_EQ(Format("png").open_encoder(header, {}, &sink.sink, &encoder, &error),
                  RowStream::kRows);
        std::vector<uint8_t> rows(10 * 3 * 7, 1);
        const bool taken = encoder.write_rows(&encoder, given, rows.data(), nullptr, &error);
        EXPECT_EQ(taken, given <= 6);
        EXPECT_FALSE(taken && encoder.finish(&encoder, &error));
        EXPECT_NE(error.find("cannot encode PNG"), std::string::npos) << error;
        CloseEncoder(&encoder);
    }
}

}  // namespace
