// BMP and TIFF a block of rows at a time: the decoders in blocks of every
// size give the whole reader's picture and its errors, the encoders in
// blocks give the whole writer's bytes, and a large picture goes through in
// a few rows' worth of memory, in the decoders and in the real binary.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "image.h"
#include "row_stream_util.h"
#include "run_tool.h"
#include "tiff_fixtures.h"
#include "tool_test_util.h"

namespace {

namespace fs = std::filesystem;

const std::string kTestData = QZ_TESTDATA_DIR;

// Blocks of rows a caller may ask for; 0 is every row at once.
constexpr int32_t kBlocks[] = {1, 2, 3, 7, 64, 0};

void ExpectSamePicture(const Image& got, const Image& want, const std::string& what) {
    EXPECT_EQ(got.width, want.width) << what;
    EXPECT_EQ(got.height, want.height) << what;
    EXPECT_TRUE(got.bgr == std::vector<uint8_t>(want.bgr.begin(), want.bgr.end())) << what;
    EXPECT_TRUE(got.alpha == std::vector<uint8_t>(want.alpha.begin(), want.alpha.end())) << what;
    const ImageMetadata& a = got.metadata;
    const ImageMetadata& b = want.metadata;
    EXPECT_EQ(a.icc, b.icc) << what;
    EXPECT_EQ(a.xmp, b.xmp) << what;
    EXPECT_EQ(a.exif, b.exif) << what;
    EXPECT_EQ(a.resolution_unit, b.resolution_unit) << what;
    EXPECT_EQ(a.x_resolution, b.x_resolution) << what;
    EXPECT_EQ(a.y_resolution, b.y_resolution) << what;
    EXPECT_EQ(a.warnings, b.warnings) << what;
}

// Each block size against the whole reader: the same picture, or the same
// reason, from the open or from the rows.
void ExpectBlocksReadAsWhole(const ImageFormat& format, const std::vector<uint8_t>& file,
                             const std::string& what, const DecodeLimits& limits = DecodeLimits{}) {
    Image whole;
    std::string why;
    const bool ok = ReadImageAs(format, file.data(), file.size(), limits, &whole, &why);
    for (const int32_t block : kBlocks) {
        const std::string where = what + ", blocks of " + std::to_string(block);
        const BlockRead s = ReadInBlocks(format, file, block, limits);
        ASSERT_NE(s.opened, RowStream::kWhole) << where;
        if (!ok) {
            EXPECT_FALSE(s.opened == RowStream::kRows && s.read) << where;
            EXPECT_EQ(s.error, why) << where;
            continue;
        }
        ASSERT_EQ(s.opened, RowStream::kRows) << where << ": " << s.error;
        ASSERT_TRUE(s.read) << where << ": " << s.error;
        ExpectSamePicture(s.image, whole, where);
    }
}

// Byte ranges the decoder let go of, in the order it did.
struct Released {
    InputRelease release;  // first: the decoder hands back this address
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
};

void RecordRelease(InputRelease* self, uint64_t offset, uint64_t size) {
    reinterpret_cast<Released*>(self)->ranges.emplace_back(offset, size);
}

// Whether `ranges` cover [0, size) once and no byte twice.
bool CoverOnce(std::vector<std::pair<uint64_t, uint64_t>> ranges, uint64_t size) {
    std::sort(ranges.begin(), ranges.end());
    uint64_t at = 0;
    for (const auto& [offset, length] : ranges) {
        if (offset != at) return false;
        at += length;
    }
    return at == size;
}

// --- BMP ---------------------------------------------------------------------------

bool HaveTestData() { return fs::is_directory(kTestData + "/bmpsuite/g"); }

uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
    return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
           static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

void PutLe32(std::vector<uint8_t>* b, size_t at, uint32_t v) {
    for (size_t i = 0; i < 4; ++i) (*b)[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

bool IsRle(const std::vector<uint8_t>& bmp) {
    if (bmp.size() < 34 || Le32(bmp, 14) < 40) return false;
    const uint32_t compression = Le32(bmp, 30);
    return compression == 1 || compression == 2;
}

// A bitmap as WriteBmp makes it (bottom-up) stored top-down instead: the
// height negated and the rows in the other order. The same picture.
std::vector<uint8_t> TopDown(const std::vector<uint8_t>& bottom_up) {
    const uint32_t offset = Le32(bottom_up, 10);
    const int32_t height = static_cast<int32_t>(Le32(bottom_up, 22));
    const size_t stride = (bottom_up.size() - offset) / static_cast<size_t>(height);
    std::vector<uint8_t> top_down = bottom_up;
    PutLe32(&top_down, 22, static_cast<uint32_t>(-height));
    for (int32_t y = 0; y < height; ++y) {
        std::memcpy(&top_down[offset + static_cast<size_t>(y) * stride],
                    &bottom_up[offset + static_cast<size_t>(height - 1 - y) * stride], stride);
    }
    return top_down;
}

// Every file of the suite, good, questionable and bad: read in blocks as
// the whole reader reads it, or refused with its reason (a palette index
// out of range shows in the rows, after the rows before it). Only RLE is
// left to the whole reader, and it still reads.
TEST(BmpRows, SuiteFilesInBlocksReadAsWhole) {
    if (!HaveTestData()) GTEST_SKIP() << "no test data at " << kTestData;
    const ImageFormat& bmp = Format("bmp");
    size_t streamed = 0;
    size_t whole = 0;
    for (const char* dir : {"g", "q", "b"}) {
        std::vector<std::string> files;
        for (const auto& entry : fs::directory_iterator(kTestData + "/bmpsuite/" + dir)) {
            if (entry.path().extension() == ".bmp") files.push_back(entry.path());
        }
        std::sort(files.begin(), files.end());
        for (const std::string& path : files) {
            SCOPED_TRACE(path);
            const std::vector<uint8_t> file = FileBytes(path);
            ImageHeader header;
            RowDecoder decoder;
            std::string error;
            const RowStream opened =
                bmp.open_decoder(file.data(), file.size(), DecodeLimits{}, &header, &decoder, &error);
            CloseDecoder(&decoder);
            if (opened == RowStream::kWhole) {
                EXPECT_TRUE(IsRle(file));
                ++whole;
                if (std::string(dir) == "g") {
                    Image image;
                    EXPECT_TRUE(ReadImageAs(bmp, file.data(), file.size(), DecodeLimits{}, &image,
                                            &error))
                        << error;
                }
                continue;
            }
            if (opened == RowStream::kRows) ++streamed;
            ExpectBlocksReadAsWhole(bmp, file, path);
        }
    }
    EXPECT_GE(streamed, 60u);
    EXPECT_GE(whole, 6u);  // pal4rle, pal8rle and their questionable kin
}

// The header is sound, so the decoder opens; the index shows in the rows.
TEST(BmpRows, PaletteIndexOutOfRangeShowsInTheRows) {
    if (!HaveTestData()) GTEST_SKIP() << "no test data at " << kTestData;
    const std::vector<uint8_t> file = FileBytes(kTestData + "/bmpsuite/b/pal8badindex.bmp");
    const BlockRead s = ReadInBlocks(Format("bmp"), file, 1);
    ASSERT_EQ(s.opened, RowStream::kRows) << s.error;
    EXPECT_FALSE(s.read);
    EXPECT_EQ(s.error.rfind("invalid BMP: palette index ", 0), 0u) << s.error;
}

struct BmpCase {
    const char* name;
    int32_t width;
    int32_t height;
    bool alpha;
    bool top_down;
};

void PrintTo(const BmpCase& c, std::ostream* os) { *os << c.name; }

class BmpFixture : public ::testing::TestWithParam<BmpCase> {};

// Both ways up, 24-bit with and without row padding and 32-bit with alpha:
// every block size reads the written picture back, and the decoder lets go
// of the file's bytes as it goes (after each block exactly the rows given
// out), every byte once by the end.
TEST_P(BmpFixture, BlocksGiveThePictureAndLetTheBytesBehindGo) {
    const BmpCase& c = GetParam();
    Image image = PatternImage(c.width, c.height, c.alpha);
    image.metadata.resolution_unit = ImageMetadata::Unit::kMetre;
    image.metadata.x_resolution = 3780;
    image.metadata.y_resolution = 3780;
    std::vector<uint8_t> file;
    std::string error;
    ASSERT_TRUE(WriteBmp(image, &file, &error)) << error;
    if (c.top_down) file = TopDown(file);
    ExpectBlocksReadAsWhole(Format("bmp"), file, c.name);
    const uint64_t offset = Le32(file, 10);
    const uint64_t stride = (file.size() - offset) / static_cast<uint64_t>(c.height);
    for (const int32_t block : kBlocks) {
        SCOPED_TRACE(block);
        Released released;
        released.release.done_with = RecordRelease;
        DecodeLimits limits;
        limits.release = &released.release;
        const BlockRead s = ReadInBlocks(Format("bmp"), file, block, limits, [&](int32_t rows) {
            uint64_t pixel_bytes = 0;
            for (const auto& [at, size] : released.ranges) {
                if (at >= offset) pixel_bytes += size;
            }
            EXPECT_EQ(pixel_bytes, static_cast<uint64_t>(rows) * stride);
        });
        ASSERT_TRUE(s.read) << s.error;
        ExpectSamePicture(s.image, image, c.name);
        EXPECT_TRUE(CoverOnce(released.ranges, file.size()));
        // Bottom-up files are read from their end back.
        ASSERT_GE(released.ranges.size(), 2u);
        const uint64_t first_rows = released.ranges[1].first;
        const uint64_t last_rows = released.ranges.back().first;
        if (released.ranges.size() > 2) {
            EXPECT_EQ(c.top_down, first_rows < last_rows);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, BmpFixture,
    ::testing::Values(BmpCase{"rgb24_padded_bottom_up", 5, 70, false, false},
                      BmpCase{"rgb24_padded_top_down", 5, 70, false, true},
                      BmpCase{"rgb24_unpadded_bottom_up", 12, 9, false, false},
                      BmpCase{"rgba32_bottom_up", 33, 70, true, false},
                      BmpCase{"rgba32_top_down", 33, 70, true, true},
                      BmpCase{"one_pixel", 1, 1, true, false}),
    [](const ::testing::TestParamInfo<BmpCase>& p) { return std::string(p.param.name); });

// --- TIFF --------------------------------------------------------------------------

constexpr uint16_t kRgb = PHOTOMETRIC_RGB;
constexpr uint16_t kGray = PHOTOMETRIC_MINISBLACK;
constexpr uint16_t kUnassociated = EXTRASAMPLE_UNASSALPHA;
constexpr uint16_t kAssociated = EXTRASAMPLE_ASSOCALPHA;
constexpr uint32_t kTw = 37;  // not a multiple of the tiles' 16
constexpr uint32_t kTh = 45;

// A TIFF of `c`'s layout written by libtiff, its samples a pattern in which
// every row and column differs.
std::vector<uint8_t> MakeTiff(const TiffLayout& c, const std::string& path) {
    auto sample = [&c](uint32_t x, uint32_t y, uint32_t channel) {
        const uint32_t v8 = (x * 29 + y * 83 + channel * 70 + (x ^ y)) % 256;
        return c.bits == 8 ? v8 : v8 * 257 + (x * 131 + y * 7) % 257;
    };
    return WriteTiffFixture(c, kTw, kTh, sample, path);
}

// Bytes of every strip or tile of the file at `path`, by offset.
std::vector<std::pair<uint64_t, uint64_t>> Pieces(const std::string& path) {
    std::vector<std::pair<uint64_t, uint64_t>> pieces;
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    if (tif == nullptr) return pieces;
    const uint32_t n = TIFFIsTiled(tif) ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    for (uint32_t i = 0; i < n; ++i) {
        pieces.emplace_back(TIFFGetStrileOffset(tif, i), TIFFGetStrileByteCount(tif, i));
    }
    TIFFClose(tif);
    std::sort(pieces.begin(), pieces.end());
    return pieces;
}

// libtiff's own whole-picture reader, upright, as B G R: for layouts
// without alpha (which it would multiply in) and but 16-bit gray (of which
// it keeps the high byte where the tool rounds).
std::vector<uint8_t> LibtiffPicture(const std::string& path) {
    std::vector<uint8_t> bgr;
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    if (tif == nullptr) return bgr;
    uint32_t w = 0;
    uint32_t h = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    std::vector<uint32_t> raster(static_cast<size_t>(w) * h);
    if (TIFFReadRGBAImageOriented(tif, w, h, raster.data(), ORIENTATION_TOPLEFT, 1) == 1) {
        for (const uint32_t p : raster) {
            bgr.push_back(static_cast<uint8_t>(TIFFGetB(p)));
            bgr.push_back(static_cast<uint8_t>(TIFFGetG(p)));
            bgr.push_back(static_cast<uint8_t>(TIFFGetR(p)));
        }
    }
    TIFFClose(tif);
    return bgr;
}

class TiffFixture : public TempDirTest, public ::testing::WithParamInterface<TiffLayout> {};

// Every block size against the whole reader, the whole reader against
// libtiff's where they agree, and each strip or tile let go of exactly once.
TEST_P(TiffFixture, BlocksGiveTheWholePictureAndLetEachPieceGoOnce) {
    const TiffLayout& c = GetParam();
    const std::string path = Path("in.tif");
    const std::vector<uint8_t> file = MakeTiff(c, path);
    ASSERT_FALSE(file.empty()) << "libtiff could not write the layout";
    ExpectBlocksReadAsWhole(Format("tiff"), file, c.name);
    if (c.extra == 0 && !(c.photometric == kGray && c.bits == 16)) {
        Image whole;
        std::string error;
        ASSERT_TRUE(Decode(file, &whole, &error)) << error;
        EXPECT_TRUE(whole.bgr == LibtiffPicture(path));
    }
    Released released;
    released.release.done_with = RecordRelease;
    DecodeLimits limits;
    limits.release = &released.release;
    const BlockRead s = ReadInBlocks(Format("tiff"), file, 3, limits);
    ASSERT_TRUE(s.read) << s.error;
    std::sort(released.ranges.begin(), released.ranges.end());
    EXPECT_EQ(released.ranges, Pieces(path));
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, TiffFixture,
    ::testing::Values(
        TiffLayout{"strips_rgb8", 8, kRgb, 3, 0, COMPRESSION_NONE, 0, 5, false, ORIENTATION_TOPLEFT},
        TiffLayout{"one_strip_deflate", 8, kRgb, 3, 0, COMPRESSION_ADOBE_DEFLATE, 0, kTh, false,
                   ORIENTATION_TOPLEFT},
        TiffLayout{"strips_rgba_unassociated", 8, kRgb, 4, kUnassociated, COMPRESSION_LZW, 0, 7,
                   false, ORIENTATION_TOPLEFT},
        TiffLayout{"strips_rgba_associated", 8, kRgb, 4, kAssociated, COMPRESSION_NONE, 0, 3, false,
                   ORIENTATION_TOPLEFT},
        TiffLayout{"gray8", 8, kGray, 1, 0, COMPRESSION_PACKBITS, 0, 4, false, ORIENTATION_TOPLEFT},
        TiffLayout{"gray16", 16, kGray, 1, 0, COMPRESSION_NONE, 0, 6, false, ORIENTATION_TOPLEFT},
        TiffLayout{"gray_alpha16", 16, kGray, 2, kUnassociated, COMPRESSION_ADOBE_DEFLATE, 0, 9,
                   false, ORIENTATION_TOPLEFT},
        TiffLayout{"palette8", 8, PHOTOMETRIC_PALETTE, 1, 0, COMPRESSION_LZW, 0, 5, false,
                   ORIENTATION_TOPLEFT},
        TiffLayout{"rgb16", 16, kRgb, 3, 0, COMPRESSION_ADOBE_DEFLATE, 0, 8, false,
                   ORIENTATION_TOPLEFT},
        TiffLayout{"planes_apart", 8, kRgb, 4, kUnassociated, COMPRESSION_PACKBITS, 0, 5, true,
                   ORIENTATION_TOPLEFT},
        TiffLayout{"tiles_rgb8", 8, kRgb, 3, 0, COMPRESSION_LZW, 16, 0, false, ORIENTATION_TOPLEFT},
        TiffLayout{"tiles_rgba16_planes_apart", 16, kRgb, 4, kUnassociated,
                   COMPRESSION_ADOBE_DEFLATE, 16, 0, true, ORIENTATION_TOPLEFT},
        TiffLayout{"tiles_gray8", 8, kGray, 1, 0, COMPRESSION_NONE, 32, 0, false,
                   ORIENTATION_TOPLEFT},
        TiffLayout{"strips_bottom_left", 8, kRgb, 4, kUnassociated, COMPRESSION_ADOBE_DEFLATE, 0, 5,
                   false, ORIENTATION_BOTLEFT},
        TiffLayout{"tiles_bottom_right", 8, kRgb, 3, 0, COMPRESSION_LZW, 16, 0, false,
                   ORIENTATION_BOTRIGHT},
        TiffLayout{"strips_top_right", 8, kGray, 1, 0, COMPRESSION_NONE, 0, 4, false,
                   ORIENTATION_TOPRIGHT},
        TiffLayout{"jpeg_ycbcr", 8, PHOTOMETRIC_YCBCR, 3, 0, COMPRESSION_JPEG, 0, 16, false,
                   ORIENTATION_TOPLEFT}),
    [](const ::testing::TestParamInfo<TiffLayout>& p) { return std::string(p.param.name); });

// Rows and columns exchanged (orientations 5 to 8), which libtiff's own
// reader leaves as they are: the rows come as stored, in file order, with
// the orientation in the header, and the whole read turns them upright.
TEST_F(TempDirTest, TiffTransposedOrientationsAreTurnedUpright) {
    const TiffLayout stored{"stored", 8, kRgb, 3, 0, COMPRESSION_LZW, 0, 10, false,
                            ORIENTATION_TOPLEFT};
    Image as_stored;
    std::string error;
    ASSERT_TRUE(Decode(MakeTiff(stored, Path("stored.tif")), &as_stored, &error)) << error;
    for (const int32_t o : {ORIENTATION_LEFTTOP, ORIENTATION_RIGHTTOP, ORIENTATION_RIGHTBOT,
                            ORIENTATION_LEFTBOT}) {
        SCOPED_TRACE(testing::Message() << "orientation " << o);
        TiffLayout turned = stored;
        turned.orientation = static_cast<uint16_t>(o);
        const std::vector<uint8_t> file = MakeTiff(turned, Path("turned.tif"));
        for (const int32_t block : {1, 7}) {
            const BlockRead rows = ReadInBlocks(Format("tiff"), file, block);
            ASSERT_TRUE(rows.read) << rows.error;
            EXPECT_EQ(rows.header.orientation, o);
            EXPECT_TRUE(rows.image.bgr == as_stored.bgr);
        }
        Image upright = as_stored;
        OrientImage(&upright, o);
        Image whole;
        ASSERT_TRUE(Decode(file, &whole, &error)) << error;
        EXPECT_EQ(whole.width, static_cast<int32_t>(kTh));
        EXPECT_EQ(whole.height, static_cast<int32_t>(kTw));
        EXPECT_TRUE(whole.bgr == upright.bgr);
    }
}

// Stored bottom-up, the picture's top is the file's last strip: the strips
// are let go of from the end of the file back, each as it is read.
TEST_F(TempDirTest, TiffBottomUpStripsAreReadFromTheLast) {
    const TiffLayout c{"bottom_up", 8, kRgb, 3, 0, COMPRESSION_NONE, 0, 5, false,
                       ORIENTATION_BOTLEFT};
    const std::vector<uint8_t> file = MakeTiff(c, Path("in.tif"));
    ASSERT_FALSE(file.empty());
    Released released;
    released.release.done_with = RecordRelease;
    DecodeLimits limits;
    limits.release = &released.release;
    size_t released_after_first = 0;
    const BlockRead s = ReadInBlocks(Format("tiff"), file, 1, limits, [&](int32_t rows) {
        if (rows == 1) released_after_first = released.ranges.size();
    });
    ASSERT_TRUE(s.read) << s.error;
    EXPECT_EQ(released_after_first, 1u);
    ASSERT_EQ(released.ranges.size(), 9u);  // 45 rows, 5 a strip
    EXPECT_TRUE(std::is_sorted(released.ranges.rbegin(), released.ranges.rend()));
}

// A strip damaged in the middle of the file: the rows before it come, and
// the rows stop there with the whole reader's reason.
TEST_F(TempDirTest, TiffDamagedStripStopsTheRowsThere) {
    const TiffLayout c{"deflate", 8, kRgb, 3, 0, COMPRESSION_ADOBE_DEFLATE, 0, 5, false,
                       ORIENTATION_TOPLEFT};
    const std::string path = Path("in.tif");
    std::vector<uint8_t> file = MakeTiff(c, path);
    ASSERT_FALSE(file.empty());
    const auto pieces = Pieces(path);
    ASSERT_EQ(pieces.size(), 9u);
    const auto [offset, size] = pieces[4];  // rows 20 to 24
    std::fill(file.begin() + static_cast<std::ptrdiff_t>(offset),
              file.begin() + static_cast<std::ptrdiff_t>(offset + size), 0xFF);
    Image whole;
    std::string why;
    ASSERT_FALSE(ReadImageAs(Format("tiff"), file.data(), file.size(), DecodeLimits{}, &whole, &why));
    EXPECT_EQ(why.rfind("corrupt TIFF file (", 0), 0u) << why;
    EXPECT_EQ(why.find('\n'), std::string::npos) << why;
    for (const int32_t block : {1, 7}) {
        const BlockRead s = ReadInBlocks(Format("tiff"), file, block);
        ASSERT_EQ(s.opened, RowStream::kRows) << s.error;
        EXPECT_FALSE(s.read);
        EXPECT_EQ(s.rows_read, block == 1 ? 20 : 14);
        EXPECT_EQ(s.error, why);
    }
}

// --max-pixels bounds what is held whole: a picture in many strips streams
// past it, one in a single strip (held whole in the decoder) does not.
TEST_F(TempDirTest, TiffMaxPixelsBoundsTheStripNotThePicture) {
    DecodeLimits limits;
    limits.max_pixels = kTw * 10;
    const TiffLayout strips{"strips", 8, kRgb, 3, 0, COMPRESSION_LZW, 0, 5, false,
                            ORIENTATION_TOPLEFT};
    const BlockRead streamed =
        ReadInBlocks(Format("tiff"), MakeTiff(strips, Path("a.tif")), 7, limits);
    EXPECT_TRUE(streamed.read) << streamed.error;
    TiffLayout one = strips;
    one.rows_per_strip = kTh;
    const BlockRead held = ReadInBlocks(Format("tiff"), MakeTiff(one, Path("b.tif")), 7, limits);
    EXPECT_EQ(held.opened, RowStream::kFailed);
    EXPECT_EQ(LimitInMessage(held.error), DecodeLimit::kPixels) << held.error;
}

// --- Encoders ----------------------------------------------------------------------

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

struct WriteCase {
    const char* name;
    int32_t width;
    int32_t height;
    bool alpha;
};

Image WriteCaseImage(const WriteCase& c) {
    Image image = PatternImage(c.width, c.height, c.alpha);
    image.metadata.resolution_unit = ImageMetadata::Unit::kInch;
    image.metadata.x_resolution = 300;
    image.metadata.y_resolution = 150;
    image.metadata.xmp = {'<', 'x', '/', '>'};
    return image;
}

const WriteCase kWriteCases[] = {
    {"rgb_padded", 5, 70, false},
    {"rgba", 33, 300, true},
    {"wide_rgb", 3000, 40, false},  // a BMP run and a TIFF strip of a few rows
    {"one_pixel", 1, 1, false},
};

// For a sink that appends only, the encoder leaves the file to the whole
// writer; for one that writes at offsets, any blocks give the whole
// writer's bytes.
TEST(RowEncoders, BlocksGiveTheWholeWritersBytes) {
    for (const char* name : {"bmp", "tiff"}) {
        const ImageFormat& format = Format(name);
        for (const WriteCase& c : kWriteCases) {
            SCOPED_TRACE(std::string(name) + " " + c.name);
            const Image image = WriteCaseImage(c);
            AppendSink whole{{Append}, {}};
            std::string error;
            ASSERT_TRUE(format.write(image, EncodeOptions{}, &whole.sink, &error)) << error;
            AppendSink plain{{Append}, {}};
            ImageHeader header;
            header.width = image.width;
            header.height = image.height;
            RowEncoder encoder;
            EXPECT_EQ(format.open_encoder(header, EncodeOptions{}, &plain.sink, &encoder, &error),
                      RowStream::kWhole);
            EXPECT_TRUE(plain.bytes.empty());
            for (const int32_t block : kBlocks) {
                std::vector<uint8_t> out;
                VectorSink sink = MakeVectorSink(&out);
                ASSERT_TRUE(WriteInBlocks(format, image, EncodeOptions{}, block, &sink.sink, &error))
                    << error;
                EXPECT_TRUE(out == whole.bytes) << "blocks of " << block;
            }
        }
    }
}

// A sink that stops taking bytes at the header, in the rows or at the end:
// the encoder stops with no reason of its own (the sink has one).
TEST(RowEncoders, SinkThatStopsTakingBytesStopsTheEncoder) {
    const Image image = WriteCaseImage(kWriteCases[1]);
    for (const char* name : {"bmp", "tiff"}) {
        const ImageFormat& format = Format(name);
        std::vector<uint8_t> whole;
        std::string error;
        ASSERT_TRUE(WriteImage(image, format, EncodeOptions{}, &whole, &error)) << error;
        for (const size_t room : {size_t{0}, size_t{10}, whole.size() / 2, whole.size() - 1}) {
            SCOPED_TRACE(std::string(name) + " room " + std::to_string(room));
            std::vector<uint8_t> out;
            SmallSink small{{SmallWrite, SmallWriteAt}, MakeVectorSink(&out), room, 0};
            error = "unset";
            EXPECT_FALSE(WriteInBlocks(format, image, EncodeOptions{}, 7, &small.sink, &error));
            EXPECT_EQ(error, "");
        }
    }
}

// --- Memory ------------------------------------------------------------------------

// Bytes of the heap in use, small blocks and mapped ones; 0 where the
// allocator does not tell (under the sanitizers).
uint64_t HeapInUse() {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

struct HeapPeak {
    ReadProgress progress;  // first
    uint64_t peak = 0;
};

void SampleHeap(ReadProgress* self, int64_t, int64_t) {
    auto* p = reinterpret_cast<HeapPeak*>(self);
    p->peak = std::max(p->peak, HeapInUse());
}

// A picture of 18 MB read 16 rows at a time into a buffer of 16 rows: the
// heap never holds more than a few rows of it besides, sampled as each row
// is decoded.
TEST(RowDecoders, LargePictureGoesThroughInAFewRowsOfMemory) {
    if (HeapInUse() == 0) GTEST_SKIP() << "the allocator does not count its heap";
    constexpr int32_t kWidth = 3000;
    constexpr int32_t kHeight = 2000;
    std::vector<uint8_t> bmp;
    std::vector<uint8_t> tiff;
    {
        const Image image = PatternImage(kWidth, kHeight, false);
        std::string error;
        ASSERT_TRUE(WriteImage(image, Format("bmp"), EncodeOptions{}, &bmp, &error)) << error;
        ASSERT_TRUE(WriteImage(image, Format("tiff"), EncodeOptions{}, &tiff, &error)) << error;
    }
    for (const auto& [name, file] : {std::make_pair("bmp", &bmp), std::make_pair("tiff", &tiff)}) {
        SCOPED_TRACE(name);
        const ImageFormat& format = Format(name);
        std::vector<uint8_t> rows(16 * 3 * static_cast<size_t>(kWidth));
        HeapPeak heap;
        heap.progress.rows_done = SampleHeap;
        DecodeLimits limits;
        limits.progress = &heap.progress;
        const uint64_t before = HeapInUse();
        ImageHeader header;
        RowDecoder decoder;
        std::string error;
        ASSERT_EQ(format.open_decoder(file->data(), file->size(), limits, &header, &decoder, &error),
                  RowStream::kRows)
            << error;
        EXPECT_LT(header.held_bytes, uint64_t{4} << 20);
        for (int32_t y = 0; y < kHeight; y += 16) {
            ASSERT_TRUE(decoder.read_rows(&decoder, 16, rows.data(), nullptr, &error)) << error;
        }
        CloseDecoder(&decoder);
        ASSERT_GT(heap.peak, 0u);
        EXPECT_LT(heap.peak - std::min(heap.peak, before), uint64_t{4} << 20);
    }
}

// A bottom-up 24-bit BMP of `width` x `height` black pixels that takes no
// disk: its rows are a hole in the file.
void WriteSparseBmp(const std::string& path, uint32_t width, uint32_t height) {
    const uint32_t stride = (width * 3 + 3) / 4 * 4;
    std::vector<uint8_t> header(54, 0);
    header[0] = 'B';
    header[1] = 'M';
    PutLe32(&header, 2, 54 + stride * height);
    PutLe32(&header, 10, 54);
    PutLe32(&header, 14, 40);
    PutLe32(&header, 18, width);
    PutLe32(&header, 22, height);
    header[26] = 1;
    header[28] = 24;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, header.data(), header.size()), static_cast<ssize_t>(header.size()));
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(54 + uint64_t{stride} * height)), 0);
    close(fd);
}

// 30 MB of pixels from a BMP into a TIFF and back into a BMP: the tool
// holds a few MiB each time, which a run holding the picture could not.
TEST_F(TempDirTest, ToolStreamsBmpAndTiffInAFewMiB) {
    WriteSparseBmp(Path("in.bmp"), 4000, 2500);
    for (const auto& [from, to] : {std::make_pair("in.bmp", "out.tif"),
                                   std::make_pair("out.tif", "out.bmp")}) {
        SCOPED_TRACE(std::string(from) + " to " + to);
        ToolSetup measured;
        measured.peak_rss_file = Path("peak");
        // The least noise: Deflate takes long over the most.
        const ToolResult r = RunTool({"--strength", "1", Path(from), Path(to)}, measured);
        ASSERT_EQ(r.status, 0) << Describe(r);
        EXPECT_GT(r.peak_rss_kib, 0);
        if (!kAddressSanitizer) {
            EXPECT_LT(r.peak_rss_kib, 20 * 1024) << "the picture was held whole";
        }
    }
    Image back;
    std::string error;
    ASSERT_TRUE(Decode(FileBytes(Path("out.bmp")), &back, &error)) << error;
    EXPECT_EQ(back.width, 4000);
    EXPECT_EQ(back.height, 2500);
}

}  // namespace
