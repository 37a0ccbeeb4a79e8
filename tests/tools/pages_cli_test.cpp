// SPDX-License-Identifier: MIT
// The tool on files of several pages or frames, and on HEIC, AVIF, JPEG XL
// and GIF, run as a user runs it: each page a run of its own continuing the
// random sequence, held against the tool's own single-page runs started
// where the page before left the sequence; the outputs read back by the
// formats' own tools.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "image.h"
#include "run_image.h"
#include "run_tool.h"
#include "tool_test_util.h"

namespace {

constexpr NoiseSettings kDefault{50, 0};

class PagesCliTest : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        sources_ = {PatternImage(17, 9, false), PatternImage(8, 21, true), PatternImage(30, 4, false)};
        // The pages of a scan, made by ImageMagick one by one and put
        // together by libtiff's tiffcp.
        std::string pages;
        for (size_t k = 0; k < sources_.size(); ++k) {
            const std::string png = Save("source" + std::to_string(k) + ".png", sources_[k]);
            const std::string tif = Path("source" + std::to_string(k) + ".tif");
            Shell("convert-im6.q16 '" + png + "' -compress lzw '" + tif + "'");
            pages += " '" + tif + "'";
        }
        three_ = Path("three.tif");
        Shell("tiffcp" + pages + " '" + three_ + "'");
    }

    std::string Shell(const std::string& command) {
        std::string out;
        FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
        if (pipe == nullptr) {
            ADD_FAILURE() << command;
            return out;
        }
        char buffer[4096];
        for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
        EXPECT_EQ(pclose(pipe), 0) << command;
        return out;
    }

    std::string Save(const std::string& name, const Image& image) {
        std::vector<uint8_t> bytes;
        std::string error;
        EXPECT_TRUE(WriteImage(image, *FormatForFileName(name), EncodeOptions{}, &bytes, &error)) << error;
        WriteBytes(Path(name), bytes);
        return Path(name);
    }

    Image Read(const std::string& path) {
        Image image;
        std::string error;
        EXPECT_TRUE(Decode(FileBytes(path), &image, &error)) << path << ": " << error;
        return image;
    }

    std::vector<Page> PagesOf(const std::string& path) {
        const std::vector<uint8_t> bytes = FileBytes(path);
        std::vector<Page> pages;
        const ImageFormat* format = DetectFormat(bytes.data(), bytes.size());
        PageSequence sequence;
        PageDecoder decoder;
        std::string error;
        if (format == nullptr ||
            !OpenPageReader(*format, bytes.data(), bytes.size(), DecodeLimits{}, &sequence, &decoder, &error)) {
            ADD_FAILURE() << path << ": " << error;
            return pages;
        }
        for (int32_t k = 0; k < sequence.count; ++k) {
            Page page;
            if (!decoder.read_page(&decoder, &page, &error)) {
                ADD_FAILURE() << path << " page " << k << ": " << error;
                break;
            }
            pages.push_back(std::move(page));
        }
        ClosePageDecoder(&decoder);
        return pages;
    }

    // The random state each page of `pages` starts from, the first at `seed`:
    // where the filter's run over the pages before it left the sequence.
    static std::vector<uint32_t> StartingStates(const std::vector<Image>& pages, uint32_t seed) {
        std::vector<uint32_t> states;
        uint32_t state = seed;
        for (Image page : pages) {
            states.push_back(state);
            RunFilterOnImageFrom(&page, kDefault, &state, nullptr);
        }
        return states;
    }

    std::vector<Image> sources_;
    std::string three_;
};

// Three pages to TIFF: three pages out, as tiffinfo reads them, each the
// tool's own run of that page alone with --seed set to where the page
// before left the sequence.
TEST_F(PagesCliTest, ThreePageTiffToTiffKeepsEveryPageWithTheSequenceContinued) {
    const ToolResult r = RunTool({"-v", "--seed", "5", three_, Path("out.tif")});
    ASSERT_EQ(r.status, 0) << Describe(r);
    EXPECT_NE(r.err.find("3 pages, "), std::string::npos) << r.err;
    const std::string info = Shell("tiffinfo '" + Path("out.tif") + "'");
    const std::regex directory("TIFF Directory at offset");
    EXPECT_EQ(std::distance(std::sregex_iterator(info.begin(), info.end(), directory), std::sregex_iterator()), 3)
        << info;
    const std::vector<Page> out = PagesOf(Path("out.tif"));
    ASSERT_EQ(out.size(), 3u);
    const std::vector<uint32_t> states = StartingStates(sources_, 5);
    EXPECT_NE(states[1], states[0]);
    for (size_t k = 0; k < 3; ++k) {
        SCOPED_TRACE("page " + std::to_string(k));
        const std::string single = Path("page" + std::to_string(k) + ".tif");
        Shell("tiffcp '" + three_ + "," + std::to_string(k) + "' '" + single + "'");
        const std::string alone = Path("alone" + std::to_string(k) + ".png");
        const ToolResult one = RunTool({"--seed", std::to_string(states[k]), single, alone});
        ASSERT_EQ(one.status, 0) << Describe(one);
        const Image expected = Read(alone);
        EXPECT_EQ(out[k].image.width, sources_[k].width);
        EXPECT_EQ(out[k].image.bgr, expected.bgr);
        EXPECT_EQ(out[k].image.alpha, expected.alpha);
        EXPECT_EQ(out[k].image.alpha, sources_[k].alpha);
        // Not the same page as a run from the seed alone, past the first.
        if (k > 0) {
            Image from_seed = sources_[k];
            RunFilterOnImage(&from_seed, kDefault, nullptr);
            EXPECT_NE(out[k].image.bgr, from_seed.bgr);
        }
    }
}

