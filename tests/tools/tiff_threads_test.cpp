// SPDX-License-Identifier: MIT
// TIFF's strips and tiles made on several threads: the file written is the
// same for every thread count, and the rows read are the same for every
// thread count and the same as libtiff's own reader gives, in pictures of
// enough strips or tiles that every thread gets some.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "image.h"
#include "row_stream_util.h"
#include "tiff_fixtures.h"
#include "tool_test_util.h"

namespace {

constexpr uint32_t kWidth = 1001;  // not a multiple of the tiles' side
constexpr uint32_t kHeight = 603;  // nor of the strips' rows

// Thread counts asked for, the caller's own among them.
constexpr int32_t kThreads[] = {1, 2, 3, 8};

std::vector<uint8_t> MakeLargeTiff(const TiffLayout& c, const std::string& path) {
    auto sample = [](uint32_t x, uint32_t y, uint32_t channel) {
        // Runs and noise both, so that every codec has work of both kinds.
        const uint32_t smooth = (x / 8 + y / 5 + channel * 40) % 256;
        const uint32_t noise = (x * 2654435761u ^ y * 40503u ^ channel * 977u) >> 29;
        return (smooth + noise) % 256;
    };
    return WriteTiffFixture(c, kWidth, kHeight, sample, path);
}

// libtiff's own whole-picture reader, upright, as B G R and alpha as stored
// (its unassociated alpha multiplied in is taken back out by the tool, so
// only pictures without alpha compare colour).
void LibtiffPixels(const std::string& path, std::vector<uint8_t>* bgr) {
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(tif, nullptr);
    uint32_t w = 0;
    uint32_t h = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    std::vector<uint32_t> raster(static_cast<size_t>(w) * h);
    ASSERT_EQ(TIFFReadRGBAImageOriented(tif, w, h, raster.data(), ORIENTATION_TOPLEFT, 1), 1);
    TIFFClose(tif);
    bgr->clear();
    for (const uint32_t p : raster) {
        bgr->push_back(static_cast<uint8_t>(TIFFGetB(p)));
        bgr->push_back(static_cast<uint8_t>(TIFFGetG(p)));
        bgr->push_back(static_cast<uint8_t>(TIFFGetR(p)));
    }
}

class TiffThreads : public TempDirTest, public ::testing::WithParamInterface<TiffLayout> {};

TEST_P(TiffThreads, RowsAreTheSameForEveryThreadCountAndAsLibtiffReadsThem) {
    const TiffLayout& c = GetParam();
    const std::string path = Path("in.tif");
    const std::vector<uint8_t> file = MakeLargeTiff(c, path);
    ASSERT_FALSE(file.empty()) << "libtiff could not write the layout";
    const BlockRead alone = ReadInBlocks(Format("tiff"), file, 16);
    ASSERT_TRUE(alone.read) << alone.error;
    if (c.extra == 0) {
        std::vector<uint8_t> expected;
        LibtiffPixels(path, &expected);
        EXPECT_TRUE(alone.image.bgr == expected);
    }
    for (const int32_t threads : kThreads) {
        for (const int32_t block : {1, 16, 0}) {
            SCOPED_TRACE(testing::Message() << threads << " threads, blocks of " << block);
            DecodeLimits limits;
            limits.helper_threads = threads - 1;
            const BlockRead r = ReadInBlocks(Format("tiff"), file, block, limits);
            ASSERT_TRUE(r.read) << r.error;
            EXPECT_TRUE(r.image.bgr == alone.image.bgr);
            EXPECT_TRUE(r.image.alpha == alone.image.alpha);
        }
    }
}

constexpr uint16_t kRgb = PHOTOMETRIC_RGB;
constexpr uint16_t kGray = PHOTOMETRIC_MINISBLACK;
constexpr uint16_t kAlpha = EXTRASAMPLE_UNASSALPHA;
constexpr uint16_t kTopLeft = ORIENTATION_TOPLEFT;

INSTANTIATE_TEST_SUITE_P(
    Layouts, TiffThreads,
    ::testing::Values(
        TiffLayout{"deflate_rgb_strips", 8, kRgb, 3, 0, COMPRESSION_ADOBE_DEFLATE, 0, 4, false, kTopLeft},
        TiffLayout{"deflate_rgba_tiles", 8, kRgb, 4, kAlpha, COMPRESSION_ADOBE_DEFLATE, 64, 0, false,
                   kTopLeft},
        TiffLayout{"lzw_rgb_tiles", 8, kRgb, 3, 0, COMPRESSION_LZW, 32, 0, false, kTopLeft},
        TiffLayout{"lzw_rgba_strips", 8, kRgb, 4, kAlpha, COMPRESSION_LZW, 0, 5, false, kTopLeft},
        TiffLayout{"packbits_gray_strips", 8, kGray, 1, 0, COMPRESSION_PACKBITS, 0, 2, false, kTopLeft},
        TiffLayout{"packbits_rgb_tiles", 8, kRgb, 3, 0, COMPRESSION_PACKBITS, 16, 0, false, kTopLeft},
        TiffLayout{"none_gray_tiles", 8, kGray, 1, 0, COMPRESSION_NONE, 48, 0, false, kTopLeft},
        TiffLayout{"none_rgba_strips", 8, kRgb, 4, kAlpha, COMPRESSION_NONE, 0, 3, false, kTopLeft},
        TiffLayout{"deflate_rgb_bottom_up", 8, kRgb, 3, 0, COMPRESSION_ADOBE_DEFLATE, 0, 7, false,
                   ORIENTATION_BOTLEFT},
        TiffLayout{"lzw_rgb16_planes_apart", 16, kRgb, 3, 0, COMPRESSION_LZW, 0, 6, true, kTopLeft}),
    [](const ::testing::TestParamInfo<TiffLayout>& p) { return std::string(p.param.name); });

// A strip damaged far into the file: whatever the threads, the same rows
// come before it and the same reason stops them.
TEST_F(TempDirTest, TiffDamagedStripStopsTheRowsAtTheSamePlaceOnEveryThreadCount) {
    const TiffLayout c{"deflate", 8, kRgb, 3, 0, COMPRESSION_ADOBE_DEFLATE, 0, 4, false, kTopLeft};
    const std::string path = Path("in.tif");
    std::vector<uint8_t> file = MakeLargeTiff(c, path);
    ASSERT_FALSE(file.empty());
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(tif, nullptr);
    const uint32_t damaged = 100;  // rows 400 to 403
    const uint64_t offset = TIFFGetStrileOffset(tif, damaged);
    const uint64_t size = TIFFGetStrileByteCount(tif, damaged);
    TIFFClose(tif);
    std::memset(file.data() + offset, 0xFF, size);
    const BlockRead alone = ReadInBlocks(Format("tiff"), file, 1);
    ASSERT_FALSE(alone.read);
    EXPECT_EQ(alone.rows_read, 400);
    EXPECT_EQ(alone.error.rfind("corrupt TIFF file (", 0), 0u) << alone.error;
    for (const int32_t threads : kThreads) {
        SCOPED_TRACE(testing::Message() << threads << " threads");
        DecodeLimits limits;
        limits.helper_threads = threads - 1;
        const BlockRead r = ReadInBlocks(Format("tiff"), file, 1, limits);
        EXPECT_FALSE(r.read);
        EXPECT_EQ(r.rows_read, alone.rows_read);
        EXPECT_EQ(r.error, alone.error);
        EXPECT_TRUE(std::equal(r.image.bgr.begin(), r.image.bgr.begin() + 400 * 3 * kWidth,
                               alone.image.bgr.begin()));
    }
}

// Limits with room for one band at a time but not for the workers' pieces:
// the file is read all the same, on the caller's thread, as without threads.
TEST_F(TempDirTest, TiffLimitsTooTightForTheWorkersReadAsWithout) {
    const TiffLayout c{"deflate", 8, kRgb, 3, 0, COMPRESSION_ADOBE_DEFLATE, 0, 4, false, kTopLeft};
    const std::vector<uint8_t> file = MakeLargeTiff(c, Path("in.tif"));
    ASSERT_FALSE(file.empty());
    DecodeLimits limits;
    limits.max_bytes = 4 << 20;
    const BlockRead alone = ReadInBlocks(Format("tiff"), file, 16, limits);
    ASSERT_TRUE(alone.read) << alone.error;
    limits.helper_threads = 7;
    const BlockRead threaded = ReadInBlocks(Format("tiff"), file, 16, limits);
    ASSERT_TRUE(threaded.read) << threaded.error;
    EXPECT_TRUE(threaded.image.bgr == alone.image.bgr);
    EXPECT_EQ(threaded.header.held_bytes, alone.header.held_bytes);
    DecodeLimits roomy;
    roomy.helper_threads = 7;
    EXPECT_GT(ReadInBlocks(Format("tiff"), file, 16, roomy).header.held_bytes, uint64_t{4} << 20);
}

// The writer's bytes for every thread count, every block of rows, with
// and without alpha; and libtiff reads them back as the picture.
TEST_F(TempDirTest, TiffWrittenIsTheSameForEveryThreadCount) {
    for (const bool alpha : {false, true}) {
        SCOPED_TRACE(alpha ? "rgba" : "rgb");
        const Image image = PatternImage(kWidth, kHeight, alpha);
        EncodeOptions one;
        one.threads = 1;
        std::vector<uint8_t> expected;
        std::string error;
        ASSERT_TRUE(WriteImage(image, Format("tiff"), one, &expected, &error)) << error;
        for (const int32_t threads : kThreads) {
            for (const int32_t block : {1, 37, 0}) {
                SCOPED_TRACE(testing::Message() << threads << " threads, blocks of " << block);
                EncodeOptions options;
                options.threads = threads;
                std::vector<uint8_t> out;
                VectorSink sink = MakeVectorSink(&out);
                ASSERT_TRUE(WriteInBlocks(Format("tiff"), image, options, block, &sink.sink, &error))
                    << error;
                EXPECT_TRUE(out == expected);
            }
        }
        const std::string path = Path("out.tif");
        WriteBytes(path, expected);
        TIFF* tif = TIFFOpen(path.c_str(), "r");
        ASSERT_NE(tif, nullptr);
        std::vector<uint32_t> raster(static_cast<size_t>(kWidth) * kHeight);
        ASSERT_EQ(TIFFReadRGBAImageOriented(tif, kWidth, kHeight, raster.data(), ORIENTATION_TOPLEFT,
                                            1),
                  1);
        TIFFClose(tif);
        bool same = true;
        for (size_t i = 0; i < raster.size() && same; ++i) {
            const uint8_t* p = &image.bgr[3 * i];
            // libtiff multiplies partial alpha in: those pixels' colour differs.
            same = (alpha && image.alpha[i] != 255) ||
                   (TIFFGetB(raster[i]) == p[0] && TIFFGetG(raster[i]) == p[1] &&
                    TIFFGetR(raster[i]) == p[2] && (!alpha || TIFFGetA(raster[i]) == 255));
        }
        EXPECT_TRUE(same);
    }
}

}  // namespace
