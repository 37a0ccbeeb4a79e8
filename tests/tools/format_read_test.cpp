// SPDX-License-Identifier: MIT
// The TIFF, WebP and Netpbm readers on the layouts their files come in, made
// by the formats' own libraries or by hand, and every reader on damaged
// files.
#include <gtest/gtest.h>
#include <tiffio.h>
#include <webp/decode.h>
#include <webp/encode.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "image.h"
#include "format_fixtures.h"
#include "tiff_fixtures.h"
#include "tool_test_util.h"

namespace {

// --- TIFF --------------------------------------------------------------------

// The sample of channel c at x, y: 8 or 16 bits, every value distinct
// enough that a swapped channel, row or byte shows.
uint32_t Sample(uint32_t x, uint32_t y, uint32_t c, uint16_t bits) {
    const uint32_t v8 = (x * 37 + y * 91 + c * 60 + (c == 3 ? 128 : 0)) % 256;
    return bits == 8 ? v8 : v8 * 257 + (x * 131 + y * 7 + c) % 257;
}

uint8_t To8(uint32_t v, uint16_t bits) {
    return bits == 8 ? static_cast<uint8_t>(v) : static_cast<uint8_t>((v * 255 + 32767) / 65535);
}

constexpr uint32_t kW = 19;  // not a multiple of the 16-pixel tiles
constexpr uint32_t kH = 21;

// A TIFF of `c`'s layout, of the samples above.
std::vector<uint8_t> MakeTiff(const TiffLayout& c, const std::string& path) {
    auto sample = [&c](uint32_t x, uint32_t y, uint32_t channel) {
        return Sample(x, y, channel, c.bits);
    };
    return WriteTiffFixture(c, kW, kH, sample, path);
}

// What the reader should give for `c`: its samples as 8-bit B G R (and
// alpha), the rows in the order the orientation shows them.
Image Expected(const TiffLayout& c) {
    Image image;
    image.width = kW;
    image.height = kH;
    image.bgr.resize(kW * kH * 3);
    const bool alpha = c.extra != 0;
    if (alpha) image.alpha.resize(kW * kH);
    for (uint32_t y = 0; y < kH; ++y) {
        const uint32_t stored = c.orientation == ORIENTATION_BOTLEFT ? kH - 1 - y : y;
        for (uint32_t x = 0; x < kW; ++x) {
            uint8_t* p = &image.bgr[(y * kW + x) * 3];
            const uint32_t colour_samples = c.samples - (alpha ? 1u : 0u);
            if (c.photometric == PHOTOMETRIC_PALETTE) {
                const uint32_t i = Sample(x, stored, 0, c.bits);
                p[0] = static_cast<uint8_t>(i);
                p[1] = static_cast<uint8_t>(i * 3 % 256);
                p[2] = static_cast<uint8_t>(255 - i);
            } else if (colour_samples == 1 && c.photometric == PHOTOMETRIC_MINISWHITE) {
                const uint32_t white = (1u << c.bits) - 1;
                p[0] = p[1] = p[2] = To8(white - Sample(x, stored, 0, c.bits), c.bits);
            } else if (colour_samples == 1) {
                p[0] = p[1] = p[2] = To8(Sample(x, stored, 0, c.bits), c.bits);
            } else {
                for (uint32_t ch = 0; ch < 3; ++ch) p[2 - ch] = To8(Sample(x, stored, ch, c.bits), c.bits);
            }
            if (alpha) image.alpha[y * kW + x] = To8(Sample(x, stored, c.samples - 1, c.bits), c.bits);
        }
    }
    return image;
}

class TiffRead : public TempDirTest, public ::testing::WithParamInterface<TiffLayout> {};

TEST_P(TiffRead, GivesTheSamplesAs8BitColour) {
    const TiffLayout& c = GetParam();
    const std::vector<uint8_t> file = MakeTiff(c, Path("in.tif"));
    ASSERT_FALSE(file.empty()) << "libtiff could not write the layout";
    Image image;
    std::string error;
    ASSERT_TRUE(Decode(file, &image, &error)) << error;
    const Image expected = Expected(c);
    ASSERT_EQ(image.width, expected.width);
    ASSERT_EQ(image.height, expected.height);
    if (c.compression == COMPRESSION_JPEG) {
        int worst = 0;
        for (size_t i = 0; i < image.bgr.size(); ++i) {
            worst = std::max(worst, std::abs(int{image.bgr[i]} - int{expected.bgr[i]}));
        }
        EXPECT_LE(worst, 40);  // the pattern is all edges, JPEG's worst case
    } else {
        EXPECT_EQ(image.bgr, expected.bgr);
    }
    EXPECT_EQ(image.alpha, expected.alpha);
}

constexpr uint16_t kNone = COMPRESSION_NONE;
constexpr uint16_t kRgb = PHOTOMETRIC_RGB;
constexpr uint16_t kUnassociated = EXTRASAMPLE_UNASSALPHA;

INSTANTIATE_TEST_SUITE_P(
    Layouts, TiffRead,
    ::testing::Values(
        TiffLayout{"rgb8", 8, kRgb, 3, 0, kNone, 0, 5, false, ORIENTATION_TOPLEFT},
        TiffLayout{"rgb16_rounded", 16, kRgb, 3, 0, kNone, 0, 5, false, ORIENTATION_TOPLEFT},
        TiffLayout{"rgba8_unassociated_kept", 8, kRgb, 4, kUnassociated, kNone, 0, 5, false,
                   ORIENTATION_TOPLEFT},
        TiffLayout{"rgba16", 16, kRgb, 4, kUnassociated, COMPRESSION_ADOBE_DEFLATE, 0, 5, false,
                   ORIENTATION_TOPLEFT},
        TiffLayout{"gray8", 8, PHOTOMETRIC_MINISBLACK, 1, 0, COMPRESSION_LZW, 0, 5, false,
                   ORIENTATION_TOPLEFT},
        TiffLayout{"gray16", 16, PHOTOMETRIC_MINISBLACK, 1, 0, kNone, 0, 5, false, ORIENTATION_TOPLEFT},
        TiffLayout{"white_is_zero8", 8, PHOTOMETRIC_MINISWHITE, 1, 0, kNone, 0, 5, false,
                   ORIENTATION_TOPLEFT},
        TiffLayout{"white_is_zero16_rounded", 16, PHOTOMETRIC_MINISWHITE, 1, 0, kNone, 0, 5, false,
                   ORIENTATION_TOPLEFT},
        TiffLayout{"gray_alpha8", 8, PHOTOMETRIC_MINISBLACK, 2, kUnassociated, kNone, 0, 5, false,
                   ORIENTATION_TOPLEFT},
        TiffLayout{"palette8", 8, PHOTOMETRIC_PALETTE, 1, 0, COMPRESSION_PACKBITS, 0, 5, false,
                   ORIENTATION_TOPLEFT},
        TiffLayout{"tiles_lzw", 8, kRgb, 3, 0, COMPRESSION_LZW, 16, 0, false, ORIENTATION_TOPLEFT},
        TiffLayout{"tiles_rgba_deflate", 8, kRgb, 4, kUnassociated, COMPRESSION_ADOBE_DEFLATE, 16, 0,
                   false, ORIENTATION_TOPLEFT},
        TiffLayout{"planes_apart", 8, kRgb, 3, 0, COMPRESSION_PACKBITS, 0, 5, true, ORIENTATION_TOPLEFT},
        TiffLayout{"tiles_planes_apart_16", 16, kRgb, 3, 0, COMPRESSION_ADOBE_DEFLATE, 16, 0, true,
                   ORIENTATION_TOPLEFT},
        TiffLayout{"bottom_up", 8, kRgb, 3, 0, kNone, 0, 5, false, ORIENTATION_BOTLEFT},
        TiffLayout{"jpeg_ycbcr", 8, PHOTOMETRIC_YCBCR, 3, 0, COMPRESSION_JPEG, 0, 16, false,
                   ORIENTATION_TOPLEFT, 95, true},
        TiffLayout{"jpeg_rgb_tiles", 8, kRgb, 3, 0, COMPRESSION_JPEG, 16, 0, false,
                   ORIENTATION_TOPLEFT, 95}),
    [](const ::testing::TestParamInfo<TiffLayout>& p) { return std::string(p.param.name); });

// Associated alpha is divided out: a half-covered pixel stored as half its
// colour reads as the whole colour.
TEST_F(TempDirTest, TiffAssociatedAlphaIsDividedOut) {
    const TiffLayout c{"associated", 8, kRgb, 4, EXTRASAMPLE_ASSOCALPHA, kNone, 0, 1, false,
                       ORIENTATION_TOPLEFT};
    // A file of one pixel: 100, 50, 0 at alpha 128.
    const uint8_t pixel[4] = {100, 50, 0, 128};
    const std::vector<uint8_t> file = WriteTiffFixture(
        c, 1, 1, [&pixel](uint32_t, uint32_t, uint32_t channel) { return pixel[channel]; },
        Path("a.tif"));
    ASSERT_FALSE(file.empty());
    Image image;
    std::string error;
    ASSERT_TRUE(Decode(file, &image, &error)) << error;
    EXPECT_EQ(image.bgr, (std::vector<uint8_t>{0, 100, 199}));
    EXPECT_EQ(image.alpha, std::vector<uint8_t>{128});
}

TEST_F(TempDirTest, TiffReadsTheFirstPageOnly) {
    TIFF* tif = TIFFOpen(Path("pages.tif").c_str(), "w");
    ASSERT_NE(tif, nullptr);
    for (uint32_t page = 0; page < 2; ++page) {
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, page + 1);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 1);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
        uint8_t row[2] = {static_cast<uint8_t>(10 + page), 0};
        TIFFWriteScanline(tif, row, 0, 0);
        TIFFWriteDirectory(tif);
    }
    TIFFClose(tif);
    Image image;
    std::string error;
    ASSERT_TRUE(Decode(FileBytes(Path("pages.tif")), &image, &error)) << error;
    EXPECT_EQ(image.width, 1);
    EXPECT_EQ(image.bgr, (std::vector<uint8_t>{10, 10, 10}));
}