// To an output of one picture, a sequence is refused (no output left)
// unless --page picks one, counted from 0: --page 1 is the second page's
// run in the sequence.
TEST_F(PagesCliTest, ThreePageTiffToPngIsRefusedWithoutPage) {
    const ToolResult refused = RunTool({three_, Path("out.png")});
    ExpectFileError(refused, three_);
    EXPECT_NE(refused.err.find("has 3 pages, and PNG holds one picture: pick one with --page N (from 0 to 2)"),
              std::string::npos)
        << refused.err;
    EXPECT_FALSE(std::filesystem::exists(Path("out.png")));

    const std::vector<uint32_t> states = StartingStates(sources_, 11);
    const ToolResult second = RunTool({"-v", "--seed", "11", "--page", "1", three_, Path("out.png")});
    ASSERT_EQ(second.status, 0) << Describe(second);
    EXPECT_NE(second.err.find("page 1 of 3, 8x21"), std::string::npos) << second.err;
    Shell("tiffcp '" + three_ + ",1' '" + Path("page1.tif") + "'");
    const ToolResult alone = RunTool({"--seed", std::to_string(states[1]), Path("page1.tif"), Path("alone.png")});
    ASSERT_EQ(alone.status, 0) << Describe(alone);
    EXPECT_EQ(FileBytes(Path("out.png")), FileBytes(Path("alone.png")));

    const ToolResult past = RunTool({"--page", "3", three_, Path("past.png")});
    ExpectFileError(past, three_);
    EXPECT_NE(past.err.find("has 3 pages (counted from 0): no page 3"), std::string::npos) << past.err;
    // A file of one picture is page 0 and no other.
    const std::string one = Save("one.png", sources_[0]);
    EXPECT_EQ(RunTool({"--page", "0", one, Path("zero.png")}).status, 0);
    ExpectFileError(RunTool({"--page", "1", one, Path("first.png")}), one);
    const ToolResult bad = RunTool({"--page", "-1", one, Path("bad.png")});
    EXPECT_EQ(bad.status, 2) << bad.err;
}

// --max-pixels holds each page on its own: the largest page decides.
TEST_F(PagesCliTest, MaxPixelsCountsEachPage) {
    const ToolResult small = RunTool({"--max-pixels", "160", three_, Path("small.tif")});
    ExpectFileError(small, three_);
    EXPECT_NE(small.err.find("page 1: image too large"), std::string::npos) << small.err;
    EXPECT_EQ(RunTool({"--max-pixels", "168", three_, Path("enough.tif")}).status, 0);
}

// An animated GIF of frames over part of the canvas to an animated WebP:
// each frame the run of the canvas as composed (as ImageMagick composes the
// GIF), continuing the sequence, the timing and loops kept, read back by
// webpinfo and ImageMagick.
TEST_F(PagesCliTest, AnimatedGifToWebpFiltersTheComposedFrames) {
    const std::string gif = Path("anim.gif");
    Shell("convert-im6.q16 -dispose none -delay 10 -size 16x10 gradient:white-navy"
          " \\( -dispose background -delay 20 -size 5x3 xc:red -repage +2+2 \\)"
          " \\( -dispose none -delay 30 -size 6x4 xc:blue -repage +8+5 \\) -loop 0 '" + gif + "'");
    Shell("convert-im6.q16 '" + gif + "' -coalesce 'png32:" + Path("frame-%d.png") + "'");
    const ToolResult r = RunTool({"-v", "--seed", "3", gif, Path("out.webp")});
    ASSERT_EQ(r.status, 0) << Describe(r);
    EXPECT_NE(r.err.find("3 frames, 16x10"), std::string::npos) << r.err;
    const std::string info = Shell("webpinfo '" + Path("out.webp") + "'");
    EXPECT_NE(info.find("Loop count      : 0"), std::string::npos) << info;
    for (const char* duration : {"Duration: 100\n", "Duration: 200\n", "Duration: 300\n"}) {
        EXPECT_NE(info.find(duration), std::string::npos) << duration << info;
    }
    std::vector<Image> composed;
    for (int k = 0; k < 3; ++k) {
        Image frame = Read(Path("frame-" + std::to_string(k) + ".png"));
        // The second frame's disposal clears its rectangle: the canvas shows
        // through there, transparent, as the tool sees it.
        composed.push_back(frame);
    }
    const std::vector<Page> out = PagesOf(Path("out.webp"));
    ASSERT_EQ(out.size(), 3u);
    uint32_t state = 3;
    for (size_t k = 0; k < 3; ++k) {
        Image expected = composed[k];
        RunFilterOnImageFrom(&expected, kDefault, &state, nullptr);
        const size_t n = expected.bgr.size() / 3;
        size_t wrong = 0;
        for (size_t i = 0; i < n; ++i) {
            const uint8_t a = expected.alpha.empty() ? 255 : expected.alpha[i];
            const uint8_t b = out[k].image.alpha.empty() ? 255 : out[k].image.alpha[i];
            if (a != b || (a != 0 && std::memcmp(&expected.bgr[3 * i], &out[k].image.bgr[3 * i], 3) != 0)) ++wrong;
        }
        EXPECT_EQ(wrong, 0u) << "frame " << k;
    }
    // The same input gives the same bytes.
    ASSERT_EQ(RunTool({"--seed", "3", gif, Path("again.webp")}).status, 0);
    EXPECT_EQ(FileBytes(Path("again.webp")), FileBytes(Path("out.webp")));
}

