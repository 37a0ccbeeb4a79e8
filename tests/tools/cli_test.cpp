// SPDX-License-Identifier: MIT
// qz-noise as a user runs it: the pixels it writes, the settings it takes,
// how it fails, and what it leaves behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "cpu.h"
#include "noise.h"
#include "progress_bar.h"
#include "run_image.h"
#include "run_tool.h"
#include "tool_test_util.h"

namespace fs = std::filesystem;

namespace {

class CliTest : public TempDirTest {
protected:
    std::string Save(const std::string& name, const Image& image) {
        const ImageFormat* format = FormatForFileName(name);
        EXPECT_NE(format, nullptr) << name;
        std::vector<uint8_t> bytes;
        std::string error;
        EXPECT_TRUE(WriteImage(image, *format, EncodeOptions{}, &bytes, &error)) << error;
        WriteBytes(Path(name), bytes);
        return Path(name);
    }

    Image Load(const std::string& path) {
        Image image;
        std::string error;
        EXPECT_TRUE(Decode(FileBytes(path), &image, &error)) << path << ": " << error;
        return image;
    }

    std::string SettingsDir(const std::string& name, const std::vector<uint8_t>& bytes) {
        fs::create_directories(Path(name));
        WriteBytes(Path(name) + "/qz_noise.dat", bytes);
        return Path(name);
    }
};

// The filter's result for `image` with `settings`, run in this process.
Image Filtered(Image image, NoiseSettings settings) {
    EXPECT_EQ(RunFilterOnImage(&image, settings, nullptr), 1);
    return image;
}

TEST_F(CliTest, SamePixelsWhateverTheLosslessFormatOrStorageOrder) {
    const Image original = PatternImage(45, 23, false);
    const Image expected = Filtered(original, NoiseSettings{50, 0});
    ASSERT_NE(expected.bgr, original.bgr);

    // A top-down BMP: the bottom-up file with its rows reversed.
    const std::string bottom_up = Save("in.bmp", original);
    std::vector<uint8_t> top_down = FileBytes(bottom_up);
    const std::vector<uint8_t> stored = FileBytes(bottom_up);
    const size_t stride = (45 * 3 + 3) / 4 * 4;
    for (size_t y = 0; y < 23; ++y) {
        std::copy_n(stored.begin() + static_cast<long>(54 + (22 - y) * stride), stride,
                    top_down.begin() + static_cast<long>(54 + y * stride));
    }
    const int32_t negative = -23;
    std::memcpy(&top_down[22], &negative, 4);
    WriteBytes(Path("topdown.bmp"), top_down);

    // Every lossless format of the registry, in and out.
    std::vector<std::string> inputs = {Path("topdown.bmp")};
    std::vector<std::string> outputs;
    for (const ImageFormat& format : ImageFormats()) {
        if (!format.storage.lossless) continue;
        const std::string ext = std::string(".") + format.extensions[0];
        inputs.push_back(Save("in" + ext, original));  // a bottom-up BMP among them
        outputs.push_back(Path("out" + ext));
    }
    for (const std::string& input : inputs) {
        for (const std::string& output : outputs) {
            ExpectOk(RunTool({input, output}));
            EXPECT_EQ(Load(output).bgr, expected.bgr) << input << " -> " << output;
        }
    }
}

// A standard stream closed when the tool starts is said to be closed: not
// taken for an empty file, and never reached through a file that the tool
// opened in its place.
TEST_F(CliTest, ClosedStandardStreamsAreSaidToBeClosed) {
    const std::string input = Save("in.ppm", PatternImage(6, 5, false));
    ToolSetup no_input;
    no_input.stdin_closed = true;
    ToolResult r = RunTool({"-", Path("out.ppm")}, no_input);
    EXPECT_EQ(r.status, 1) << Describe(r);
    EXPECT_EQ(r.err, "qz-noise: standard input: cannot read (it was closed when qz-noise started)\n");
    EXPECT_FALSE(fs::exists(Path("out.ppm")));

    ToolSetup no_output;
    no_output.stdout_closed = true;
    r = RunTool({"--format", "ppm", input, "-"}, no_output);
    EXPECT_EQ(r.status, 1) << Describe(r);
    EXPECT_NE(r.err.find("cannot write to standard output (it was closed when qz-noise started)"),
              std::string::npos)
        << r.err;
    // The input, opened where standard output would be, is left as it was.
    EXPECT_EQ(Load(input).bgr, PatternImage(6, 5, false).bgr);
}

TEST_F(CliTest, OutputFormatFollowsTheExtensionOrFormatOption) {
    const std::string input = Save("in.png", PatternImage(8, 8, false));
    struct Case {
        std::vector<std::string> extra;
        const char* output;
        std::string magic;
    };
    const Case cases[] = {
        {{}, "a.bmp", "BM"},
        {{}, "a.PPM", "P6\n"},
        {{}, "a.png", "\x89PNG"},
        {{}, "a.jpg", "\xFF\xD8\xFF"},
        {{}, "a.jpeg", "\xFF\xD8\xFF"},
        {{"--format", "bmp"}, "a.png", "BM"},
        {{"--format=jpeg"}, "noextension", "\xFF\xD8\xFF"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.extra;
        args.push_back(input);
        args.push_back(Path(c.output));
        ExpectOk(RunTool(args));
        const std::vector<uint8_t> bytes = FileBytes(Path(c.output));
        ASSERT_GE(bytes.size(), c.magic.size()) << c.output;
        EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + static_cast<long>(c.magic.size())),
                  c.magic)
            << c.output;
        fs::remove(Path(c.output));
    }
}

TEST_F(CliTest, JpegQualityOption) {
    const std::string input = Save("in.png", PatternImage(64, 64, false));
    ExpectOk(RunTool({"--quality", "10", input, Path("low.jpg")}));
    ExpectOk(RunTool({"--quality=95", input, Path("high.jpg")}));
    EXPECT_LT(FileBytes(Path("low.jpg")).size(), FileBytes(Path("high.jpg")).size());
}

TEST_F(CliTest, PngCompressionOption) {
    const std::string input = Save("in.png", PatternImage(64, 64, false));
    ExpectOk(RunTool({"--compression", "0", input, Path("stored.png")}));
    ExpectOk(RunTool({"--compression=9", input, Path("small.png")}));
    EXPECT_LT(FileBytes(Path("small.png")).size(), FileBytes(Path("stored.png")).size());
    EXPECT_EQ(Load(Path("small.png")).bgr, Load(Path("stored.png")).bgr);
}

TEST_F(CliTest, AlphaPassesThroughUntouched) {
    const Image original = PatternImage(20, 9, true);
    const std::string input = Save("in.png", original);
    ExpectOk(RunTool({"--strength", "100", input, Path("out.png")}));
    const Image out = Load(Path("out.png"));
    EXPECT_EQ(out.alpha, original.alpha);
    EXPECT_EQ(out.bgr, Filtered(original, NoiseSettings{100, 0}).bgr);
}