// A palette's 16-bit colours are taken by their high byte, as libtiff's
// reader and most others take them, not rounded as 16-bit samples are.
TEST_F(TempDirTest, TiffPaletteColoursAreTakenByTheirHighByte) {
    TIFF* tif = TIFFOpen(Path("palette.tif").c_str(), "w");
    ASSERT_NE(tif, nullptr);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 2);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 1);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_PALETTE);
    std::vector<uint16_t> map(3 * 256, 0);
    map[0] = 0x80FF;        // red of colour 0: rounded, 0x81
    map[256 + 0] = 0x01FF;  // green
    map[512 + 0] = 0xFE80;  // blue: rounded, 0xFF
    map[1] = 0xFFFF;
    TIFFSetField(tif, TIFFTAG_COLORMAP, &map[0], &map[256], &map[512]);
    uint8_t row[2] = {0, 1};
    TIFFWriteScanline(tif, row, 0, 0);
    TIFFClose(tif);
    Image image;
    std::string error;
    ASSERT_TRUE(Decode(FileBytes(Path("palette.tif")), &image, &error)) << error;
    EXPECT_EQ(image.bgr, (std::vector<uint8_t>{0xFE, 0x01, 0x80, 0, 0, 0xFF}));
}

TEST_F(TempDirTest, TiffOfSamplesTheReaderCannotTakeSaysUnsupported) {
    TIFF* tif = TIFFOpen(Path("float.tif").c_str(), "w");
    ASSERT_NE(tif, nullptr);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 1);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 1);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 32);
    TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    float v = 0.5f;
    TIFFWriteScanline(tif, &v, 0, 0);
    TIFFClose(tif);
    Image image;
    std::string error;
    EXPECT_FALSE(Decode(FileBytes(Path("float.tif")), &image, &error));
    EXPECT_EQ(error.rfind("unsupported TIFF", 0), 0u) << error;
}