// HEIC, AVIF and JPEG XL written by default are lossless: their own
// decoders give exactly the filter's pixels, alpha with them.
TEST_F(PagesCliTest, LosslessOutputsDecodeToTheFiltersPixels) {
    const Image original = PatternImage(33, 19, true);
    const std::string input = Save("in.png", original);
    Image expected = original;
    uint32_t state = 9;
    RunFilterOnImageFrom(&expected, kDefault, &state, nullptr);
    for (const char* name : {"heic", "avif", "jxl"}) {
        SCOPED_TRACE(name);
        const std::string output = Path(std::string("out.") + name);
        const ToolResult r = RunTool({"--seed", "9", input, output});
        ASSERT_EQ(r.status, 0) << Describe(r);
        Shell((std::string(name) == "jxl" ? "djxl '" : "heif-convert '") + output + "' '" + Path("back.png") + "'");
        const Image back = Read(Path("back.png"));
        EXPECT_EQ(back.bgr, expected.bgr);
        EXPECT_EQ(back.alpha, expected.alpha);
        // At a quality they are lossy, and smaller.
        const ToolResult lossy = RunTool({"--seed", "9", "--quality", "40", input, Path(std::string("q.") + name)});
        ASSERT_EQ(lossy.status, 0) << Describe(lossy);
        EXPECT_LT(FileBytes(Path(std::string("q.") + name)).size(), FileBytes(output).size());
    }
}

// GIF cannot be written: refused before any file is read, naming the
// formats that keep the pixels.
TEST_F(PagesCliTest, GifOutputIsRefusedNamingTheFormatsThatKeepThePixels) {
    const std::string input = Save("in.png", sources_[0]);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{input, Path("out.gif")}, {"--format", "gif", input, Path("out.png")}}) {
        const ToolResult r = RunTool(args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find("cannot write GIF files (a GIF frame holds at most 256 colours"), std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("PNG, TIFF, WebP"), std::string::npos) << r.err;
    }
    EXPECT_FALSE(std::filesystem::exists(Path("out.gif")));
    EXPECT_FALSE(std::filesystem::exists(Path("out.png")));
}

// The README's table of formats and the man page's FORMATS section name
// every row of the registry, with every extension.
TEST(FormatDocs, ReadmeAndManPageNameEveryFormat) {
    const std::vector<uint8_t> readme_bytes = FileBytes(QZ_SOURCE_DIR "/README.md");
    const std::vector<uint8_t> man_bytes = FileBytes(QZ_SOURCE_DIR "/tools/qz-noise/qz-noise.1");
    const std::string readme(readme_bytes.begin(), readme_bytes.end());
    const std::string man(man_bytes.begin(), man_bytes.end());
    const size_t formats = man.find(".SH FORMATS");
    ASSERT_NE(formats, std::string::npos);
    const std::string section = man.substr(formats, man.find(".SH", formats + 1) - formats);
    for (const ImageFormat& format : ImageFormats()) {
        SCOPED_TRACE(format.name);
        const std::regex row("\\n\\| ([^|]*, )?" + std::string(format.label) + "(, [^|]*)? \\|");
        EXPECT_TRUE(std::regex_search(readme, row)) << "no row of the README's table";
        EXPECT_TRUE(std::regex_search(section, std::regex("\\n\\.BR? [^\\n]*" + std::string(format.label))))
            << "not in the man page's FORMATS";
        for (const char* ext : format.extensions) {
            if (ext != nullptr) {
                EXPECT_NE(section.find(std::string(".") + ext), std::string::npos) << ext;
            }
        }
    }
}

}  // namespace