// The settings as the module would load them from the directory, then the
// options on top.
TEST_F(CliTest, SettingsDirectoryAndOverrides) {
    const Image original = PatternImage(31, 12, false);
    const std::string input = Save("in.ppm", original);
    const std::string stored = SettingsDir("stored", {10, 0, 0, 0, 1, 0, 0, 0});
    const std::string unchanged = SettingsDir("mode7", {50, 0, 0, 0, 7, 0, 0, 0});
    fs::create_directories(Path("nofile"));
    // Entries the module's open refuses (the defaults), or opens and reads
    // nothing or zeros from (a freshly loaded module's record: strength 0).
    fs::create_directories(Path("folder/qz_noise.dat"));
    fs::create_directories(Path("fifo"));
    ASSERT_EQ(mkfifo(Path("fifo/qz_noise.dat").c_str(), 0600), 0);
    fs::create_directories(Path("zero"));
    fs::create_symlink("/dev/zero", Path("zero/qz_noise.dat"));
    const std::string empty = SettingsDir("empty", {});
    // What the directory without its separator would name: must not be read.
    WriteBytes(Path("storedqz_noise.dat"), {90, 0, 0, 0, 0, 0, 0, 0});

    struct Case {
        std::vector<std::string> options;
        NoiseSettings expected;
    };
    const Case cases[] = {
        {{}, {50, 0}},
        {{"--strength", "50", "--mode", "standard"}, {50, 0}},
        {{"--settings-dir", stored}, {10, 1}},
        {{"--settings-dir", stored + "/"}, {10, 1}},
        {{"--settings-dir=" + stored, "--strength", "80"}, {80, 1}},
        {{"--settings-dir", stored, "--mode", "standard"}, {10, 0}},
        {{"--mode", "brightness", "--settings-dir", stored, "--strength", "1"}, {1, 1}},
        {{"--settings-dir", Path("nofile")}, {50, 0}},
        {{"--settings-dir", unchanged}, {50, 7}},
        {{"--strength", "100", "--mode", "brightness"}, {100, 1}},
        {{"--settings-dir", Path("folder")}, {50, 0}},
        {{"--settings-dir", Path("fifo")}, {0, 0}},
        {{"--settings-dir", Path("fifo"), "--strength", "30"}, {30, 0}},
        {{"--settings-dir", Path("zero")}, {0, 0}},
        {{"--settings-dir", empty, "--mode", "brightness"}, {0, 1}},
    };
    for (const Case& c : cases) {
        alarm(60);  // a tool that waits for the FIFO's writer would wait for ever
        std::vector<std::string> args = c.options;
        args.push_back(input);
        args.push_back(Path("out.png"));
        ExpectOk(RunTool(args));
        std::string text;
        for (const auto& a : c.options) text += a + " ";
        EXPECT_EQ(Load(Path("out.png")).bgr, Filtered(original, c.expected).bgr) << text;
        alarm(0);
    }
    // A stored mode other than 0 and 1 leaves the pixels as they were.
    ExpectOk(RunTool({"--settings-dir", unchanged, input, Path("same.png")}));
    EXPECT_EQ(Load(Path("same.png")).bgr, original.bgr);
    // The settings file is only read.
    EXPECT_EQ(FileBytes(stored + "/qz_noise.dat"), (std::vector<uint8_t>{10, 0, 0, 0, 1, 0, 0, 0}));
}

TEST_F(CliTest, UsageErrorsExitWithStatusTwoAndWriteNothing) {
    const std::string input = Save("in.png", PatternImage(4, 4, false));
    const std::string out = Path("out.png");
    const std::string long_dir(300, 'd');
    const std::vector<std::vector<std::string>> cases = {
        {},
        {input},
        {input, out, Path("third.png")},
        {"--strength", "0", input, out},
        {"--strength", "101", input, out},
        {"--strength", "-5", input, out},
        {"--strength", "5x", input, out},
        {"--strength", "", input, out},
        {"--strength"},
        {"--mode", "fancy", input, out},
        {"--mode", "1", input, out},
        {"--quality", "0", input, out},
        {"--quality", "101", input, out},
        {"--compression", "10", input, out},
        {"--compression", "-1", input, out},
        {"--max-pixels", "0", input, out},
        {"--max-memory", "many", input, out},
        {"-j", "0", input, out},
        {"--jobs=257", input, out},
        {"-j", "two", input, out},
        {"--format", "no-such", input, out},
        {"--no-such-option", input, out},
        {input, Path("out.no-such")},
        {input, Path("out")},
        {"--settings-dir", Path("missing"), input, out},
        {"--settings-dir", long_dir, input, out},
        {"-o", Path("missing/deeper"), input},
        {"-o", input, input},
        {"-o", root_},
    };
    for (const auto& args : cases) {
        const ToolResult r = RunTool(args);
        std::string text;
        for (const auto& a : args) text += a + " ";
        EXPECT_EQ(r.status, 2) << text << "\n" << r.err;
        EXPECT_NE(r.err.find("qz-noise: "), std::string::npos) << text;
        EXPECT_EQ(Listing(root_), std::vector<std::string>{"in.png"}) << text;
    }
}