// --- BMP -----------------------------------------------------------------------

// ImageMagick writes RLE8 rows as if compressing the uncompressed rows,
// padding pixels and all: such files read as Pillow reads them, the pixels
// past the width dropped. (ImageMagick's own reader agrees but for a
// picture one pixel wide.)
TEST_F(TempDirTest, BmpRle8WithEachRowsPaddingAsPixelsReadsAsPillowReadsIt) {
    if (std::system("command -v convert-im6.q16 >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "no ImageMagick (convert-im6.q16) to write the files";
    }
    const std::string pillow = "/usr/bin/python3 -c \"import sys; from PIL import Image; "
                               "Image.open(sys.argv[1]).convert('RGB').save(sys.argv[2])\"";
    if (std::system((pillow + " /dev/null /dev/null 2>&1 | grep -q PIL.UnidentifiedImageError")
                        .c_str()) != 0) {
        GTEST_SKIP() << "no Pillow (python3-pil) to read the files";
    }
    for (const int width : {13, 14, 15, 16, 1}) {
        SCOPED_TRACE("width " + std::to_string(width));
        const std::string bmp = Path("rle.bmp");
        const std::string ppm = Path("ref.ppm");
        const std::string make = "convert-im6.q16 -size " + std::to_string(width) +
                                 "x7 plasma:fractal -seed 3 -colors 40 -type Palette -compress RLE "
                                 "bmp3:'" + bmp + "' && " + pillow + " '" + bmp + "' '" + ppm + "'";
        ASSERT_EQ(std::system(make.c_str()), 0) << make;
        const std::vector<uint8_t> file = FileBytes(bmp);
        ASSERT_EQ(file[30], 1) << "not RLE8";
        Image ours;
        Image theirs;
        std::string error;
        ASSERT_TRUE(Decode(file, &ours, &error)) << error;
        ASSERT_TRUE(Decode(FileBytes(ppm), &theirs, &error)) << error;
        EXPECT_EQ(ours.width, width);
        EXPECT_EQ(ours.bgr, theirs.bgr);
    }
}

// A run reaching past the padded row is still refused, and never writes
// past the picture's row.
TEST(BmpRead, Rle8RunPastThePaddedRowIsRefused) {
    // 13 pixels wide: rows padded to 16. A run of 16 fits, of 17 not.
    for (const uint8_t run : {uint8_t{16}, uint8_t{17}}) {
        SCOPED_TRACE(static_cast<int>(run));
        std::vector<uint8_t> bmp(14 + 40 + 8, 0);
        bmp[0] = 'B';
        bmp[1] = 'M';
        const std::vector<uint8_t> data = {run, 1, 0, 0, 0, 1};  // run, end of line, end
        auto put32 = [&bmp](size_t at, uint32_t v) {
            for (int i = 0; i < 4; ++i) bmp[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
        };
        put32(2, static_cast<uint32_t>(bmp.size() + data.size()));
        put32(10, static_cast<uint32_t>(bmp.size()));
        put32(14, 40);
        put32(18, 13);
        put32(22, 1);
        bmp[26] = 1;
        bmp[28] = 8;
        put32(30, 1);  // RLE8
        put32(34, static_cast<uint32_t>(data.size()));
        put32(46, 2);  // two palette entries: black, then white
        bmp[58] = bmp[59] = bmp[60] = 255;
        bmp.insert(bmp.end(), data.begin(), data.end());
        Image image;
        std::string error;
        if (run == 16) {
            ASSERT_TRUE(Decode(bmp, &image, &error)) << error;
            EXPECT_EQ(image.bgr, std::vector<uint8_t>(13 * 3, 255));
        } else {
            EXPECT_FALSE(Decode(bmp, &image, &error));
            EXPECT_EQ(error, "corrupt RLE data: run past the end of a row");
        }
    }
}

// --- WebP ----------------------------------------------------------------------

// Lossy pictures decode as libwebp decodes them, alpha too.
TEST(WebpRead, LossyWithAlphaAsLibwebpDecodesIt) {
    const Image original = PatternImage(33, 17, true);
    std::vector<uint8_t> bgra(33 * 17 * 4);
    for (size_t i = 0; i < 33 * 17; ++i) {
        std::memcpy(&bgra[4 * i], &original.bgr[3 * i], 3);
        bgra[4 * i + 3] = original.alpha[i];
    }
    uint8_t* out = nullptr;
    const size_t size = WebPEncodeBGRA(bgra.data(), 33, 17, 33 * 4, 80, &out);
    ASSERT_GT(size, 0u);
    const std::vector<uint8_t> file(out, out + size);
    WebPFree(out);
    int w = 0;
    int h = 0;
    uint8_t* reference = WebPDecodeBGRA(file.data(), file.size(), &w, &h);
    ASSERT_NE(reference, nullptr);
    Image image;
    std::string error;
    ASSERT_TRUE(Decode(file, &image, &error)) << error;
    ASSERT_EQ(image.width, 33);
    ASSERT_EQ(image.height, 17);
    for (size_t i = 0; i < 33 * 17; ++i) {
        ASSERT_EQ(0, std::memcmp(&image.bgr[3 * i], &reference[4 * i], 3)) << i;
        ASSERT_EQ(image.alpha[i], reference[4 * i + 3]) << i;
    }
    WebPFree(reference);
}

// Written lossless at any effort, a transparent pixel keeps its colour:
// the filter's pixels, all of them, come back.
TEST(WebpWrite, LosslessKeepsColourUnderTransparentPixels) {
    Image image = PatternImage(7, 5, true);
    for (size_t i = 0; i < image.alpha.size(); i += 2) image.alpha[i] = 0;
    for (int32_t effort = 0; effort <= 9; ++effort) {
        SCOPED_TRACE(testing::Message() << "effort " << effort);
        EncodeOptions options;
        options.webp_effort = effort;
        std::vector<uint8_t> file;
        std::string error;
        ASSERT_TRUE(WriteImage(image, Format("webp"), options, &file, &error)) << error;
        Image back;
        ASSERT_TRUE(Decode(file, &back, &error)) << error;
        EXPECT_EQ(back.bgr, image.bgr);
        EXPECT_EQ(back.alpha, image.alpha);
    }
}

// libwebp's own thread changes nothing in the file, lossless or lossy; the
// effort trades time for size: the least effort gives the largest file.
TEST(WebpWrite, ThreadsChangeNoByteAndEffortTradesSize) {
    const Image image = PatternImage(120, 80, true);
    for (const int32_t quality : {0, 80}) {
        std::vector<size_t> sizes;
        for (const int32_t effort : {0, 6, 9}) {
            SCOPED_TRACE(testing::Message() << "quality " << quality << ", effort " << effort);
            std::vector<uint8_t> alone;
            std::vector<uint8_t> threaded;
            std::string error;
            EncodeOptions options;
            options.webp_quality = quality;
            options.webp_effort = effort;
            options.threads = 1;
            ASSERT_TRUE(WriteImage(image, Format("webp"), options, &alone, &error)) << error;
            options.threads = 8;
            ASSERT_TRUE(WriteImage(image, Format("webp"), options, &threaded, &error)) << error;
            EXPECT_EQ(alone, threaded);
            sizes.push_back(alone.size());
        }
        EXPECT_GT(sizes[0], sizes[1]);
        EXPECT_GE(sizes[1], sizes[2]);
    }
}

TEST(WebpWrite, QualityGivesLossyAndTooLargeIsRefused) {
    const Image image = PatternImage(40, 30, false);
    std::vector<uint8_t> lossless;
    std::vector<uint8_t> lossy;
    std::string error;
    ASSERT_TRUE(WriteImage(image, Format("webp"), EncodeOptions{}, &lossless, &error)) << error;
    EncodeOptions options;
    options.webp_quality = 50;
    ASSERT_TRUE(WriteImage(image, Format("webp"), options, &lossy, &error)) << error;
    WebPBitstreamFeatures features;
    ASSERT_EQ(WebPGetFeatures(lossless.data(), lossless.size(), &features), VP8_STATUS_OK);
    EXPECT_EQ(features.format, 2);
    ASSERT_EQ(WebPGetFeatures(lossy.data(), lossy.size(), &features), VP8_STATUS_OK);
    EXPECT_EQ(features.format, 1);

    Image wide;
    wide.width = 16384;
    wide.height = 1;
    wide.bgr.assign(16384 * 3, 0);
    std::vector<uint8_t> file;
    EXPECT_FALSE(WriteImage(wide, Format("webp"), EncodeOptions{}, &file, &error));
    EXPECT_NE(error.find("too large for a WebP file"), std::string::npos) << error;
}

// --- Netpbm --------------------------------------------------------------------

// Every Netpbm variant the reader takes (P1 to P7, plain and binary, every
// maxval) and what it refuses, with the words it refuses them with.

struct PnmCase {
    const char* name;
    std::string file;
    std::vector<uint8_t> bgr;    // empty: refused
    std::vector<uint8_t> alpha;
    const char* says;            // part of the message when refused
};

void PrintTo(const PnmCase& c, std::ostream* os) { *os << c.name; }

class PnmRead : public ::testing::TestWithParam<PnmCase> {};

TEST_P(PnmRead, Reads) {
    const PnmCase& c = GetParam();
    const std::vector<uint8_t> bytes(c.file.begin(), c.file.end());
    Image image;
    std::string error;
    const bool ok = Decode(bytes, &image, &error);
    if (c.bgr.empty()) {
        EXPECT_FALSE(ok);
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos);
        return;
    }
    ASSERT_TRUE(ok) << error;
    EXPECT_EQ(image.bgr, c.bgr);
    EXPECT_EQ(image.alpha, c.alpha);
}

// A PAM file of the header lines given and the samples.
std::string Pam(const std::string& lines, const std::vector<uint8_t>& samples) {
    return "P7\n" + lines + "\nENDHDR\n" + std::string(samples.begin(), samples.end());
}

// Three pixels: black, white, and (where the type has colour) R 10 G 20 B 30.
const std::vector<uint8_t> kBlackWhite = {0, 0, 0, 255, 255, 255};
const std::vector<uint8_t> kGray = {0, 0, 0, 255, 255, 255, 128, 128, 128};
const std::vector<uint8_t> kColour = {0, 0, 0, 255, 255, 255, 30, 20, 10};

INSTANTIATE_TEST_SUITE_P(
    Cases, PnmRead,
    ::testing::Values(
        // Bitmaps: 1 is black.
        PnmCase{"p1", "P1\n2 1\n1 0\n", kBlackWhite, {}, ""},
        PnmCase{"p1_digits_run_together", "P1 2 1 10", kBlackWhite, {}, ""},
        PnmCase{"p4_row_padded", std::string("P4\n2 1\n\x80", 8), kBlackWhite, {}, ""},
        PnmCase{"p2", "P2\n3 1\n255\n0 255 128\n", kGray, {}, ""},
        PnmCase{"p2_maxval_2_scaled", "P2 3 1 2 0 2 1", {0, 0, 0, 255, 255, 255, 128, 128, 128}, {}, ""},
        PnmCase{"p3", "P3\n# a comment\n3 1\n255\n0 0 0  255 255 255\n10 20 30\n", kColour, {}, ""},
        PnmCase{"p3_sixteen_bit", "P3 1 1 65535 65535 0 32896", {128, 0, 255}, {}, ""},
        PnmCase{"pam_rgb", Pam("WIDTH 3\nHEIGHT 1\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB",
                               {0, 0, 0, 0xFF, 0xFF, 0xFF, 0x0A, 0x14, 0x1E}),
                kColour, {}, ""},
        PnmCase{"pam_rgb_alpha", Pam("WIDTH 1\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA",
                                     {0x0A, 0x14, 0x1E, 0x40}),
                {30, 20, 10}, {0x40}, ""},
        PnmCase{"pam_gray_alpha_16", Pam("WIDTH 1\nHEIGHT 1\nDEPTH 2\nMAXVAL 65535\n"
                                         "TUPLTYPE GRAYSCALE_ALPHA", {0xFF, 0xFF, 0x80, 0x80}),
                {255, 255, 255}, {128}, ""},
        // BLACKANDWHITE in a PAM is 0 black, 1 white: not the bitmap's way.
        PnmCase{"pam_blackandwhite", Pam("WIDTH 2\nHEIGHT 1\nDEPTH 1\nMAXVAL 1\nTUPLTYPE BLACKANDWHITE",
                                         {0, 1}),
                kBlackWhite, {}, ""},
        PnmCase{"pam_without_tuple_type", std::string("P7 WIDTH 1 HEIGHT 1 DEPTH 1 MAXVAL 255 ENDHDR\n\x80", 47),
                {128, 128, 128}, {}, ""},
        // Binary pixmaps and graymaps, of every sample size.
        PnmCase{"p6_maxval_255", std::string("P6\n2 1\n255\n\x01\x02\x03\xFD\xFE\xFF", 17),
                {3, 2, 1, 255, 254, 253}, {}, ""},
        PnmCase{"p6_comments_and_spacing",
                std::string("P6 # made by hand\n 1\t1 # one pixel\n255 abc"), {'c', 'b', 'a'}, {},
                ""},
        // 15 -> 255, 7 -> 119 (7 * 255 / 15), 1 -> 17.
        PnmCase{"p6_maxval_15", std::string("P6 1 1 15\n\x0F\x07\x01", 13), {17, 119, 255}, {},
                ""},
        // Two bytes per sample, most significant first: 0x8000 -> 128.
        PnmCase{"p6_maxval_65535", std::string("P6 1 1 65535\n\x80\x00\xFF\xFF\x00\x01", 19),
                {0, 255, 128}, {}, ""},
        PnmCase{"p5", std::string("P5 2 1 255\n\x10\xF0", 13),
                {0x10, 0x10, 0x10, 0xF0, 0xF0, 0xF0}, {}, ""},
        PnmCase{"p3_cut_short", "P3 2 1 255 1 2 3 4 5", {}, {}, "truncated pixel data"},
        PnmCase{"p3_not_a_number", "P3 1 1 255 1 x 3 4 5 6", {}, {}, "corrupt pixel data"},
        PnmCase{"p2_above_maxval", "P2 1 1 15 16", {}, {}, "above maxval"},
        PnmCase{"p1_bad_digit", "P1 2 1 1 2", {}, {}, "corrupt pixel data"},
        PnmCase{"p4_short", std::string("P4 9 2 \x80\x80\x80", 10), {}, {}, "truncated"},
        PnmCase{"pam_no_maxval", "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 3\nENDHDR\nabc", {}, {}, "MAXVAL"},
        PnmCase{"pam_depth_not_its_type", "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\n"
                "ENDHDR\nabcd", {}, {}, "unsupported PAM tuple type 'RGB_ALPHA' of depth 3"},
        PnmCase{"pam_blackandwhite_maxval_255", "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\n"
                "TUPLTYPE BLACKANDWHITE\nENDHDR\na", {}, {}, "BLACKANDWHITE with maxval 255"},
        PnmCase{"pam_field_twice", "P7\nWIDTH 1\nWIDTH 2\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nENDHDR\nab",
                {}, {}, "corrupt header (WIDTH)"},
        PnmCase{"pam_no_endhdr", "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\n", {}, {}, "truncated header"},
        PnmCase{"p6_sample_above_maxval", std::string("P6 1 1 15\n\x10\x00\x00", 13), {}, {},
                "sample 16 above maxval 15"},
        PnmCase{"p6_truncated_pixels", std::string("P6 2 1 255\n\x01\x02\x03", 14), {}, {},
                "truncated pixel data (3 bytes, 2 x 1 pixels need 6)"},
        PnmCase{"p6_maxval_0", std::string("P6 1 1 0\n\x00\x00\x00", 12), {}, {},
                "invalid maxval 0"},
        PnmCase{"p6_maxval_too_large", std::string("P6 1 1 65536\n\x00\x00\x00\x00\x00\x00", 19),
                {}, {}, "invalid maxval 65536"},
        PnmCase{"p6_zero_width", std::string("P6 0 1 255\n"), {}, {}, "image has no pixels (0 x 1)"},
        PnmCase{"p6_no_whitespace_after_maxval", std::string("P6 1 1 255"), {}, {},
                "truncated header"}),
    [](const ::testing::TestParamInfo<PnmCase>& p) { return std::string(p.param.name); });

// --- Writers' progress ------------------------------------------------------------

struct Recorded {
    WriteProgress progress;  // first: the writer hands back this address
    std::vector<int32_t> done;
    int32_t total = 0;
};

void Record(WriteProgress* p, int32_t done, int32_t total) {
    auto* r = reinterpret_cast<Recorded*>(p);
    r->done.push_back(done);
    r->total = total;
}

// Every writer reports its rows as it goes (PNG's a block of rows at a
// time, TIFF's a few strips), up to the whole picture: the progress bar's
// last stage. Wide enough for TIFF's strips to be several.
TEST(WriteImage, EveryWriterReportsItsRowsUpToTheLast) {
    const Image image = PatternImage(600, 300, true);
    for (const ImageFormat& format : ImageFormats()) {
        if (!CanWrite(format)) continue;
        SCOPED_TRACE(format.name);
        Recorded r;
        r.progress.rows_done = Record;
        EncodeOptions options;
        options.progress = &r.progress;
        std::vector<uint8_t> file;
        std::string error;
        ASSERT_TRUE(WriteImage(image, format, options, &file, &error)) << error;
        ASSERT_FALSE(r.done.empty());
        EXPECT_EQ(r.total, 300);
        EXPECT_TRUE(std::is_sorted(r.done.begin(), r.done.end()));
        EXPECT_EQ(r.done.back(), 300);
        if (std::string(format.name) != "png") {
            EXPECT_LT(r.done.front(), 300);
        }
    }
}

// A file cut short is called so by every reader, whatever its format
// holds where the cut falls: the rows, or a TIFF's directory at the end.
TEST(ReadImage, EveryReaderSaysAFileCutShortIsTruncated) {
    const Image image = PatternImage(240, 300, false);
    for (const ImageFormat& format : ImageFormats()) {
        if (!CanWrite(format)) continue;  // no file of its own to cut
        SCOPED_TRACE(format.name);
        std::vector<uint8_t> file;
        std::string error;
        ASSERT_TRUE(WriteImage(image, format, EncodeOptions{}, &file, &error)) << error;
        file.resize(file.size() * 3 / 5);
        Image back;
        EXPECT_FALSE(ReadImageAs(format, file.data(), file.size(), DecodeLimits{}, &back, &error));
        EXPECT_NE(error.find("truncated"), std::string::npos) << error;
    }
}

// A writer told how much it may allocate refuses a picture it would need
// more for, before allocating, and says how much; given enough it writes
// the same file as with no bound. The profile it copies counts.
TEST(WriteImage, WritersKeepWithinTheMemoryTheyAreGiven) {
    Image image = PatternImage(1000, 800, true);
    image.metadata.xmp.assign(size_t{24} << 20, ' ');
    struct Case {
        const char* format;
        int32_t webp_quality;
        uint64_t too_little_mib;
        uint64_t enough_mib;
    };
    const Case cases[] = {
        {"webp", 0, 48, 200},  // lossless: about 28 bytes a pixel, and the XMP twice
        {"webp", 80, 48, 100},
        {"png", 0, 40, 80},    // the XMP twice, then a thread's blocks
        {"tiff", 0, 40, 80},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.format) + " at quality " + std::to_string(c.webp_quality));
        EncodeOptions options;
        options.webp_quality = c.webp_quality;
        std::vector<uint8_t> unbounded;
        std::string error;
        ASSERT_TRUE(WriteImage(image, Format(c.format), options, &unbounded, &error)) << error;
        options.max_bytes = c.too_little_mib << 20;
        std::vector<uint8_t> file;
        EXPECT_FALSE(WriteImage(image, Format(c.format), options, &file, &error));
        EXPECT_EQ(error.rfind("cannot encode ", 0), 0u) << error;
        EXPECT_NE(error.find("MiB besides the picture, limit " + std::to_string(c.too_little_mib) +
                             " MiB"),
                  std::string::npos)
            << error;
        EXPECT_EQ(LimitInMessage(error), DecodeLimit::kBytes) << error;
        options.max_bytes = c.enough_mib << 20;
        file.clear();
        ASSERT_TRUE(WriteImage(image, Format(c.format), options, &file, &error)) << error;
        EXPECT_TRUE(file == unbounded);
    }
}

