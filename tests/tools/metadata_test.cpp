// SPDX-License-Identifier: MIT
// Metadata from input to output: what each format keeps, damaged blocks
// dropped with a warning, --strip, and the files read back by independent
// readers (exiftool, tiffinfo, webpinfo); the new formats' pixels against
// the plain run of the same picture.
#include <gtest/gtest.h>
#include <lcms2.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "image.h"
#include "run_tool.h"
#include "tool_test_util.h"

namespace {

void Put32(std::vector<uint8_t>* b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) (*b)[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// A small RGB display profile of one tag, its description `name`; `padding`
// bytes more make it as long as a test needs.
std::vector<uint8_t> IccProfile(const std::string& name, size_t padding = 0) {
    const size_t desc = 90 + name.size() + 1;
    std::vector<uint8_t> p(128 + 4 + 12 + desc + padding, 0);
    Put32(&p, 0, static_cast<uint32_t>(p.size()));
    Put32(&p, 8, 0x02100000);  // version 2.1
    std::memcpy(&p[12], "mntrRGB XYZ ", 12);
    std::memcpy(&p[36], "acsp", 4);
    Put32(&p, 68, 0x0000F6D6);  // the D50 illuminant
    Put32(&p, 72, 0x00010000);
    Put32(&p, 76, 0x0000D32D);
    Put32(&p, 128, 1);
    std::memcpy(&p[132], "desc", 4);
    Put32(&p, 136, 144);
    Put32(&p, 140, static_cast<uint32_t>(desc + padding));
    std::memcpy(&p[144], "desc", 4);
    Put32(&p, 152, static_cast<uint32_t>(name.size() + 1));
    std::memcpy(&p[156], name.data(), name.size());
    return p;
}

// An Exif block (little-endian TIFF structure) of IFD0's Orientation and
// Artist.
std::vector<uint8_t> ExifBlock(uint16_t orientation, const std::string& artist) {
    std::vector<uint8_t> e = {'I', 'I', 42, 0, 8, 0, 0, 0, 2, 0};
    auto entry = [&e](uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
        for (uint32_t v : {uint32_t{tag}, uint32_t{type}}) {
            e.push_back(static_cast<uint8_t>(v));
            e.push_back(static_cast<uint8_t>(v >> 8));
        }
        for (uint32_t v : {count, value}) {
            for (int i = 0; i < 4; ++i) e.push_back(static_cast<uint8_t>(v >> (8 * i)));
        }
    };
    entry(0x0112, 3, 1, orientation);
    entry(0x013B, 2, static_cast<uint32_t>(artist.size() + 1), 8 + 2 + 2 * 12 + 4);
    for (int i = 0; i < 4; ++i) e.push_back(0);  // no next IFD
    e.insert(e.end(), artist.begin(), artist.end());
    e.push_back(0);
    return e;
}

std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

std::vector<uint8_t> XmpPacket(const std::string& title) {
    return Bytes(
        "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><x:xmpmeta xmlns:x='adobe:ns:meta/'>"
        "<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description "
        "rdf:about='' xmlns:dc='http://purl.org/dc/elements/1.1/'><dc:title><rdf:Alt><rdf:li "
        "xml:lang='x-default'>" + title + "</rdf:li></rdf:Alt></dc:title></rdf:Description>"
        "</rdf:RDF></x:xmpmeta><?xpacket end='w'?>");
}

// Photoshop's image resources holding one IPTC record: Caption-Abstract
// (dataset 2:120) `caption`, as resource 0x0404.
std::vector<uint8_t> PhotoshopResources(const std::string& caption) {
    std::vector<uint8_t> iptc = {0x1C, 2, 120, static_cast<uint8_t>(caption.size() >> 8),
                                 static_cast<uint8_t>(caption.size())};
    iptc.insert(iptc.end(), caption.begin(), caption.end());
    std::vector<uint8_t> r = Bytes("8BIM");
    for (int b : {0x04, 0x04, 0, 0}) r.push_back(static_cast<uint8_t>(b));  // the resource's id, no name
    for (int i = 0; i < 4; ++i) r.push_back(static_cast<uint8_t>(iptc.size() >> (24 - 8 * i)));
    for (uint8_t b : iptc) r.push_back(b);
    if (r.size() % 2 != 0) r.push_back(0);
    return r;
}

// A picture carrying every kind of metadata the tool keeps.
Image WithMetadata(int32_t width, int32_t height, bool alpha, uint16_t orientation = 1) {
    Image image = PatternImage(width, height, alpha);
    ImageMetadata& m = image.metadata;
    m.icc = IccProfile("qz test profile");
    m.exif = ExifBlock(orientation, "A. Photographer");
    m.xmp = XmpPacket("Grain test");
    m.resolution_unit = ImageMetadata::Unit::kInch;
    m.x_resolution = 300;
    m.y_resolution = 150;
    m.png_text.push_back(Bytes(std::string("tEXtComment\0made for a test", 27)));
    m.png_gama = {0, 0, 0xB1, 0x8F};
    m.jpeg_comments.push_back(Bytes("a JPEG comment"));
    m.photoshop = PhotoshopResources("a caption");
    return image;
}

bool Write(const Image& image, const char* format, std::vector<uint8_t>* bytes) {
    std::string error;
    const bool ok = WriteImage(image, Format(format), EncodeOptions{}, bytes, &error);
    EXPECT_TRUE(ok) << format << ": " << error;
    return ok;
}

// --- What each format keeps --------------------------------------------------------

// A whole sRGB display profile as Little CMS makes it: formats whose codec
// reads the profile to code the colours (JPEG XL) take no other.
std::vector<uint8_t> SrgbProfile() {
    cmsHPROFILE profile = cmsCreate_sRGBProfile();
    cmsUInt32Number size = 0;
    cmsSaveProfileToMem(profile, nullptr, &size);
    std::vector<uint8_t> bytes(size);
    cmsSaveProfileToMem(profile, bytes.data(), &size);
    cmsCloseProfile(profile);
    return bytes;
}

// Every row keeps, written and read back, exactly the kinds its storage
// column names (what --help says of it) and drops the rest; PNG and JPEG
// carry each other's comments as their own, after their own.
TEST(Metadata, EachFormatKeepsWhatItsRowSays) {
    Image original = WithMetadata(13, 5, false);
    original.metadata.icc = SrgbProfile();
    const ImageMetadata& in = original.metadata;
    for (const ImageFormat& format : ImageFormats()) {
        if (!CanWrite(format)) continue;
        SCOPED_TRACE(format.name);
        const uint32_t kept = format.storage.metadata;
        std::vector<uint8_t> bytes;
        ASSERT_TRUE(Write(original, format.name, &bytes));
        Image back;
        std::string error;
        ASSERT_TRUE(Decode(bytes, &back, &error)) << error;
        const ImageMetadata& m = back.metadata;
        const std::vector<uint8_t> none;
        const std::vector<std::vector<uint8_t>> no_blocks;
        EXPECT_EQ(m.icc, kept & kKeepsIcc ? in.icc : none);
        EXPECT_EQ(m.exif, kept & kKeepsExif ? in.exif : none);
        EXPECT_EQ(m.xmp, kept & kKeepsXmp ? in.xmp : none);
        std::vector<std::vector<uint8_t>> png_text;
        if (kept & kKeepsPngChunks) {
            png_text = in.png_text;
            png_text.push_back(Bytes(std::string("tEXtComment\0a JPEG comment", 26)));
        }
        EXPECT_EQ(m.png_text, png_text);
        EXPECT_EQ(m.png_gama, kept & kKeepsPngChunks ? in.png_gama : none);
        std::vector<std::vector<uint8_t>> comments;
        if (kept & kKeepsJpegComments) comments = {Bytes("a JPEG comment"), Bytes("made for a test")};
        EXPECT_EQ(m.jpeg_comments, comments);
        EXPECT_EQ(m.photoshop, kept & kKeepsIptc ? in.photoshop : none);
        const double dpi_x = PixelsPerMetre(m.resolution_unit, m.x_resolution) * 0.0254;
        const double dpi_y = PixelsPerMetre(m.resolution_unit, m.y_resolution) * 0.0254;
        EXPECT_NEAR(dpi_x, kept & kKeepsResolution ? 300 : 0, 0.05);
        EXPECT_NEAR(dpi_y, kept & kKeepsResolution ? 150 : 0, 0.05);
        EXPECT_TRUE(m.warnings.empty()) << m.warnings[0];
    }
}

// --help names, for each kind of metadata, the formats whose rows keep it.
TEST(Metadata, HelpNamesTheFormatsThatKeepEachKind) {
    const std::string text = KeptMetadataText();
    std::string icc;
    for (const ImageFormat& format : ImageFormats()) {
        if (format.storage.metadata & kKeepsIcc) {
            icc += std::string(icc.empty() ? "" : ", ") + format.label;
        }
        if (format.storage.metadata & kKeepsJpegComments) {
            EXPECT_NE(text.find(std::string(format.label) + " comments"), std::string::npos);
        }
    }
    EXPECT_NE(text.find("the ICC profile (" + icc + ")"), std::string::npos) << text;
}

// A JPEG may claim a resolution far more lopsided than the BMP reader trusts
// (39 by 2005709 pixels per metre, as a fuzzed file did): the BMP written
// from it must still read back, with the default density in its place.
TEST(Metadata, BmpWritesOnlyADensityItsReaderTrusts) {
    Image original = PatternImage(7, 3, false);
    original.metadata.resolution_unit = ImageMetadata::Unit::kMetre;
    original.metadata.x_resolution = 39;
    original.metadata.y_resolution = 2005709;
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(Write(original, "bmp", &bytes));
    Image back;
    std::string error;
    ASSERT_TRUE(Decode(bytes, &back, &error)) << error;
    EXPECT_EQ(back.bgr, original.bgr);
    EXPECT_NEAR(PixelsPerMetre(back.metadata.resolution_unit, back.metadata.x_resolution), 2835, 0.5);
    EXPECT_NEAR(PixelsPerMetre(back.metadata.resolution_unit, back.metadata.y_resolution), 2835, 0.5);
}

// A profile longer than one JPEG segment goes out in numbered pieces and
// comes back whole.
TEST(Metadata, JpegProfileOfManySegmentsComesBackInOrder) {
    Image image = PatternImage(8, 8, false);
    image.metadata.icc = IccProfile("long", 200000);
    for (size_t i = 200; i < image.metadata.icc.size(); ++i) {
        image.metadata.icc[i] = static_cast<uint8_t>(i * 7);
    }
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(Write(image, "jpeg", &bytes));
    Image back;
    ASSERT_TRUE(Decode(bytes, &back));
    EXPECT_EQ(back.metadata.icc, image.metadata.icc);
}

// The index of the n-th (0-based) APP2 ICC_PROFILE segment's sequence
// number in a JPEG file.
size_t IccSequenceByte(const std::vector<uint8_t>& jpeg, int n) {
    for (size_t i = 0; i + 16 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xE2 && std::memcmp(&jpeg[i + 4], "ICC_PROFILE", 12) == 0 &&
            n-- == 0) {
            return i + 16;
        }
    }
    return 0;
}

// --- Damaged blocks -------------------------------------------------------------

struct Damage {
    const char* name;
    const char* format;
    void (*before)(Image*);                  // what goes into the file
    void (*after)(std::vector<uint8_t>*);    // what is then spoiled
    const char* warning;
};

TEST(Metadata, DamagedBlocksAreDroppedWithAWarningAndThePictureKept) {
    const Damage cases[] = {
        {"JPEG profile pieces numbered twice 1", "jpeg",
         [](Image* i) { i->metadata.icc = IccProfile("two", 70000); },
         [](std::vector<uint8_t>* f) { (*f)[IccSequenceByte(*f, 1)] = 1; },
         "ICC profile dropped (its 2 pieces are not numbered 1 to 2)"},
        {"JPEG profile cut short", "jpeg",
         [](Image* i) { i->metadata.icc = IccProfile("short"); i->metadata.icc.resize(150); },
         nullptr, "damaged ICC profile dropped"},
        {"JPEG Exif that is no TIFF structure", "jpeg",
         [](Image* i) { i->metadata.exif = Bytes("not a TIFF header"); }, nullptr,
         "damaged Exif block dropped"},
        {"PNG eXIf that is no TIFF structure", "png",
         [](Image* i) { i->metadata.exif = Bytes("MM\0*\xFF\xFF\xFF\xFF"); }, nullptr,
         "damaged Exif block dropped"},
        {"PNG text chunk with a wrong checksum", "png",
         [](Image* i) { i->metadata.png_text.push_back(Bytes(std::string("tEXtTitle\0grain", 15))); },
         [](std::vector<uint8_t>* f) {
             for (size_t i = 0; i + 8 < f->size(); ++i) {
                 if (std::memcmp(&(*f)[i], "grain", 5) == 0) (*f)[i] = 'G';
             }
         },
         "PNG chunk dropped (tEXt: CRC error)"},
        {"WebP profile whose header says another length", "webp",
         [](Image* i) { i->metadata.icc = IccProfile("webp"); Put32(&i->metadata.icc, 0, 9999); },
         nullptr, "damaged ICC profile dropped"},
        {"TIFF profile without its signature", "tiff",
         [](Image* i) { i->metadata.icc = IccProfile("tiff"); i->metadata.icc[36] = 'x'; }, nullptr,
         "damaged ICC profile dropped"},
    };
    for (const Damage& c : cases) {
        SCOPED_TRACE(c.name);
        Image image = PatternImage(9, 7, false);
        c.before(&image);
        std::vector<uint8_t> bytes;
        ASSERT_TRUE(Write(image, c.format, &bytes));
        if (c.after != nullptr) c.after(&bytes);
        Image back;
        std::string error;
        ASSERT_TRUE(Decode(bytes, &back, &error)) << error;
        ASSERT_EQ(back.metadata.warnings.size(), 1u);
        EXPECT_EQ(back.metadata.warnings[0], c.warning);
        EXPECT_TRUE(back.metadata.icc.empty());
        EXPECT_TRUE(back.metadata.exif.empty());
        if (Format(c.format).storage.lossless) {
            EXPECT_EQ(back.bgr, image.bgr);
        }
    }
}

// --- Orientation ------------------------------------------------------------------

// A PNG's eXIf orientation turns the picture as a JPEG's does, alpha with
// it, and the kept Exif then says 1.
// `png` with a chunk of `type` and `data` put in after IHDR.
std::vector<uint8_t> WithChunk(std::vector<uint8_t> png, const char* type,
                               const std::vector<uint8_t>& data) {
    std::vector<uint8_t> c(8 + data.size() + 4);
    Put32(&c, 0, static_cast<uint32_t>(data.size()));
    std::memcpy(&c[4], type, 4);
    std::copy(data.begin(), data.end(), c.begin() + 8);
    Put32(&c, c.size() - 4,
          static_cast<uint32_t>(crc32(0, &c[4], static_cast<uInt>(c.size() - 8))));
    png.insert(png.begin() + 33, c.begin(), c.end());
    return png;
}

std::vector<uint8_t> Deflated(const std::vector<uint8_t>& text) {
    uLongf size = compressBound(static_cast<uLong>(text.size()));
    std::vector<uint8_t> out(size);
    EXPECT_EQ(compress2(out.data(), &size, text.data(), static_cast<uLong>(text.size()), 9), Z_OK);
    out.resize(size);
    return out;
}

// A compressed block may inflate to at most 16 MiB, however little room it
// takes in the file: over that it is dropped with a warning saying so (not
// "damaged"), and a reader told no metadata will be kept inflates nothing.
TEST(Metadata, InflatedPngBlocksAreBoundAndNamedForWhatDropsThem) {
    std::vector<uint8_t> plain;
    ASSERT_TRUE(Write(PatternImage(5, 4, false), "png", &plain));
    const std::vector<uint8_t> huge(size_t{17} << 20, ' ');
    // keyword, NUL, compressed, method 0, no language, no translated keyword
    const std::string keyword("XML:com.adobe.xmp\0\1\0\0\0", 22);
    std::vector<uint8_t> xmp(keyword.begin(), keyword.end());
    const std::vector<uint8_t> deflated = Deflated(huge);
    xmp.insert(xmp.end(), deflated.begin(), deflated.end());
    std::vector<uint8_t> icc = {'b', 'i', 'g', 0, 0};
    std::vector<uint8_t> big_profile = IccProfile("big", (size_t{17} << 20));
    const std::vector<uint8_t> deflated_profile = Deflated(big_profile);
    icc.insert(icc.end(), deflated_profile.begin(), deflated_profile.end());
    std::vector<uint8_t> small_icc = {'s', 0, 0};
    const std::vector<uint8_t> small_profile = Deflated(IccProfile("small"));
    small_icc.insert(small_icc.end(), small_profile.begin(), small_profile.end());
    const std::vector<uint8_t> exif = ExifBlock(1, "first");
    struct Case {
        const char* name;
        std::vector<uint8_t> png;
        const char* warning;
    };
    const Case cases[] = {
        {"XMP of 17 MiB", WithChunk(plain, "iTXt", xmp),
         "XMP packet dropped (larger than 16 MiB once inflated)"},
        {"ICC profile of 17 MiB", WithChunk(plain, "iCCP", icc),
         "ICC profile dropped (larger than 16 MiB once inflated)"},
        {"two eXIf chunks", WithChunk(WithChunk(plain, "eXIf", ExifBlock(1, "second")), "eXIf", exif),
         "second Exif block (eXIf chunk) dropped"},
        {"two profiles", WithChunk(WithChunk(plain, "iCCP", small_icc), "iCCP", small_icc),
         "second ICC profile (iCCP chunk) dropped"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_LT(c.png.size(), size_t{1} << 20);
        Image back;
        std::string error;
        ASSERT_TRUE(Decode(c.png, &back, &error)) << error;
        ASSERT_EQ(back.metadata.warnings.size(), 1u);
        EXPECT_EQ(back.metadata.warnings[0], c.warning);
        EXPECT_TRUE(back.metadata.xmp.empty());
        EXPECT_LT(back.metadata.icc.size(), size_t{1} << 20);
        if (std::string(c.name) == "two eXIf chunks") {
            EXPECT_EQ(back.metadata.exif, exif);
        }

        DecodeLimits stripping;
        stripping.metadata = false;
        Image stripped;
        ASSERT_TRUE(ReadImage(c.png.data(), c.png.size(), stripping, &stripped, &error)) << error;
        EXPECT_TRUE(stripped.metadata.xmp.empty());
        EXPECT_TRUE(stripped.metadata.icc.empty());
        if (std::string(c.name) != "two eXIf chunks") {
            EXPECT_TRUE(stripped.metadata.warnings.empty());
        }
    }
    // Under the bound, the profile inflated by the reader itself comes back whole.
    Image back;
    ASSERT_TRUE(Decode(WithChunk(plain, "iCCP", small_icc), &back));
    EXPECT_EQ(back.metadata.icc, IccProfile("small"));
    EXPECT_TRUE(back.metadata.warnings.empty());
}

// JPEG holds Exif in one segment and a profile in 255 pieces: beyond that
// the block is left out and the writer says so; at the limit it is kept.
TEST(Metadata, JpegSaysWhatItCannotHoldAndKeepsWhatItCan) {
    constexpr size_t kMaxIcc = size_t{255} * 65519;
    struct Case {
        const char* name;
        size_t exif_padding;
        size_t icc_size;
        std::vector<std::string> warnings;
    };
    const size_t exif_size = ExifBlock(1, "x").size();
    const Case cases[] = {
        {"both at the limit", 65527 - exif_size, kMaxIcc, {}},
        {"both one byte over", 65528 - exif_size, kMaxIcc + 1,
         {"Exif block of 65,528 bytes dropped (JPEG holds 65,527 at most)",
          "ICC profile of 16,707,346 bytes dropped (JPEG holds 16,707,345 at most)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Image image = PatternImage(8, 8, false);
        image.metadata.exif = ExifBlock(1, "x");
        image.metadata.exif.resize(exif_size + c.exif_padding, 0);
        const std::vector<uint8_t> profile = IccProfile("limit");
        image.metadata.icc = IccProfile("limit", c.icc_size - profile.size());
        std::vector<std::string> warnings;
        EncodeOptions options;
        options.warnings = &warnings;
        std::vector<uint8_t> file;
        std::string error;
        ASSERT_TRUE(WriteImage(image, Format("jpeg"), options, &file, &error)) << error;
        EXPECT_EQ(warnings, c.warnings);
        Image back;
        ASSERT_TRUE(Decode(file, &back, &error)) << error;
        EXPECT_TRUE(back.metadata.warnings.empty());
        EXPECT_EQ(back.metadata.exif.empty(), !c.warnings.empty());
        EXPECT_EQ(back.metadata.icc.empty(), !c.warnings.empty());
        if (c.warnings.empty()) {
            EXPECT_EQ(back.metadata.exif, image.metadata.exif);
            EXPECT_EQ(back.metadata.icc, image.metadata.icc);
        }
    }
}

TEST(Metadata, PngExifOrientationIsAppliedAndThenSaysOne) {
    const Image stored = WithMetadata(3, 2, true, 6);
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(Write(stored, "png", &bytes));
    Image shown;
    ASSERT_TRUE(Decode(bytes, &shown));
    ASSERT_NO_FATAL_FAILURE(ExpectTurnedAQuarterClockwise(shown, stored));
    EXPECT_EQ(ExifOrientation(shown.metadata.exif), 1);
    EXPECT_EQ(shown.metadata.exif.size(), stored.metadata.exif.size());
    // Across the turn the horizontal resolution is the stored vertical one.
    EXPECT_NEAR(PixelsPerMetre(shown.metadata.resolution_unit, shown.metadata.x_resolution) * 0.0254,
                150, 0.05);
}

// --- Through the tool, read back by independent readers -----------------------------

bool HaveCommand(const char* name) {
    return std::system(("command -v " + std::string(name) + " >/dev/null 2>&1").c_str()) == 0;
}

// What `command` prints on standard output.
std::string Output(const std::string& command) {
    std::string text;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return text;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
    pclose(pipe);
    return text;
}

class MetadataTool : public TempDirTest {
protected:
    std::string Save(const std::string& name, const Image& image, const char* format) {
        std::vector<uint8_t> bytes;
        Write(image, format, &bytes);
        WriteBytes(Path(name), bytes);
        return Path(name);
    }

    // exiftool's value of each tag, "TAG=VALUE" a line, "-" when absent.
    std::string Tags(const std::string& file) {
        return Output("exiftool -m -f -s -s -s -n -ProfileDescription -Orientation -Artist -Title "
                      "-Comment -XResolution -YResolution -ResolutionUnit -PixelsPerUnitX -PixelsPerMeterX '" +
                      file + "' | tr '\\n' '|'");
    }
};

// XMP too long for one JPEG segment goes as extended XMP, which exiftool
// reads back whole; one that fits stays in one segment.
TEST_F(MetadataTool, LargeXmpGoesToJpegAsExtendedXmpThatExiftoolReadsWhole) {
    if (!HaveCommand("exiftool")) GTEST_SKIP() << "no exiftool";
    for (const size_t length : {size_t{100}, size_t{65504}, size_t{300000}}) {
        SCOPED_TRACE(length);
        std::string title;
        for (size_t i = 0; title.size() < length; ++i) title += "w" + std::to_string(i) + " ";
        title += "end";
        Image image = PatternImage(9, 7, false);
        image.metadata.xmp = XmpPacket(title);
        const std::string input = Save("in.png", image, "png");
        const ToolResult r = RunTool({input, Path("out.jpg")});
        ExpectOk(r);
        EXPECT_EQ(Output("exiftool -m -s -s -s -XMP-dc:Title '" + Path("out.jpg") + "'"),
                  title + "\n");
        const std::string extended = Output("exiftool -m -s -s -s -XMP-xmpNote:HasExtendedXMP '" +
                                            Path("out.jpg") + "'");
        EXPECT_EQ(extended.size(), image.metadata.xmp.size() + 29 > 65533 ? 33u : 0u) << extended;
    }
}

// What JPEG cannot hold is dropped with a warning that names the output.
TEST_F(MetadataTool, WhatTheOutputCannotHoldIsAWarning) {
    Image image = PatternImage(9, 7, false);
    image.metadata.exif = ExifBlock(1, std::string(70000, 'a'));
    const std::string input = Save("in.png", image, "png");
    const ToolResult r = RunTool({input, Path("out.jpg")});
    EXPECT_EQ(r.status, 0) << Describe(r);
    EXPECT_EQ(r.err, "qz-noise: " + Path("out.jpg") + ": warning: Exif block of " +
                         "70,039 bytes dropped (JPEG holds 65,527 at most)\n");
    ExpectOk(RunTool({"--strip", input, Path("stripped.jpg")}));
}

TEST_F(MetadataTool, KeptAcrossFormatsAsExiftoolReadsIt) {
    if (!HaveCommand("exiftool")) GTEST_SKIP() << "no exiftool";
    // A JPEG whose Exif says to turn it: exiftool reads all of it first.
    // A JPEG holds no PNG text: its comment is its own.
    Image picture = WithMetadata(45, 23, false, 6);
    picture.metadata.png_text.clear();
    const std::string input = Save("in.jpg", picture, "jpeg");
    EXPECT_EQ(Tags(input), "qz test profile|6|A. Photographer|Grain test|a JPEG comment|300|150|1|-|-|");
    struct Case {
        const char* output;
        const char* tags;  // as Tags gives them
    };
    // Turned, the picture's horizontal resolution is the stored vertical
    // one: JFIF's (unit 1, inches), TIFF's (unit 2, inches), pixels per metre
    // in PNG and BMP. TIFF keeps no Exif but has its own orientation; WebP
    // has no resolution outside Exif; PPM keeps nothing.
    const Case cases[] = {
        {"out.jpg", "qz test profile|1|A. Photographer|Grain test|a JPEG comment|150|300|1|-|-|"},
        {"out.png", "qz test profile|1|A. Photographer|Grain test|a JPEG comment|-|-|-|5906|-|"},
        {"out.tif", "qz test profile|1|-|Grain test|-|150|300|2|-|-|"},
        {"out.webp", "qz test profile|1|A. Photographer|Grain test|-|-|-|-|-|-|"},
        {"out.bmp", "-|-|-|-|-|-|-|-|-|5906|"},
        {"out.ppm", "-|-|-|-|-|-|-|-|-|-|"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        ExpectOk(RunTool({input, Path(c.output)}));
        EXPECT_EQ(Tags(Path(c.output)), c.tags);
        ExpectOk(RunTool({"--strip", input, Path(c.output)}));
        const std::string stripped = Tags(Path(c.output));
        EXPECT_EQ(stripped.find("qz test profile"), std::string::npos) << stripped;
        EXPECT_EQ(stripped.find("Photographer"), std::string::npos) << stripped;
        EXPECT_EQ(stripped.find("Grain"), std::string::npos) << stripped;
        EXPECT_EQ(stripped.find("comment"), std::string::npos) << stripped;
    }
}

// A JPEG made by another encoder at quality 92 with no chroma subsampling
// comes out so, as ImageMagick reads the output's tables and factors,
// unless the options say otherwise; a picture that was no JPEG gets 90 and
// 4:2:0.
TEST_F(MetadataTool, JpegToJpegKeepsQualityAndSubsamplingAsImageMagickReadsThem) {
    if (!HaveCommand("convert-im6.q16")) GTEST_SKIP() << "no ImageMagick";
    const std::string ppm = Save("in.ppm", PatternImage(64, 40, false), "ppm");
    ASSERT_EQ(std::system(("convert-im6.q16 '" + ppm + "' -quality 92 -sampling-factor 1x1 '" +
                           Path("q92.jpg") + "'").c_str()),
              0);
    auto coding = [this](const std::string& file) {
        return Output("identify-im6.q16 -format '%Q %[jpeg:sampling-factor]' '" + file + "'");
    };
    ASSERT_EQ(coding(Path("q92.jpg")), "92 1x1,1x1,1x1");
    struct Case {
        std::vector<std::string> options;
        std::string input;
        const char* coding;
    };
    const Case cases[] = {
        {{}, Path("q92.jpg"), "92 1x1,1x1,1x1"},
        {{"--strip"}, Path("q92.jpg"), "92 1x1,1x1,1x1"},
        {{"--quality", "70"}, Path("q92.jpg"), "70 1x1,1x1,1x1"},
        {{"--sampling", "4:2:0"}, Path("q92.jpg"), "92 2x2,1x1,1x1"},
        {{"--sampling=4:2:2", "--quality=80"}, Path("q92.jpg"), "80 2x1,1x1,1x1"},
        {{}, ppm, "90 2x2,1x1,1x1"},
        {{"--sampling", "4:4:4"}, ppm, "90 1x1,1x1,1x1"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.options;
        args.push_back(c.input);
        args.push_back(Path("out.jpg"));
        ExpectOk(RunTool(args));
        EXPECT_EQ(coding(Path("out.jpg")), c.coding) << args[0];
    }
    const ToolResult wrong = RunTool({"--sampling", "4:1:1", ppm, Path("out.jpg")});
    EXPECT_EQ(wrong.status, 2);
    EXPECT_EQ(wrong.err.rfind("qz-noise: --sampling takes 4:4:4, 4:2:2 or 4:2:0, not '4:1:1'\n", 0), 0u)
        << wrong.err;
}

// A CMYK JPEG as ImageMagick writes one (Adobe's YCCK, inverted samples) is
// read, as the same RGB ImageMagick itself converts it to without a profile;
// strength 1 adds no noise, so the pixels show the conversion alone.
TEST_F(MetadataTool, CmykJpegComesAsTheRgbImageMagickMakesOfIt) {
    if (!HaveCommand("convert-im6.q16") || !HaveCommand("exiftool")) GTEST_SKIP() << "no ImageMagick or exiftool";
    const std::string ppm = Save("in.ppm", PatternImage(64, 40, false), "ppm");
    ASSERT_EQ(std::system(("convert-im6.q16 '" + ppm + "' -colorspace CMYK '" + Path("cmyk.jpg") + "'").c_str()), 0);
    EXPECT_EQ(Output("exiftool -s -s -s -ColorTransform '" + Path("cmyk.jpg") + "'"), "YCCK\n");
    ASSERT_EQ(std::system(("convert-im6.q16 '" + Path("cmyk.jpg") + "' -colorspace sRGB -depth 8 '" +
                           Path("theirs.ppm") + "'").c_str()),
              0);
    ExpectOk(RunTool({"--strength", "1", Path("cmyk.jpg"), Path("ours.ppm")}));
    // ImageMagick works in 16 bits: a sample may round the other way.
    const std::vector<uint8_t> ours = FileBytes(Path("ours.ppm"));
    const std::vector<uint8_t> theirs = FileBytes(Path("theirs.ppm"));
    ASSERT_EQ(ours.size(), theirs.size());
    int largest = 0;
    for (size_t i = 0; i < ours.size(); ++i) largest = std::max(largest, std::abs(ours[i] - theirs[i]));
    EXPECT_LE(largest, 1);
}

// IPTC written into a JPEG by another program is kept JPEG to JPEG and into
// TIFF (in its Photoshop tag), and dropped by --strip; a JPEG comment
// becomes a PNG's Comment and comes back a JPEG comment.
TEST_F(MetadataTool, IptcAndCommentsTravelAsExiftoolReadsThem) {
    if (!HaveCommand("exiftool")) GTEST_SKIP() << "no exiftool";
    const std::string input = Save("in.jpg", PatternImage(32, 20, false), "jpeg");
    ASSERT_EQ(std::system(("exiftool -q -overwrite_original -IPTC:Caption-Abstract='a caption' "
                           "-IPTC:By-line='A. Photographer' -Comment='a comment' '" + input + "'")
                              .c_str()),
              0);
    auto tags = [this](const std::string& file) {
        return Output("exiftool -m -f -s -s -s -IPTC:Caption-Abstract -IPTC:By-line -Comment '" +
                      file + "' | tr '\\n' '|'");
    };
    ASSERT_EQ(tags(input), "a caption|A. Photographer|a comment|");
    struct Case {
        std::vector<std::string> args;
        const char* tags;
    };
    const Case cases[] = {
        {{input, Path("out.jpg")}, "a caption|A. Photographer|a comment|"},
        {{input, Path("out.tif")}, "a caption|A. Photographer|-|"},
        {{input, Path("out.png")}, "-|-|a comment|"},
        {{Path("out.png"), Path("back.jpg")}, "-|-|a comment|"},
        {{"--strip", input, Path("stripped.jpg")}, "-|-|-|"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        ExpectOk(RunTool(c.args));
        EXPECT_EQ(tags(c.args.back()), c.tags);
    }
}

// A PNG run keeps the text and colour-space chunks too.
TEST_F(MetadataTool, PngChunksSurviveAPngRun) {
    if (!HaveCommand("exiftool")) GTEST_SKIP() << "no exiftool";
    // A PNG holds no JPEG comments: its comment is a text chunk.
    Image picture = WithMetadata(9, 7, true);
    picture.metadata.jpeg_comments.clear();
    const std::string input = Save("in.png", picture, "png");
    ExpectOk(RunTool({input, Path("out.png")}));
    const std::string tags = Output("exiftool -m -f -s -s -s -n -Comment -Gamma '" + Path("out.png") + "'");
    EXPECT_EQ(tags, "made for a test\n2.2\n");
}

TEST_F(MetadataTool, TiffinfoAndWebpinfoSeeTheBlocks) {
    if (!HaveCommand("tiffinfo") || !HaveCommand("webpinfo")) GTEST_SKIP() << "no tiffinfo or webpinfo";
    const std::string input = Save("in.png", WithMetadata(30, 20, true), "png");
    ExpectOk(RunTool({input, Path("out.tif")}));
    const std::string tiff = Output("tiffinfo '" + Path("out.tif") + "' 2>&1");
    for (const char* line : {"Compression Scheme: AdobeDeflate", "Extra Samples: 1<unassoc-alpha>",
                             "ICC Profile: <present>", "XMLPacket (XMP Metadata):",
                             "Resolution: 300, 150 pixels/inch", "Bits/Sample: 8"}) {
        EXPECT_NE(tiff.find(line), std::string::npos) << line << "\n" << tiff;
    }
    ExpectOk(RunTool({input, Path("out.webp")}));
    const std::string lossless = Output("webpinfo '" + Path("out.webp") + "' 2>&1");
    for (const char* chunk : {"Chunk ICCP", "Chunk EXIF", "Chunk XMP", "Chunk VP8L", "No error detected."}) {
        EXPECT_NE(lossless.find(chunk), std::string::npos) << chunk << "\n" << lossless;
    }
    ExpectOk(RunTool({"--quality", "70", input, Path("lossy.webp")}));
    const std::string lossy = Output("webpinfo '" + Path("lossy.webp") + "' 2>&1");
    for (const char* chunk : {"Chunk ALPH", "Chunk VP8 ", "Chunk ICCP", "No error detected."}) {
        EXPECT_NE(lossy.find(chunk), std::string::npos) << chunk << "\n" << lossy;
    }
}

TEST_F(MetadataTool, ADamagedBlockIsAWarningAndStripSaysNothing) {
    Image image = PatternImage(9, 7, false);
    image.metadata.exif = Bytes("not a TIFF header");
    const std::string input = Save("in.jpg", image, "jpeg");
    const ToolResult r = RunTool({input, Path("out.png")});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "qz-noise: " + input + ": warning: damaged Exif block dropped\n");
    ExpectOk(RunTool({"--strip", input, Path("out.png")}));
}

// --- The new formats' pixels against the plain run ------------------------------------

// Files made by the formats' own tools from the same picture give the tool
// the same pixels as that picture in PPM: the outputs are the same bytes.
TEST_F(MetadataTool, NewFormatsGiveThePlainRunsPixels) {
    if (!HaveCommand("tiffcp") || !HaveCommand("cwebp") || !HaveCommand("dwebp")) {
        GTEST_SKIP() << "no tiffcp, cwebp or dwebp";
    }
    const Image picture = PatternImage(45, 23, false);
    const std::string ppm = Save("in.ppm", picture, "ppm");
    const std::string png = Save("in.png", picture, "png");
    const std::string tif = Save("in.tif", picture, "tiff");
    ExpectOk(RunTool({ppm, Path("plain.ppm")}));
    const std::vector<uint8_t> plain = FileBytes(Path("plain.ppm"));
    // Plain P3 text of the same samples.
    std::string p3 = "P3\n45 23\n255\n";
    for (size_t i = 0; i < picture.bgr.size(); i += 3) {
        p3 += std::to_string(picture.bgr[i + 2]) + " " + std::to_string(picture.bgr[i + 1]) + " " +
              std::to_string(picture.bgr[i]) + "\n";
    }
    WriteBytes(Path("plain3.ppm"), Bytes(p3));
    struct Case {
        const char* name;
        std::string command;  // makes `file` from the inputs above; empty: it exists
        std::string file;
    };
    const std::vector<Case> cases = {
        {"TIFF, LZW", "tiffcp -c lzw '" + tif + "' '" + Path("lzw.tif") + "'", Path("lzw.tif")},
        {"TIFF, PackBits", "tiffcp -c packbits '" + tif + "' '" + Path("pb.tif") + "'", Path("pb.tif")},
        {"TIFF, none", "tiffcp -c none '" + tif + "' '" + Path("none.tif") + "'", Path("none.tif")},
        {"TIFF, tiles", "tiffcp -t -w 16 -l 16 -c zip '" + tif + "' '" + Path("t.tif") + "'", Path("t.tif")},
        {"TIFF, planes apart", "tiffcp -p separate '" + tif + "' '" + Path("sep.tif") + "'",
         Path("sep.tif")},
        {"WebP, lossless", "cwebp -quiet -lossless '" + png + "' -o '" + Path("l.webp") + "'",
         Path("l.webp")},
        {"PPM, plain", "", Path("plain3.ppm")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.command.empty()) {
            ASSERT_EQ(std::system(c.command.c_str()), 0) << c.command;
        }
        ExpectOk(RunTool({c.file, Path("out.ppm")}));
        EXPECT_EQ(FileBytes(Path("out.ppm")), plain);
    }
    // A lossy WebP against its decode by dwebp.
    ASSERT_EQ(std::system(("cwebp -quiet -q 75 '" + png + "' -o '" + Path("q.webp") + "'").c_str()), 0);
    ASSERT_EQ(std::system(("dwebp -quiet '" + Path("q.webp") + "' -ppm -o '" + Path("q.ppm") + "'").c_str()), 0);
    ExpectOk(RunTool({Path("q.ppm"), Path("from-ppm.ppm")}));
    ExpectOk(RunTool({Path("q.webp"), Path("from-webp.ppm")}));
    EXPECT_EQ(FileBytes(Path("from-webp.ppm")), FileBytes(Path("from-ppm.ppm")));
}

}  // namespace