TEST_F(CliTest, HelpAndVersion) {
    const ToolResult help = RunTool({"--help"});
    EXPECT_EQ(help.status, 0);
    for (const char* text : {"Usage: qz-noise", "-o DIR INPUT...", "--settings-dir", "--strength",
                             "--mode", "--quality", "--compression", "--max-pixels", "16-bit",
                             "8 bits"}) {
        EXPECT_NE(help.out.find(text), std::string::npos) << text;
    }
    // Each kind of noise, with its line, and --list-modes as scripts read it.
    std::string listed;
    for (const NoiseKind& kind : kNoiseKinds) {
        EXPECT_NE(help.out.find(std::string(kind.name) + " "), std::string::npos) << kind.name;
        EXPECT_NE(help.out.find(kind.description), std::string::npos) << kind.name;
        listed += std::to_string(kind.mode) + " " + kind.name + "\n";
    }
    const ToolResult modes = RunTool({"--list-modes"});
    EXPECT_EQ(modes.status, 0);
    EXPECT_EQ(modes.out, listed);
    const ToolResult version = RunTool({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string("qz-noise ") + QZ_NOISE_VERSION_TEXT + "\n");
}

// What --help and the usage errors say of formats is the registry's.
TEST_F(CliTest, HelpAndMessagesNameEveryFormat) {
    const ToolResult help = RunTool({"--help"});
    EXPECT_EQ(help.status, 0);
    for (const ImageFormat& format : ImageFormats()) {
        EXPECT_NE(help.out.find(std::string("\n  ") + format.name + " "), std::string::npos)
            << format.name;
        for (const char* ext : format.extensions) {
            if (ext != nullptr) {
                EXPECT_NE(help.out.find(std::string(" .") + ext), std::string::npos) << ext;
            }
        }
    }
    // The usage errors name every row that can be written, in the
    // registry's order: its names, and the first extension of each, which
    // new files are given.
    std::vector<std::string> names;
    std::vector<std::string> first_extensions;
    std::string listed;
    for (const ImageFormat& format : ImageFormats()) {
        if (!CanWrite(format)) continue;
        names.push_back(format.name);
        first_extensions.push_back(std::string(".") + format.extensions[0]);
        listed += format.name;
        for (const char* ext : format.extensions) {
            if (ext != nullptr) listed += std::string(" ") + ext;
        }
        listed += "\n";
    }
    ASSERT_GE(names.size(), 2u);
    // "a, b or c", as a sentence names them.
    const auto sentence = [](const std::vector<std::string>& words) {
        std::string text;
        for (size_t i = 0; i < words.size(); ++i) {
            if (i > 0) text += i + 1 == words.size() ? " or " : ", ";
            text += words[i];
        }
        return text;
    };
    const std::string input = Save("in.png", PatternImage(2, 2, false));
    // Names no row will ever have.
    const ToolResult format = RunTool({"--format", "no-such", input, Path("out.png")});
    EXPECT_NE(format.err.find("--format takes " + sentence(names) + ", not 'no-such'"),
              std::string::npos)
        << format.err;
    const ToolResult name = RunTool({input, Path("out.no-such")});
    EXPECT_NE(name.err.find("(use " + sentence(first_extensions) + ", or --format)"),
              std::string::npos)
        << name.err;
    // --list-formats as the completion reads it: a row a line, its name and
    // its extensions.
    const ToolResult list = RunTool({"--list-formats"});
    EXPECT_EQ(list.status, 0);
    EXPECT_EQ(list.out, listed);
}

// Netpbm's gray formats are refused as outputs, saying why, however they
// are asked for; PAM keeps alpha, as RGB_ALPHA.
TEST_F(CliTest, GrayNetpbmOutputsAreRefusedAndPamKeepsAlpha) {
    const Image picture = PatternImage(7, 5, true);
    const std::string input = Save("in.png", picture);
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    const std::string gray = "PGM holds only gray and the noise makes colour (write .ppm or .pam)";
    const Case refused[] = {
        {{input, Path("out.pgm")}, "cannot write '" + Path("out.pgm") + "': " + gray},
        {{input, Path("OUT.PBM")}, "cannot write '" + Path("OUT.PBM") +
                                       "': PBM holds only black and white and the noise makes "
                                       "colour (write .ppm or .pam)"},
        {{"--format", "pgm", input, Path("out.ppm")}, "--format takes " + FormatNames() + ", not 'pgm': " + gray},
    };
    for (const Case& c : refused) {
        const ToolResult r = RunTool(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err.rfind("qz-noise: " + c.says + "\n", 0), 0u) << r.err;
    }
    // In a batch the name comes from the input.
    WriteBytes(Path("gray.pgm"), {'P', '5', ' ', '1', ' ', '1', ' ', '2', '5', '5', '\n', 9});
    fs::create_directories(Path("out"));
    const ToolResult batch = RunTool({"-o", Path("out"), Path("gray.pgm")});
    EXPECT_EQ(batch.err, "qz-noise: " + Path("gray.pgm") + ": " + gray + ", or use --format\n");
    EXPECT_TRUE(Listing(Path("out")).empty());

    ExpectOk(RunTool({"--seed=3", input, Path("out.pam")}));
    const std::vector<uint8_t> pam = FileBytes(Path("out.pam"));
    const std::string head = "P7\nWIDTH 7\nHEIGHT 5\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
    ASSERT_GE(pam.size(), head.size());
    EXPECT_EQ(std::string(pam.begin(), pam.begin() + static_cast<std::ptrdiff_t>(head.size())), head);
    EXPECT_EQ(pam.size(), head.size() + 7 * 5 * 4);
    // The same pixels and alpha as PNG output, each pixel R G B A.
    ExpectOk(RunTool({"--seed=3", input, Path("out.png")}));
    const Image png = Load(Path("out.png"));
    ASSERT_EQ(png.alpha, picture.alpha);
    for (size_t i = 0; i < 7 * 5; ++i) {
        const uint8_t* p = &pam[head.size() + 4 * i];
        EXPECT_EQ(p[0], png.bgr[3 * i + 2]);
        EXPECT_EQ(p[1], png.bgr[3 * i + 1]);
        EXPECT_EQ(p[2], png.bgr[3 * i]);
        EXPECT_EQ(p[3], png.alpha[i]);
    }
    // Without alpha, TUPLTYPE RGB.
    const std::string opaque = Save("opaque.png", PatternImage(3, 2, false));
    ExpectOk(RunTool({opaque, Path("opaque.pam")}));
    const std::vector<uint8_t> rgb = FileBytes(Path("opaque.pam"));
    const std::string rgb_head = "P7\nWIDTH 3\nHEIGHT 2\nDEPTH 3\nMAXVAL 255\nTUPLTYPE RGB\nENDHDR\n";
    ASSERT_EQ(rgb.size(), rgb_head.size() + 3 * 2 * 3);
    EXPECT_EQ(std::string(rgb.begin(), rgb.begin() + static_cast<std::ptrdiff_t>(rgb_head.size())), rgb_head);
    // ImageMagick reads both, alpha or not, as PAM.
    if (std::system("command -v identify-im6.q16 >/dev/null 2>&1") == 0) {
        const std::string command = "identify-im6.q16 -format '%m %w %h %A|' '" + Path("out.pam") +
                                    "' '" + Path("opaque.pam") + "' > '" + Path("identified") + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
        const std::vector<uint8_t> said = FileBytes(Path("identified"));
        EXPECT_EQ(std::string(said.begin(), said.end()), "PAM 7 5 True|PAM 3 2 False|");
    }
}

// A JPEG of 12-bit samples is a variant the tool does not read, and says
// so, rather than calling the file damaged.
TEST_F(CliTest, TwelveBitJpegIsUnsupportedNotCorrupt) {
    std::vector<uint8_t> file;
    std::string error;
    ASSERT_TRUE(WriteImage(PatternImage(16, 8, false), Format("jpeg"), EncodeOptions{}, &file, &error));
    // The frame header (SOF0) as the extended sequential one, of 12 bits.
    size_t sof = 2;
    while (sof + 4 < file.size() && !(file[sof] == 0xFF && file[sof + 1] == 0xC0)) {
        sof += 2 + static_cast<size_t>(file[sof + 2] << 8 | file[sof + 3]);
    }
    ASSERT_LT(sof + 4, file.size());
    file[sof + 1] = 0xC1;
    file[sof + 4] = 12;
    WriteBytes(Path("deep.jpg"), file);
    const ToolResult r = RunTool({Path("deep.jpg"), Path("out.png")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "qz-noise: " + Path("deep.jpg") + ": unsupported JPEG (12-bit samples)\n");
    EXPECT_EQ(Listing(root_), std::vector<std::string>{"deep.jpg"});
}

TEST_F(CliTest, FileErrorsNameTheFileAndLeaveNoOutput) {
    fs::create_directories(Path("out"));
    const std::string good = Save("good.png", PatternImage(6, 6, false));
    std::vector<uint8_t> cut = FileBytes(good);
    cut.resize(cut.size() / 2);
    WriteBytes(Path("cut.png"), cut);
    WriteBytes(Path("text.bmp"), {'h', 'e', 'l', 'l', 'o'});
    fs::create_directories(Path("adir.png"));

    struct Case {
        std::string input;
        std::string output;
        std::string named;  // the file the message must name
    };
    const Case cases[] = {
        {Path("missing.png"), Path("out/a.png"), Path("missing.png")},
        {Path("cut.png"), Path("out/a.png"), Path("cut.png")},
        {Path("text.bmp"), Path("out/a.png"), Path("text.bmp")},
        {Path("adir.png"), Path("out/a.png"), Path("adir.png")},
        {good, Path("no/such/dir/a.png"), Path("no/such/dir/a.png")},
        {good, Path("adir.png"), Path("adir.png")},
    };
    for (const Case& c : cases) {
        ExpectFileError(RunTool({c.input, c.output}), c.named);
        EXPECT_TRUE(Listing(Path("out")).empty()) << c.input;
        EXPECT_EQ(Listing(root_),
                  (std::vector<std::string>{"adir.png", "cut.png", "good.png", "out", "text.bmp"}))
            << c.input;
    }
}

TEST_F(CliTest, DecodingLimitsRefuseLargeImagesUntilRaised) {
    // The limits bound pictures held whole, as one written as WebP is.
    const std::string input = Save("in.bmp", PatternImage(40, 25, false));
    const ToolResult refused = RunTool({"--max-pixels", "999", input, Path("out.webp")});
    ExpectFileError(refused, input);
    // The library says which limit; the tool names the option that sets it.
    EXPECT_NE(refused.err.find("image too large: 40 x 25 pixels, limit 999 pixels (see --max-pixels)"),
              std::string::npos)
        << refused.err;
    EXPECT_FALSE(fs::exists(Path("out.webp")));
    ExpectOk(RunTool({"--max-pixels", "1000", input, Path("out.webp")}));
    const ToolResult small = RunTool(
        {"--max-memory", "1", Save("big.bmp", PatternImage(700, 500, false)), Path("big.webp")});
    ExpectFileError(small, Path("big.bmp"));
    EXPECT_NE(small.err.find("limit 1 MiB (see --max-memory)"), std::string::npos) << small.err;
    // The WebP writer's own memory counts too: about 32 bytes a pixel.
    ExpectOk(RunTool({"--max-memory", "48", Path("big.bmp"), Path("big.webp")}));
}

// 16-bit samples are processed and written as 8-bit ones.
TEST_F(CliTest, SixteenBitPngIsWrittenWithEightBits) {
    Image image;
    const std::vector<uint8_t> source =
        FileBytes(std::string(QZ_TESTDATA_DIR) + "/pngsuite/basn2c16.png");
    if (source.empty()) GTEST_SKIP() << "no test data";
    ASSERT_TRUE(Decode(source, &image));
    WriteBytes(Path("deep.png"), source);
    ExpectOk(RunTool({"--settings-dir", SettingsDir("keep", {50, 0, 0, 0, 9, 0, 0, 0}),
                      Path("deep.png"), Path("out.png")}));
    const std::vector<uint8_t> out = FileBytes(Path("out.png"));
    ASSERT_GT(out.size(), 26u);
    EXPECT_EQ(out[24], 8) << "bit depth";
    EXPECT_EQ(out[25], 2) << "colour type";
    EXPECT_EQ(Load(Path("out.png")).bgr, image.bgr);
}

TEST_F(CliTest, OutputMayReplaceTheInputAndAFailureLeavesItAlone) {
    const Image original = PatternImage(12, 7, false);
    const std::string path = Save("photo.png", original);
    ExpectOk(RunTool({path, path}));
    EXPECT_EQ(Load(path).bgr, Filtered(original, NoiseSettings{50, 0}).bgr);

    WriteBytes(Path("broken.bmp"), {'B', 'M', 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
    const std::vector<uint8_t> before = FileBytes(Path("broken.bmp"));
    ExpectFileError(RunTool({Path("broken.bmp"), Path("broken.bmp")}), Path("broken.bmp"));
    EXPECT_EQ(FileBytes(Path("broken.bmp")), before);
    EXPECT_EQ(Listing(root_), (std::vector<std::string>{"broken.bmp", "photo.png"}));
}

TEST_F(CliTest, ExistingOutputKeepsItsPermissions) {
    const std::string input = Save("in.png", PatternImage(5, 5, false));
    WriteBytes(Path("out.png"), {1, 2, 3});
    fs::permissions(Path("out.png"), fs::perms::owner_read | fs::perms::owner_write |
                                         fs::perms::group_read);
    ExpectOk(RunTool({input, Path("out.png")}));
    struct stat st;
    ASSERT_EQ(stat(Path("out.png").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// Each file of a batch is a run of its own: the same result as when it is
// processed alone, and one bad file does not stop the others.
TEST_F(CliTest, BatchProcessesEachFileAsItsOwnRun) {
    fs::create_directories(Path("in"));
    fs::create_directories(Path("out"));
    const Image a = PatternImage(10, 10, false);
    const Image b = PatternImage(17, 3, true);
    Save("in/a.png", a);
    Save("in/b.bmp", b);
    WriteBytes(Path("in/bad.ppm"), {'P', '6', ' ', '9'});

    const ToolResult r = RunTool({"--strength", "70", "-o", Path("out"), Path("in/a.png"),
                                  Path("in/bad.ppm"), Path("in/b.bmp")});
    ExpectFileError(r, Path("in/bad.ppm"));
    EXPECT_EQ(Listing(Path("out")), (std::vector<std::string>{"a.png", "b.bmp"}));
    EXPECT_EQ(Load(Path("out/a.png")).bgr, Filtered(a, NoiseSettings{70, 0}).bgr);
    EXPECT_EQ(Load(Path("out/b.bmp")).bgr, Filtered(b, NoiseSettings{70, 0}).bgr);

    // With --format the outputs take its extension.
    ExpectOk(RunTool({"--strength=70", "--format", "ppm", "--output-dir", Path("out"),
                      Path("in/a.png"), Path("in/b.bmp")}));
    EXPECT_EQ(Listing(Path("out")),
              (std::vector<std::string>{"a.png", "a.ppm", "b.bmp", "b.ppm"}));
    EXPECT_EQ(Load(Path("out/b.ppm")).bgr, Load(Path("out/b.bmp")).bgr);

    // Two inputs of one name would overwrite each other's output.
    Save("a.png", a);
    const ToolResult twice = RunTool({"-o", Path("out"), Path("in/a.png"), Path("a.png")});
    EXPECT_EQ(twice.status, 2);
}

// -o creates its folder where the folder above it exists, as mkdir would;
// one level only, and a name taken by a file stays a usage error.
TEST_F(CliTest, OutputFolderIsCreatedInOneThatExists) {
    Save("a.png", PatternImage(6, 4, false));
    const ToolResult made = RunTool({"-v", "-o", Path("new"), Path("a.png")});
    EXPECT_EQ(made.status, 0) << Describe(made);
    EXPECT_EQ(Listing(Path("new")), std::vector<std::string>{"a.png"});
    EXPECT_EQ(made.err.rfind("qz-noise: " + Path("new") + ": folder created\n", 0), 0u) << made.err;
    // With a slash at its end too.
    ExpectOk(RunTool({"-o", Path("slashed") + "/", Path("a.png")}));
    EXPECT_EQ(Listing(Path("slashed")), std::vector<std::string>{"a.png"});
    // An existing folder is used as it is, and says nothing of it.
    const ToolResult again = RunTool({"-v", "-o", Path("new"), Path("a.png")});
    EXPECT_EQ(again.status, 0) << Describe(again);
    EXPECT_EQ(again.err.find("folder created"), std::string::npos) << again.err;

    struct Case {
        std::string dir;
        std::string says;
    };
    const Case refused[] = {
        {Path("missing/deeper"),
         "output directory '" + Path("missing/deeper") + "': no such folder '" + Path("missing") +
             "' to create it in"},
        {Path("a.png"), "output directory '" + Path("a.png") + "' is not a directory"},
        {Path("a.png/sub"), "output directory '" + Path("a.png/sub") + "': no such folder '" +
                                Path("a.png") + "' to create it in"},
    };
    for (const Case& c : refused) {
        const ToolResult r = RunTool({"-o", c.dir, Path("a.png")});
        EXPECT_EQ(r.status, 2) << c.dir;
        EXPECT_EQ(r.err.rfind("qz-noise: " + c.says + "\n", 0), 0u) << r.err;
    }
    EXPECT_EQ(Listing(root_), (std::vector<std::string>{"a.png", "new", "slashed"}));
}

// A batch run again with -n does only what the run before left undone, and
// -p gives each output its input's times, to the nanosecond.
TEST_F(CliTest, NoClobberSkipsOutputsThatExistAndPreserveTimestampsKeepsTimes) {
    fs::create_directories(Path("out"));
    Save("a.png", PatternImage(6, 4, false));
    Save("b.png", PatternImage(5, 3, false));
    WriteBytes(Path("out/a.png"), {'o', 'l', 'd'});
    const ToolResult r = RunTool({"-n", "-v", "-o", Path("out"), Path("a.png"), Path("b.png")});
    EXPECT_EQ(r.status, 0) << Describe(r);
    EXPECT_EQ(FileBytes(Path("out/a.png")), (std::vector<uint8_t>{'o', 'l', 'd'}));
    EXPECT_EQ(Load(Path("out/b.png")).bgr, Filtered(PatternImage(5, 3, false), NoiseSettings{50, 0}).bgr);
    EXPECT_EQ(r.err.rfind("qz-noise: " + Path("out/a.png") + ": exists, skipped\n", 0), 0u) << r.err;
    // Quiet without -v; a symbolic link counts as taken even when it leads nowhere.
    fs::create_symlink(Path("nowhere"), Path("link.png"));
    const ToolResult quiet = RunTool({"--no-clobber", Path("a.png"), Path("link.png")});
    ExpectOk(quiet);
    EXPECT_EQ(quiet.err, "");
    EXPECT_FALSE(fs::exists(Path("nowhere")));

    // A sequence that goes on from file to file goes on past a skipped one:
    // a run stopped after its first file and started again with -n writes
    // what the whole run wrote. The second picture is a WebP, read whole.
    fs::create_directories(Path("seq"));
    Save("c.webp", PatternImage(9, 4, false));
    const std::vector<std::string> files = {Path("a.png"), Path("c.webp"), Path("b.png")};
    std::vector<std::string> args = {"--continue-sequence", "--seed", "5", "-o", Path("seq")};
    args.insert(args.end(), files.begin(), files.end());
    ExpectOk(RunTool(args));
    const std::vector<uint8_t> second = FileBytes(Path("seq/c.webp"));
    const std::vector<uint8_t> third = FileBytes(Path("seq/b.png"));
    fs::remove(Path("seq/b.png"));
    args.insert(args.begin(), "-n");
    ExpectOk(RunTool(args));
    EXPECT_EQ(FileBytes(Path("seq/b.png")), third) << "after two skipped files";
    fs::remove(Path("seq/c.webp"));
    ExpectOk(RunTool(args));
    EXPECT_EQ(FileBytes(Path("seq/c.webp")), second) << "after one skipped file";
    EXPECT_EQ(FileBytes(Path("seq/b.png")), third);

    // Times from the input: a file's of long ago, to the nanosecond, set
    // again before each run since reading the input may move its access time.
    const std::vector<std::vector<std::string>> keeping = {
        {"-p", Path("a.png"), Path("kept.png")},
        {"--preserve-timestamps", "-o", Path("kept"), Path("a.png")},
    };
    for (size_t i = 0; i < keeping.size(); ++i) {
        const struct timespec times[2] = {{1000000000, 123456789}, {1200000000, 987654321}};
        ASSERT_EQ(utimensat(AT_FDCWD, Path("a.png").c_str(), times, 0), 0);
        ExpectOk(RunTool(keeping[i]));
        const std::string name = i == 0 ? Path("kept.png") : Path("kept/a.png");
        struct stat st;
        ASSERT_EQ(stat(name.c_str(), &st), 0);
        EXPECT_EQ(st.st_mtim.tv_sec, 1200000000) << name;
        EXPECT_EQ(st.st_mtim.tv_nsec, 987654321) << name;
        EXPECT_EQ(st.st_atim.tv_sec, 1000000000) << name;
        EXPECT_EQ(st.st_atim.tv_nsec, 123456789) << name;
    }
    ExpectOk(RunTool({Path("a.png"), Path("fresh.png")}));
    struct stat fresh;
    ASSERT_EQ(stat(Path("fresh.png").c_str(), &fresh), 0);
    EXPECT_GT(fresh.st_mtim.tv_sec, 1200000000) << "without -p an output is new";
}

// Files of a batch run at once, and a big picture's noise on several
// threads, change nothing a user can see: the same bytes in every output as
// lone runs write, and on a terminal the same progress bars and messages, each
// file's whole and in input order, as a run on one thread shows.
TEST_F(CliTest, BatchOnSeveralThreadsWritesAndSaysWhatOneThreadDoes) {
    fs::create_directories(Path("in"));
    std::vector<std::string> inputs;
    // Sizes from one pixel to pictures that are cut into bands (and, from
    // 8 MiB, faulted in on several threads before they are decoded); damaged
    // files between them, whose messages must stay in their place.
    const struct {
        const char* name;
        int32_t width;
        int32_t height;
    } files[] = {{"a.ppm", 1, 1},     {"b.png", 40, 31},   {"big1.ppm", 1700, 1300},
                 {"c.bmp", 301, 7},   {"bad1.ppm", 0, 0},  {"d.ppm", 3, 999},
                 {"big2.ppm", 2100, 1400}, {"bad2.png", 0, 0}, {"e.jpg", 64, 48}};
    for (const auto& f : files) {
        const std::string path = Path(std::string("in/") + f.name);
        if (f.width == 0) {
            WriteBytes(path, {'P', '6', ' ', '9'});
        } else {
            Save(std::string("in/") + f.name, PatternImage(f.width, f.height, false));
        }
        inputs.push_back(path);
    }
    ToolResult first;
    for (const char* jobs : {"1", "2", "4", "16"}) {
        SCOPED_TRACE(std::string("-j ") + jobs);
        const std::string out = Path(std::string("out") + jobs);
        fs::create_directories(out);
        std::vector<std::string> args = {"--mode", "brightness", "-j", jobs, "-o", out};
        args.insert(args.end(), inputs.begin(), inputs.end());
        const ToolResult r = RunToolOnTerminal(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("bad1.ppm"), std::string::npos) << r.err;
        for (const auto& f : files) {
            if (f.width == 0) continue;
            const std::string lone = Path(std::string("lone-") + f.name);
            if (!fs::exists(lone)) {
                ExpectOk(RunTool({"--mode", "brightness", "-j", "1",
                                  Path(std::string("in/") + f.name), lone}));
            }
            EXPECT_EQ(FileBytes(out + "/" + f.name), FileBytes(lone)) << f.name;
        }
        if (std::string(jobs) == "1") {
            first = r;
        } else {
            EXPECT_EQ(r.err, first.err);
        }
    }
}

// The figures a progress bar drew, in the order drawn.
std::vector<int> BarFigures(const std::string& err) {
    std::vector<int> figures;
    for (size_t at = err.find('%'); at != std::string::npos; at = err.find('%', at + 1)) {
        if (at >= 3) figures.push_back(std::stoi(err.substr(at - 3, 3)));
    }
    return figures;
}

TEST_F(CliTest, ProgressBarOnlyOnATerminal) {
    const std::string input = Save("in.png", PatternImage(16, 40, false));
    const ToolResult piped = RunTool({input, Path("a.png")});
    ExpectOk(piped);

    const ToolResult shown = RunToolOnTerminal({input, Path("b.png")});
    EXPECT_EQ(shown.status, 0);
    EXPECT_NE(shown.err.find("in.png ["), std::string::npos) << shown.err;
    EXPECT_NE(shown.err.find("  0%"), std::string::npos) << shown.err;
    // The figures only grow, and 100% comes once, last, when the file is
    // written.
    const std::vector<int> figures = BarFigures(shown.err);
    ASSERT_FALSE(figures.empty()) << shown.err;
    EXPECT_TRUE(std::is_sorted(figures.begin(), figures.end())) << shown.err;
    EXPECT_EQ(std::count(figures.begin(), figures.end(), 100), 1) << shown.err;
    EXPECT_EQ(figures.back(), 100);
    // A BMP goes out a row at a time: figures between the filter's end and
    // 100%.
    const ToolResult bmp = RunToolOnTerminal({input, Path("b.bmp")});
    EXPECT_EQ(bmp.status, 0);
    const int filter_end = ProgressStagesFor(*FindFormat("png"), *FindFormat("bmp")).filter_end;
    const std::vector<int> written = BarFigures(bmp.err);
    EXPECT_TRUE(std::any_of(written.begin(), written.end(),
                            [&](int f) { return f > filter_end && f < 100; }))
        << "no figure while writing: " << bmp.err;
    EXPECT_EQ(written.back(), 100);

    const ToolResult quiet = RunToolOnTerminal({"--quiet", input, Path("c.png")});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.err, "");
}

// The bar moves while the input is decoded: every reader reports as it goes,
// so figures below the filter's start (where reading ends) appear before it,
// whatever the file's layout. Written as BMP, reading takes most of the bar.
TEST_F(CliTest, ProgressBarMovesWhileTheInputIsRead) {
    const Image original = PatternImage(640, 960, false);
    Save("in.ppm", original);
    const bool convert = std::system("command -v convert-im6.q16 >/dev/null 2>&1") == 0;
    const struct {
        const char* file;
        const char* convert;  // how convert-im6.q16 makes it from in.ppm; null: written here
    } cases[] = {
        {"in.png", nullptr},
        {"in.jpg", nullptr},
        {"interlaced.png", "-interlace PNG"},
        {"progressive.jpg", "-interlace Plane -quality 90"},
        {"in.bmp", nullptr},
        {"in.ppm", nullptr},
        {"in.tif", nullptr},
        {"tiled.tif", "-define tiff:tile-geometry=32x32 -compress zip"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        if (c.convert == nullptr) {
            Save(c.file, original);
        } else if (!convert) {
            std::printf("convert-im6.q16 is not installed (Debian: imagemagick): %s skipped\n", c.file);
            continue;
        } else {
            const std::string command = "convert-im6.q16 " + Path("in.ppm") + " " + c.convert + " " +
                                        Path(c.file);
            ASSERT_EQ(std::system(command.c_str()), 0) << command;
        }
        const ImageFormat* format = FindFormat(fs::path(c.file).extension().string().substr(1));
        ASSERT_NE(format, nullptr);
        const int read_end = ProgressStagesFor(*format, *FindFormat("bmp")).read_end;
        ASSERT_GT(read_end, 5) << "reading should take a good part of the bar";

        const ToolResult r = RunToolOnTerminal({Path(c.file), Path("out.bmp")});
        EXPECT_EQ(r.status, 0) << r.err;
        const std::vector<int> figures = BarFigures(r.err);
        ASSERT_FALSE(figures.empty()) << r.err;
        EXPECT_EQ(figures.front(), 0) << r.err;
        EXPECT_TRUE(std::is_sorted(figures.begin(), figures.end())) << r.err;
        const size_t while_read = static_cast<size_t>(std::count_if(
            figures.begin(), figures.end(), [&](int f) { return f > 0 && f < read_end; }));
        EXPECT_GE(while_read, 2u) << "the bar stood still while the input was read: " << r.err;
        EXPECT_NE(std::find(figures.begin(), figures.end(), read_end), figures.end()) << r.err;
        EXPECT_EQ(std::count(figures.begin(), figures.end(), 100), 1) << r.err;
        EXPECT_EQ(figures.back(), 100) << r.err;
    }
}

// 100% means the output is there: a run that fails while reading or while
// writing stops the bar short of it, and its message starts a line of its
// own. A bar drawn never reaches standard output, even when the picture
// goes there.
TEST_F(CliTest, ProgressBarEndsWithTheOutput) {
    const Image original = PatternImage(64, 300, false);
    const std::string png = Save("in.png", original);
    std::vector<uint8_t> cut = FileBytes(png);
    cut.resize(cut.size() * 2 / 3);
    WriteBytes(Path("cut.png"), cut);
    struct Failure {
        std::vector<std::string> args;
        std::string says;
    };
    std::vector<Failure> failures = {{{Path("cut.png"), Path("out.bmp")}, "cut.png: truncated"}};
    const std::string full = DeviceOutput(root_, Device::kFull);
    if (!full.empty()) failures.push_back({{png, full, "--format", "bmp"}, full + ": "});
    for (const auto& f : failures) {
        SCOPED_TRACE(f.args[0] + " " + f.args[1]);
        const ToolResult r = RunToolOnTerminal(f.args);
        EXPECT_EQ(r.status, 1);
        const std::vector<int> figures = BarFigures(r.err);
        ASSERT_FALSE(figures.empty()) << r.err;
        EXPECT_TRUE(std::is_sorted(figures.begin(), figures.end())) << r.err;
        EXPECT_LT(figures.back(), 100) << r.err;
        const size_t message = r.err.find("qz-noise: ");
        ASSERT_NE(message, std::string::npos) << r.err;
        EXPECT_NE(r.err.find(f.says, message), std::string::npos) << r.err;
        ASSERT_GT(message, 0u) << r.err;
        EXPECT_EQ(r.err[message - 1], '\n') << r.err;
    }
    EXPECT_FALSE(fs::exists(Path("out.bmp")));
    if (!full.empty()) {
        EXPECT_TRUE(fs::is_character_file(full)) << full << " was replaced";
    }

    ExpectOk(RunTool({png, Path("file.bmp")}));
    const ToolResult streamed = RunToolOnTerminal({png, "-", "--format", "bmp"}, Path("stdout"));
    EXPECT_EQ(streamed.status, 0) << streamed.err;
    EXPECT_EQ(BarFigures(streamed.err).back(), 100) << streamed.err;
    EXPECT_EQ(FileBytes(Path("stdout")), FileBytes(Path("file.bmp")));
}

// --- standard input and output ---------------------------------------------------

// "-" reads standard input (its format from its content) and writes standard
// output (its format from --format): the same bytes as files give, and
// nothing else on standard output, whatever is said on standard error.
TEST_F(CliTest, DashIsStandardInputAndOutput) {
    const Image original = PatternImage(31, 17, true);
    const std::string input = Save("in.png", original);
    const std::vector<uint8_t> png = FileBytes(input);
    ExpectOk(RunTool({input, Path("file.bmp")}));
    const std::vector<uint8_t> file_output = FileBytes(Path("file.bmp"));

    struct Case {
        std::vector<std::string> args;
        bool feed;  // the PNG on standard input
    };
    const Case cases[] = {
        {{input, "-", "--format", "bmp"}, false},
        {{"-", "-", "--format=bmp"}, true},
        {{"-v", "-", "--format", "bmp", "--", "-"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        const ToolResult r = RunToolWithStreams(c.args, c.feed ? png : std::vector<uint8_t>());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(std::vector<uint8_t>(r.out.begin(), r.out.end()) == file_output)
            << "standard output holds " << r.out.size() << " bytes, the file " << file_output.size();
    }
    // Standard input to a file.
    const ToolResult to_file = RunToolWithStreams({"-", Path("piped.bmp")}, png);
    ExpectOk(to_file);
    EXPECT_EQ(FileBytes(Path("piped.bmp")), file_output);
    EXPECT_EQ(to_file.out, "");

    // No format for standard output: a usage error, nothing written.
    const ToolResult no_format = RunToolWithStreams({input, "-"}, {});
    EXPECT_EQ(no_format.status, 2) << no_format.err;
    EXPECT_NE(no_format.err.find("--format"), std::string::npos) << no_format.err;
    EXPECT_EQ(no_format.out, "");
    // Standard input obeys the same size limit as a file, and messages name it.
    std::vector<uint8_t> big = png;
    big.resize((size_t{1} << 20) + 1, 0);
    const ToolResult too_big = RunToolWithStreams({"--max-memory", "1", "-", Path("big.bmp")}, big);
    ExpectFileError(too_big, "standard input");
    EXPECT_NE(too_big.err.find("too large"), std::string::npos) << too_big.err;
    ExpectFileError(RunToolWithStreams({"-", Path("empty.bmp")}, {}), "standard input");
    EXPECT_FALSE(fs::exists(Path("big.bmp")));
    EXPECT_FALSE(fs::exists(Path("empty.bmp")));
    // In a batch standard input has no name to be written under.
    fs::create_directories(Path("out"));
    EXPECT_EQ(RunToolWithStreams({"-o", Path("out"), "-"}, png).status, 2);
}

// --- the random state --------------------------------------------------------------

// --seed is the state the run starts from: the library's run from that state,
// the default being the module's fresh thread (1).
TEST_F(CliTest, SeedIsTheStateTheRunStartsFrom) {
    const Image original = PatternImage(23, 19, false);
    const std::string input = Save("in.png", original);
    for (const uint32_t seed : {0u, 1u, 2u, 0x80000000u, 4294967295u}) {
        SCOPED_TRACE(seed);
        ExpectOk(RunTool({"--seed", std::to_string(seed), input, Path("out.png")}));
        Image expected = original;
        uint32_t state = seed;
        ASSERT_EQ(RunFilterOnImageFrom(&expected, NoiseSettings{50, 0}, &state, nullptr), 1);
        EXPECT_EQ(Load(Path("out.png")).bgr, expected.bgr);
    }
    ExpectOk(RunTool({input, Path("default.png")}));
    ExpectOk(RunTool({"--seed=1", input, Path("one.png")}));
    EXPECT_EQ(FileBytes(Path("default.png")), FileBytes(Path("one.png")));
    ExpectOk(RunTool({"--seed=2", input, Path("two.png")}));
    EXPECT_NE(Load(Path("two.png")).bgr, Load(Path("one.png")).bgr);

    for (const char* bad : {"-1", "4294967296", "1e3", "", "0x10"}) {
        const ToolResult r = RunTool({"--seed", bad, input, Path("bad.png")});
        EXPECT_EQ(r.status, 2) << bad;
        EXPECT_NE(r.err.find("--seed"), std::string::npos) << r.err;
    }
}

// Frames of equal width stacked into one picture are one run's rows top
// first: a batch with --continue-sequence must give each frame what that
// run gave its rows. Without it each frame starts from the seed again; a
// file that cannot be read takes no numbers.
TEST_F(CliTest, ContinueSequenceCarriesTheStateFromFileToFile) {
    fs::create_directories(Path("in"));
    fs::create_directories(Path("out"));
    const int32_t width = 13;
    const int32_t heights[] = {5, 1, 9};
    Image stacked;
    stacked.width = width;
    std::vector<std::string> inputs;
    for (size_t i = 0; i < 3; ++i) {
        Image frame = PatternImage(width, heights[i], false);
        for (uint8_t& v : frame.bgr) v = static_cast<uint8_t>(v + 40 * i);
        stacked.bgr.insert(stacked.bgr.end(), frame.bgr.begin(), frame.bgr.end());
        stacked.height += heights[i];
        inputs.push_back(Save("in/f" + std::to_string(i) + ".png", frame));
        if (i == 0) WriteBytes(Path("in/broken.png"), {0x89, 'P', 'N', 'G'});
        if (i == 0) inputs.push_back(Path("in/broken.png"));
    }
    for (const uint32_t seed : {1u, 987654321u}) {
        SCOPED_TRACE(seed);
        std::vector<std::string> args = {"--continue-sequence", "--seed", std::to_string(seed),
                                         "-qo", Path("out")};
        args.insert(args.end(), inputs.begin(), inputs.end());
        ExpectFileError(RunTool(args), Path("in/broken.png"));
        Image expected = stacked;
        uint32_t state = seed;
        ASSERT_EQ(RunFilterOnImageFrom(&expected, NoiseSettings{50, 0}, &state, nullptr), 1);
        std::vector<uint8_t> got;
        for (int i = 0; i < 3; ++i) {
            const PixelBytes frame = Load(Path("out/f" + std::to_string(i) + ".png")).bgr;
            got.insert(got.end(), frame.begin(), frame.end());
        }
        EXPECT_EQ(got, expected.bgr);
    }
    // Without the option every frame is a first run from the seed.
    std::vector<std::string> args = {"--seed", "7", "-o", Path("out")};
    args.insert(args.end(), inputs.begin(), inputs.end());
    ExpectFileError(RunTool(args), Path("in/broken.png"));
    for (size_t i = 0; i < 3; ++i) {
        Image expected = Load(inputs[i == 0 ? 0 : i + 1]);
        uint32_t state = 7;
        ASSERT_EQ(RunFilterOnImageFrom(&expected, NoiseSettings{50, 0}, &state, nullptr), 1);
        EXPECT_EQ(Load(Path("out/f" + std::to_string(i) + ".png")).bgr, expected.bgr) << i;
    }
}

// --- habits of the command line ----------------------------------------------------

// Options as getopt_long takes them: bundled letters with a value last,
// --name=value, unambiguous prefixes, options after the files, and "--"
// before a file whose name starts with a dash.
TEST_F(CliTest, OptionsParseAsGetoptLongDoes) {
    fs::create_directories(Path("out"));
    const Image original = PatternImage(9, 8, false);
    const std::string input = Save("in.png", original);
    Save("-dash.png", original);
    const PixelBytes expected = Filtered(original, NoiseSettings{70, 1}).bgr;

    const std::vector<std::vector<std::string>> forms = {
        {"--strength", "70", "--mode", "brightness", input, Path("a.png")},
        {"--strength=70", "--mode=brightness", input, Path("a.png")},
        {"--stre=70", "--mo", "brightness", input, Path("a.png")},  // --str is also --strip
        {input, Path("a.png"), "--strength", "70", "--mode", "brightness"},
        {"-qvo", Path("out"), "--strength", "70", "--mode", "brightness", input},
        {"-qo" + Path("out"), "--strength", "70", "--mode", "brightness", input},
    };
    for (const auto& args : forms) {
        std::string text;
        for (const auto& a : args) text += a + " ";
        SCOPED_TRACE(text);
        fs::remove(Path("a.png"));
        fs::remove(Path("out/in.png"));
        const ToolResult r = RunTool(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");
        const bool batch = args[0].compare(0, 3, "-qo") == 0 || args[0] == "-qvo";
        EXPECT_EQ(Load(batch ? Path("out/in.png") : Path("a.png")).bgr, expected);
    }
    // After "--" a name that starts with a dash is a file.
    const std::string cwd = fs::current_path();
    fs::current_path(root_);
    const ToolResult dashed = RunTool({"--strength", "70", "--mode", "brightness", "--",
                                       "-dash.png", "-out.png"});
    fs::current_path(cwd);
    ExpectOk(dashed);
    EXPECT_EQ(Load(Path("-out.png")).bgr, expected);
}

// A mistyped option is named, with the nearest known one when it is close.
TEST_F(CliTest, UnknownOptionsSuggestTheNearestKnownOne) {
    const std::string input = Save("in.png", PatternImage(4, 4, false));
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{"--strenght", "5"}, "unknown option '--strenght' (did you mean --strength?)"},
        {{"--stregth=5"}, "unknown option '--stregth' (did you mean --strength?)"},
        {{"-strength", "5"}, "unknown option '-strength' (did you mean --strength?)"},
        {{"--verbsoe"}, "(did you mean --verbose?)"},
        {{"--contine-sequence"}, "(did you mean --continue-sequence?)"},
        {{"--max", "5"}, "option '--max' is ambiguous (--max-pixels, --max-memory)"},
        {{"--quiet=yes"}, "option '--quiet' takes no value"},
        {{"-qx"}, "unknown option '-x'"},
        {{"--banana"}, "unknown option '--banana'\n"},
        {{"--seed"}, "option --seed needs a value"},
        {{"-q", "-o"}, "option -o needs a value"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {input, Path("out.png")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ToolResult r = RunTool(args);
        EXPECT_EQ(r.status, 2) << c.args[0];
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args[0] << ": " << r.err;
        EXPECT_FALSE(fs::exists(Path("out.png")));
    }
}

// -v: one line per file done, on standard error, with what was done.
TEST_F(CliTest, VerboseSaysOneLinePerFile) {
    fs::create_directories(Path("out"));
    Save("a.png", PatternImage(12, 5, false));
    Save("b.bmp", PatternImage(3, 30, false));
    const ToolResult r = RunTool({"-v", "--seed", "42", "--continue-sequence", "--strength", "33",
                                  "--mode", "brightness", "-o", Path("out"), Path("a.png"),
                                  Path("b.bmp")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    ASSERT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
    const std::string first = r.err.substr(0, r.err.find('\n'));
    const std::string second = r.err.substr(first.size() + 1);
    for (const std::string& text :
         std::vector<std::string>{Path("a.png") + " -> " + Path("out/a.png") + ": 12x5",
                                  "brightness noise", "strength 33", "seed 42", "kernel "}) {
        EXPECT_NE(first.find(text), std::string::npos) << text << " in " << first;
    }
    EXPECT_NE(second.find(Path("b.bmp") + " -> " + Path("out/b.bmp") + ": 3x30"), std::string::npos)
        << second;
    // The second file starts where the first left the sequence.
    EXPECT_EQ(second.find("seed 42,"), std::string::npos) << second;
    EXPECT_EQ(second.back(), '\n');
    EXPECT_NE(second.find(" s\n"), std::string::npos) << second;
}

// --help, --version and --list-modes whose standard output is full.
TEST_F(CliTest, HelpAndVersionReportAFailedWrite) {
    const std::string device = DeviceOutput(root_, Device::kFull);
    if (device.empty()) GTEST_SKIP() << "no device node can be made in " << root_;
    for (const char* option : {"--help", "--version", "--list-modes", "--list-formats"}) {
        ToolSetup full;
        full.stdout_path = device;
        const ToolResult r = RunToolWithStreams({option}, {}, full);
        EXPECT_EQ(r.status, 1) << option;
        EXPECT_NE(r.err.find("cannot write"), std::string::npos) << option << ": " << r.err;
    }
}

// Messages that point at what to change: the input in a batch whose output
// format its name cannot tell, -o for an OUTPUT that is a folder, and an
// OS/2 bitmap array as a BMP variant the reader does not take.
TEST_F(CliTest, MessagesNameWhatToChange) {
    fs::create_directories(Path("out"));
    fs::create_directories(Path("folder"));
    const std::string input = Save("in.png", PatternImage(4, 4, false));
    WriteBytes(Path("scan"), FileBytes(input));
    std::vector<uint8_t> array = {'B', 'A', 40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const std::vector<uint8_t> bmp = FileBytes(Save("inner.bmp", PatternImage(2, 2, false)));
    array.insert(array.end(), bmp.begin(), bmp.end());
    WriteBytes(Path("os2.bmp"), array);

    const ToolResult batch = RunTool({"-o", Path("out"), Path("scan")});
    ExpectFileError(batch, Path("scan"));
    EXPECT_EQ(batch.err.find(Path("out")), std::string::npos) << batch.err;

    const ToolResult folder = RunTool({input, Path("folder")});
    ExpectFileError(folder, Path("folder"));
    EXPECT_NE(folder.err.find("use -o DIR"), std::string::npos) << folder.err;

    const ToolResult os2 = RunTool({Path("os2.bmp"), Path("out/os2.png")});
    ExpectFileError(os2, Path("os2.bmp"));
    EXPECT_NE(os2.err.find("unsupported BMP variant (OS/2 bitmap array)"), std::string::npos)
        << os2.err;
    EXPECT_TRUE(Listing(Path("out")).empty());
    EXPECT_TRUE(Listing(Path("folder")).empty());
}

// QZ_NOISE_CPU=plain makes the shipped tool take every plain path (noise,
// row conversions, PNG filter, and the unfilter of the PNG read), which give
// the same bytes as the kernels the processor runs, into every format and for
// every kind of noise.
TEST_F(CliTest, PlainPathsGiveTheKernelsBytes) {
    const std::string input = Save("in.png", PatternImage(333, 7, true));
    ToolSetup plain;
    plain.environment = {{kCpuEnvironmentVariable, kCpuPlainValue}};
    for (const NoiseKind& kind : kNoiseKinds) {
        for (const ImageFormat& format : ImageFormats()) {
            if (!CanWrite(format)) continue;
            SCOPED_TRACE(std::string(kind.name) + " to " + format.name);
            const std::string name = std::string(kind.name) + "." + format.extensions[0];
            const std::vector<std::string> args = {"-v", "--mode", kind.name, input};
            std::vector<std::string> fast_args = args, plain_args = args;
            fast_args.push_back(Path("fast-" + name));
            plain_args.push_back(Path("plain-" + name));
            const ToolResult fast = RunTool(fast_args);
            ASSERT_EQ(fast.status, 0) << Describe(fast);
            const ToolResult slow = RunTool(plain_args, plain);
            ASSERT_EQ(slow.status, 0) << Describe(slow);
            EXPECT_NE(slow.err.find("kernel plain,"), std::string::npos) << slow.err;
            EXPECT_EQ(FileBytes(Path("fast-" + name)), FileBytes(Path("plain-" + name)));
        }
    }
}

}  // namespace