// PNG's workers are as many as the bound leaves room for, and the file is
// the same bytes whatever their number.
TEST(WriteImage, PngTakesOnlyTheThreadsTheMemoryAllows) {
    const Image image = PatternImage(1000, 1500, false);
    EncodeOptions one;
    one.threads = 1;
    std::vector<uint8_t> alone;
    std::string error;
    ASSERT_TRUE(WriteImage(image, Format("png"), one, &alone, &error)) << error;
    for (const uint64_t mib : {uint64_t{3}, uint64_t{8}, uint64_t{64}}) {
        SCOPED_TRACE(mib);
        EncodeOptions many;
        many.threads = 256;
        many.max_bytes = mib << 20;
        std::vector<uint8_t> file;
        ASSERT_TRUE(WriteImage(image, Format("png"), many, &file, &error)) << error;
        EXPECT_TRUE(file == alone);
    }
}

struct ReadRecorded {
    ReadProgress progress;  // first: the reader hands back this address
    std::vector<std::pair<int64_t, int64_t>> reports;  // done, total
};

void RecordRead(ReadProgress* p, int64_t done, int64_t total) {
    reinterpret_cast<ReadRecorded*>(p)->reports.emplace_back(done, total);
}

// Every reader's reports, as the bar gets them (which hides a step back):
// each stage of the read counted from nothing to its whole, never back, and
// never past the whole. The readers that can report steps between do so
// (WebP and JPEG XL decode in one call; the picture is wide enough for
// several strips of TIFF).
TEST(ReadImage, EveryReaderReportsItsProgressInOrderUpToTheWhole) {
    const Image image = PatternImage(240, 300, true);
    for (const ImageFormat& format : ImageFormats()) {
        SCOPED_TRACE(format.name);
        const std::vector<uint8_t> file = FileOf(format, image);
        ASSERT_FALSE(file.empty());
        std::string error;
        ReadRecorded r;
        r.progress.rows_done = RecordRead;
        DecodeLimits limits;
        limits.progress = &r.progress;
        Image back;
        ASSERT_TRUE(ReadImage(file.data(), file.size(), limits, &back, &error)) << error;
        ASSERT_GE(r.reports.size(), 2u);
        EXPECT_EQ(r.reports.front().first, 0);
        EXPECT_EQ(r.reports.back().first, r.reports.back().second);
        size_t between = 0;
        for (size_t i = 0; i < r.reports.size(); ++i) {
            const auto [done, total] = r.reports[i];
            ASSERT_GT(total, 0);
            ASSERT_GE(done, 0);
            ASSERT_LE(done, total);
            if (i > 0 && total == r.reports[i - 1].second) {
                EXPECT_GE(done, r.reports[i - 1].first) << "report " << i;
            }
            if (done > 0 && done < total) ++between;
        }
        if (std::string(format.name) != "webp" && std::string(format.name) != "jxl") {
            EXPECT_GT(between, 0u);
        }
    }
}

// --- Damaged files ---------------------------------------------------------------

// Each byte of a good file of every format in turn made 0xFF, 0x00 or its
// bits flipped: the reader gives a picture of the size it says, or a
// one-line reason. Under the sanitizers this is where a reader that trusts
// a length or offset shows.
TEST(ReadImage, EveryByteOfAGoodFileDamagedGivesAPictureOrAOneLineReason) {
    Image original = PatternImage(9, 7, true);
    original.metadata.exif = {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 1, 3, 0, 1, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0};
    original.metadata.xmp = {'<', 'x', '/', '>'};
    original.metadata.resolution_unit = ImageMetadata::Unit::kInch;
    original.metadata.x_resolution = 300;
    original.metadata.y_resolution = 300;
    for (const ImageFormat& format : ImageFormats()) {
        // Lossy where the format has the choice: its smallest files, so that
        // damaging each byte in turn stays quick for the codecs whose every
        // decode starts a decoder afresh (HEVC, AV1).
        EncodeOptions smallest;
        smallest.lossy_quality = 30;
        const std::vector<uint8_t> whole = FileOf(format, original, smallest);
        ASSERT_FALSE(whole.empty()) << format.name;
        std::string error;
        size_t accepted = 0;
        for (size_t at = 0; at < whole.size(); ++at) {
            for (const int how : {0, 1, 2}) {
                std::vector<uint8_t> damaged = whole;
                damaged[at] = how == 0 ? 0xFF : how == 1 ? 0x00 : static_cast<uint8_t>(~damaged[at]);
                Image image;
                DecodeLimits limits;
                limits.max_bytes = 64 << 20;
                if (ReadImageAs(format, damaged.data(), damaged.size(), limits, &image, &error)) {
                    ++accepted;
                    const size_t pixels = static_cast<size_t>(image.width) * static_cast<size_t>(image.height);
                    ASSERT_EQ(image.bgr.size(), 3 * pixels) << format.name << " byte " << at;
                    ASSERT_TRUE(image.alpha.empty() || image.alpha.size() == pixels);
                } else {
                    ASSERT_FALSE(error.empty()) << format.name << " byte " << at;
                    ASSERT_EQ(error.find('\n'), std::string::npos) << error;
                }
            }
        }
        SCOPED_TRACE(format.name);
        EXPECT_GT(accepted, 0u);  // damage to the pixels alone is no error in most formats
    }
}

}  // namespace
