// SPDX-License-Identifier: MIT
// The readers against real files made by others: every bad BMP and corrupt
// PNG is refused with a one-line message naming the file, every good one
// gives the right picture, and the questionable ones give the right picture
// or say "unsupported". Never a crash.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "image.h"
#include "run_tool.h"
#include "tool_test_util.h"

namespace fs = std::filesystem;

namespace {

// The folder is set by the build. The data may be absent, so each test first asks HaveTestData and
// skips itself if there is none.
const std::string kTestData = QZ_TESTDATA_DIR;

// One picture and what decoding it must give. Files that store the same picture in different ways
// carry the same sum, as basi0g01.png and basn0g01.png do.
struct Reference {
    // Keeps the suite's folder in front, as in "pngsuite/basi0g01.png".
    // EveryGoodPngSuiteFileIsAReference builds the same form to look a file up.
    const char* file;  // under the test data folder
    int32_t width;
    int32_t height;
    uint64_t sum;  // PictureSum
};

// Made by reference_sums.py from an independent decoder's pixels.
const Reference kReferences[] = {
    {"pngsuite/basi0g01.png", 32, 32, 0xF76AB9C2CC275B5DULL},
    {"pngsuite/basi0g02.png", 32, 32, 0x100BBCF53D1FD325ULL},
    {"pngsuite/basi0g04.png", 32, 32, 0xCA83A263DA76AB25ULL},
    {"pngsuite/basi0g08.png", 32, 32, 0x11ED8979CE4D7B4DULL},
    {"pngsuite/basi0g16.png", 32, 32, 0x785E25109704327CULL},
    {"pngsuite/basi2c08.png", 32, 32, 0x2DE60FEB1A868F25ULL},
    {"pngsuite/basi2c16.png", 32, 32, 0xCBE929D4932A4B2BULL},
    {"pngsuite/basi3p01.png", 32, 32, 0x3A3A32B7F05FDF25ULL},
    {"pngsuite/basi3p02.png", 32, 32, 0x8406BBB5DE70CB25ULL},
    {"pngsuite/basi3p04.png", 32, 32, 0x6A1757428F1EEF85ULL},
    {"pngsuite/basi3p08.png", 32, 32, 0x8B7CCF2BCE013065ULL},
    {"pngsuite/basi4a08.png", 32, 32, 0x4B4E70FC7720494DULL},
    {"pngsuite/basi4a16.png", 32, 32, 0x3FD7053B16AC1F45ULL},
    {"pngsuite/basi6a08.png", 32, 32, 0x302EA0FE6B151E7DULL},
    {"pngsuite/basi6a16.png", 32, 32, 0xD5348D038911A5D1ULL},
    {"pngsuite/basn0g01.png", 32, 32, 0xF76AB9C2CC275B5DULL},
    {"pngsuite/basn0g02.png", 32, 32, 0x100BBCF53D1FD325ULL},
    {"pngsuite/basn0g04.png", 32, 32, 0xCA83A263DA76AB25ULL},
    {"pngsuite/basn0g08.png", 32, 32, 0x11ED8979CE4D7B4DULL},
    {"pngsuite/basn0g16.png", 32, 32, 0x785E25109704327CULL},
    {"pngsuite/basn2c08.png", 32, 32, 0x2DE60FEB1A868F25ULL},
    {"pngsuite/basn2c16.png", 32, 32, 0xCBE929D4932A4B2BULL},
    {"pngsuite/basn3p01.png", 32, 32, 0x3A3A32B7F05FDF25ULL},
    {"pngsuite/basn3p02.png", 32, 32, 0x8406BBB5DE70CB25ULL},
    {"pngsuite/basn3p04.png", 32, 32, 0x6A1757428F1EEF85ULL},
    {"pngsuite/basn3p08.png", 32, 32, 0x8B7CCF2BCE013065ULL},
    {"pngsuite/basn4a08.png", 32, 32, 0x4B4E70FC7720494DULL},
    {"pngsuite/basn4a16.png", 32, 32, 0x3FD7053B16AC1F45ULL},
    {"pngsuite/basn6a08.png", 32, 32, 0x302EA0FE6B151E7DULL},
    {"pngsuite/basn6a16.png", 32, 32, 0xD5348D038911A5D1ULL},
    {"pngsuite/bgai4a08.png", 32, 32, 0x4B4E70FC7720494DULL},
    {"pngsuite/bgai4a16.png", 32, 32, 0x3FD7053B16AC1F45ULL},
    {"pngsuite/bgan6a08.png", 32, 32, 0x302EA0FE6B151E7DULL},
    {"pngsuite/bgan6a16.png", 32, 32, 0xD5348D038911A5D1ULL},
    {"pngsuite/bgbn4a08.png", 32, 32, 0x4B4E70FC7720494DULL},
    {"pngsuite/bggn4a16.png", 32, 32, 0x3FD7053B16AC1F45ULL},
    {"pngsuite/bgwn6a08.png", 32, 32, 0x302EA0FE6B151E7DULL},
    {"pngsuite/bgyn6a16.png", 32, 32, 0xD5348D038911A5D1ULL},
    {"pngsuite/ccwn2c08.png", 32, 32, 0x850F8885BD760A78ULL},
    {"pngsuite/ccwn3p08.png", 32, 32, 0x1FCDDDF859E2B6DEULL},
    {"pngsuite/cdfn2c08.png", 8, 32, 0x069BA768F4D0F825ULL},
    {"pngsuite/cdhn2c08.png", 32, 8, 0xCE77DEB9A5B65D1DULL},
    {"pngsuite/cdsn2c08.png", 8, 8, 0xEBF75BB0B690B9FBULL},
    {"pngsuite/cdun2c08.png", 32, 32, 0x1CC52740C9CBE003ULL},
    {"pngsuite/ch1n3p04.png", 32, 32, 0x6A1757428F1EEF85ULL},
    {"pngsuite/ch2n3p08.png", 32, 32, 0x8B7CCF2BCE013065ULL},
    {"pngsuite/cm0n0g04.png", 32, 32, 0x08BCCC3A3948B1CCULL},
    {"pngsuite/cm7n0g04.png", 32, 32, 0x08BCCC3A3948B1CCULL},
    {"pngsuite/cm9n0g04.png", 32, 32, 0x08BCCC3A3948B1CCULL},
    {"pngsuite/cs3n2c16.png", 32, 32, 0x69206ED179EFBD25ULL},
    {"pngsuite/cs3n3p08.png", 32, 32, 0xD7B89E0946B83625ULL},
    {"pngsuite/cs5n2c08.png", 32, 32, 0x94AABC00593DFE25ULL},
    {"pngsuite/cs5n3p08.png", 32, 32, 0x94AABC00593DFE25ULL},
    {"pngsuite/cs8n2c08.png", 32, 32, 0xF95DC57B714B0E25ULL},
    {"pngsuite/cs8n3p08.png", 32, 32, 0xF95DC57B714B0E25ULL},
    {"pngsuite/ct0n0g04.png", 32, 32, 0x08BCCC3A3948B1CCULL},
    {"pngsuite/ct1n0g04.png", 32, 32, 0x08BCCC3A3948B1CCULL},
    {"pngsuite/cten0g04.png", 32, 32, 0xC7DE847152C448A5ULL},
    {"pngsuite/ctfn0g04.png", 32, 32, 0xCA03564EAB171C25ULL},
    {"pngsuite/ctgn0g04.png", 32, 32, 0x4F6CD729CA8BBA25ULL},
    {"pngsuite/cthn0g04.png", 32, 32, 0xD49E1725C76B4765ULL},
    {"pngsuite/ctjn0g04.png", 32, 32, 0xA745DF601C9F6D25ULL},
    {"pngsuite/ctzn0g04.png", 32, 32, 0x08BCCC3A3948B1CCULL},
    {"pngsuite/exif2c08.png", 32, 32, 0x69CB414ED10E95E1ULL},
    {"pngsuite/f00n0g08.png", 32, 32, 0x08DBCABB1EC33C0BULL},
    {"pngsuite/f00n2c08.png", 32, 32, 0x1FCEB9EE0E7F3F56ULL},
    {"pngsuite/f01n0g08.png", 32, 32, 0x112B578EE0D786A0ULL},
    {"pngsuite/f01n2c08.png", 32, 32, 0xD50070E964239996ULL},
    {"pngsuite/f02n0g08.png", 32, 32, 0xECE37B00CAF68734ULL},
    {"pngsuite/f02n2c08.png", 32, 32, 0x57CB16A744F9141CULL},
    {"pngsuite/f03n0g08.png", 32, 32, 0x177C5B12F92F2582ULL},
    {"pngsuite/f03n2c08.png", 32, 32, 0xF10805E234F5AD00ULL},
    {"pngsuite/f04n0g08.png", 32, 32, 0x8560753F4290C78DULL},
    {"pngsuite/f04n2c08.png", 32, 32, 0xE6DA88907A9E25AEULL},
    {"pngsuite/f99n0g04.png", 32, 32, 0x912A1204BB211775ULL},
    {"pngsuite/g03n0g16.png", 32, 32, 0xF4328D3202BA75F7ULL},
    {"pngsuite/g03n2c08.png", 32, 32, 0x6CCCA5A13995030AULL},
    {"pngsuite/g03n3p04.png", 32, 32, 0x6620B5371402698EULL},
    {"pngsuite/g04n0g16.png", 32, 32, 0x8032B34C4BC39C80ULL},
    {"pngsuite/g04n2c08.png", 32, 32, 0xD8C6F123C22DB3BAULL},
    {"pngsuite/g04n3p04.png", 32, 32, 0x5786D5FC49F9C76DULL},
    {"pngsuite/g05n0g16.png", 32, 32, 0x20F07EC5E76F7837ULL},
    {"pngsuite/g05n2c08.png", 32, 32, 0x63EA93FDA46BB8EAULL},
    {"pngsuite/g05n3p04.png", 32, 32, 0xF224A9C6117F31D8ULL},
    {"pngsuite/g07n0g16.png", 32, 32, 0xCFD3FCA2F9C21FA4ULL},
    {"pngsuite/g07n2c08.png", 32, 32, 0xA50078D221338B6CULL},
    {"pngsuite/g07n3p04.png", 32, 32, 0x6CB7A30753D22334ULL},
    {"pngsuite/g10n0g16.png", 32, 32, 0x366901B4758CA787ULL},
    {"pngsuite/g10n2c08.png", 32, 32, 0x47F055CE76653DEBULL},
    {"pngsuite/g10n3p04.png", 32, 32, 0x2C6CF521F6F5902AULL},
    {"pngsuite/g25n0g16.png", 32, 32, 0x0E89370B184AB4CFULL},
    {"pngsuite/g25n2c08.png", 32, 32, 0x6210390E8CF6795AULL},
    {"pngsuite/g25n3p04.png", 32, 32, 0x21F5D666E2286166ULL},
    {"pngsuite/oi1n0g16.png", 32, 32, 0x785E25109704327CULL},
    {"pngsuite/oi1n2c16.png", 32, 32, 0xCBE929D4932A4B2BULL},
    {"pngsuite/oi2n0g16.png", 32, 32, 0x785E25109704327CULL},
    {"pngsuite/oi2n2c16.png", 32, 32, 0xCBE929D4932A4B2BULL},
    {"pngsuite/oi4n0g16.png", 32, 32, 0x785E25109704327CULL},
    {"pngsuite/oi4n2c16.png", 32, 32, 0xCBE929D4932A4B2BULL},
    {"pngsuite/oi9n0g16.png", 32, 32, 0x785E25109704327CULL},
    {"pngsuite/oi9n2c16.png", 32, 32, 0xCBE929D4932A4B2BULL},
    {"pngsuite/pp0n2c16.png", 32, 32, 0xCBE929D4932A4B2BULL},
    {"pngsuite/pp0n6a08.png", 32, 32, 0xE547FC33BEB05725ULL},
    {"pngsuite/ps1n0g08.png", 32, 32, 0x11ED8979CE4D7B4DULL},
    {"pngsuite/ps1n2c16.png", 32, 32, 0xCBE929D4932A4B2BULL},
    {"pngsuite/ps2n0g08.png", 32, 32, 0x11ED8979CE4D7B4DULL},
    {"pngsuite/ps2n2c16.png", 32, 32, 0xCBE929D4932A4B2BULL},
    {"pngsuite/s01i3p01.png", 1, 1, 0x6960DB6491CBFED3ULL},
    {"pngsuite/s01n3p01.png", 1, 1, 0x6960DB6491CBFED3ULL},
    {"pngsuite/s02i3p01.png", 2, 2, 0x749B9CE4CDE19A85ULL},
    {"pngsuite/s02n3p01.png", 2, 2, 0x749B9CE4CDE19A85ULL},
    {"pngsuite/s03i3p01.png", 3, 3, 0x6D3747D6AA0BCBEEULL},
    {"pngsuite/s03n3p01.png", 3, 3, 0x6D3747D6AA0BCBEEULL},
    {"pngsuite/s04i3p01.png", 4, 4, 0x9FA8FDCD01A4F6E5ULL},
    {"pngsuite/s04n3p01.png", 4, 4, 0x9FA8FDCD01A4F6E5ULL},
    {"pngsuite/s05i3p02.png", 5, 5, 0xD230CCFC8521D252ULL},
    {"pngsuite/s05n3p02.png", 5, 5, 0xD230CCFC8521D252ULL},
    {"pngsuite/s06i3p02.png", 6, 6, 0x40D3FABE20479165ULL},
    {"pngsuite/s06n3p02.png", 6, 6, 0x40D3FABE20479165ULL},
    {"pngsuite/s07i3p02.png", 7, 7, 0x9F25AC0E5A63A8A8ULL},
    {"pngsuite/s07n3p02.png", 7, 7, 0x9F25AC0E5A63A8A8ULL},
    {"pngsuite/s08i3p02.png", 8, 8, 0xEABBF416981715ADULL},
    {"pngsuite/s08n3p02.png", 8, 8, 0xEABBF416981715ADULL},
    {"pngsuite/s09i3p02.png", 9, 9, 0xA242F1B8F4E504EDULL},
    {"pngsuite/s09n3p02.png", 9, 9, 0xA242F1B8F4E504EDULL},
    {"pngsuite/s32i3p04.png", 32, 32, 0x59AE66CD35A52F47ULL},
    {"pngsuite/s32n3p04.png", 32, 32, 0x59AE66CD35A52F47ULL},
    {"pngsuite/s33i3p04.png", 33, 33, 0x36C0FD5E12BC3D93ULL},
    {"pngsuite/s33n3p04.png", 33, 33, 0x36C0FD5E12BC3D93ULL},
    {"pngsuite/s34i3p04.png", 34, 34, 0xF82DBFFEA117F8F5ULL},
    {"pngsuite/s34n3p04.png", 34, 34, 0xF82DBFFEA117F8F5ULL},
    {"pngsuite/s35i3p04.png", 35, 35, 0x4CA626710A24ACE0ULL},
    {"pngsuite/s35n3p04.png", 35, 35, 0x4CA626710A24ACE0ULL},
    {"pngsuite/s36i3p04.png", 36, 36, 0x8FDFFDCE9854B179ULL},
    {"pngsuite/s36n3p04.png", 36, 36, 0x8FDFFDCE9854B179ULL},
    {"pngsuite/s37i3p04.png", 37, 37, 0xB0C06A9ADCB55704ULL},
    {"pngsuite/s37n3p04.png", 37, 37, 0xB0C06A9ADCB55704ULL},
    {"pngsuite/s38i3p04.png", 38, 38, 0x9BDA44DFBA59E61BULL},
    {"pngsuite/s38n3p04.png", 38, 38, 0x9BDA44DFBA59E61BULL},
    {"pngsuite/s39i3p04.png", 39, 39, 0x5A96BBBEAD1F7B7FULL},
    {"pngsuite/s39n3p04.png", 39, 39, 0x5A96BBBEAD1F7B7FULL},
    {"pngsuite/s40i3p04.png", 40, 40, 0xC9442A4A87051BB1ULL},
    {"pngsuite/s40n3p04.png", 40, 40, 0xC9442A4A87051BB1ULL},
    {"pngsuite/tbbn0g04.png", 32, 32, 0x39883B6D2D852264ULL},
    {"pngsuite/tbbn2c16.png", 32, 32, 0x2F72BE1947AC0C80ULL},
    {"pngsuite/tbbn3p08.png", 32, 32, 0xEA9EE979B466F6AFULL},
    {"pngsuite/tbgn2c16.png", 32, 32, 0x2F72BE1947AC0C80ULL},
    {"pngsuite/tbgn3p08.png", 32, 32, 0xEA9EE979B466F6AFULL},
    {"pngsuite/tbrn2c08.png", 32, 32, 0x2F72BE1947AC0C80ULL},
    {"pngsuite/tbwn0g16.png", 32, 32, 0xE92F2104EF56DF4DULL},
    {"pngsuite/tbwn3p08.png", 32, 32, 0xEA9EE979B466F6AFULL},
    {"pngsuite/tbyn3p08.png", 32, 32, 0xEA9EE979B466F6AFULL},
    {"pngsuite/tm3n3p02.png", 32, 32, 0xB29EBA54C672EB25ULL},
    {"pngsuite/tp0n0g08.png", 32, 32, 0x162FA510B7FF822EULL},
    {"pngsuite/tp0n2c08.png", 32, 32, 0x1AAAF825D633EECDULL},
    {"pngsuite/tp0n3p08.png", 32, 32, 0x9B56304A7E881617ULL},
    {"pngsuite/tp1n3p08.png", 32, 32, 0xEA9EE979B466F6AFULL},
    {"pngsuite/z00n2c08.png", 32, 32, 0xCBE929D4932A4B2BULL},
    {"pngsuite/z03n2c08.png", 32, 32, 0xCBE929D4932A4B2BULL},
    {"pngsuite/z06n2c08.png", 32, 32, 0xCBE929D4932A4B2BULL},
    {"pngsuite/z09n2c08.png", 32, 32, 0xCBE929D4932A4B2BULL},
    {"bmpsuite/g/rgb24.bmp", 127, 64, 0x0522323945161FD3ULL},
    {"bmpsuite/g/pal8.bmp", 127, 64, 0x6D129AAF9A912D10ULL},
    {"bmpsuite/g/pal4.bmp", 127, 64, 0x2585933A50462A05ULL},
    {"bmpsuite/g/pal4gs.bmp", 127, 64, 0x24F5E32400E8E986ULL},
    {"bmpsuite/g/pal1.bmp", 127, 64, 0x5B87DCABE9E9F525ULL},
    {"bmpsuite/g/pal1bg.bmp", 127, 64, 0xFD9A58BBE8E567E5ULL},
    {"bmpsuite/g/pal8gs.bmp", 127, 64, 0xD4CB3E0EDABC7A5BULL},
    {"bmpsuite/g/pal8nonsquare.bmp", 127, 32, 0xC8171CD41A120BC0ULL},
    {"bmpsuite/g/pal8w124.bmp", 124, 61, 0x30B59376C73E8F81ULL},
    {"bmpsuite/g/pal8w125.bmp", 125, 62, 0xE8E5FAB6226F6B93ULL},
    {"bmpsuite/g/pal8w126.bmp", 126, 63, 0xD92ABE210139E921ULL},
    {"bmpsuite/q/pal1p1.bmp", 127, 64, 0x9D7F04BD7CEC1BA5ULL},
    {"bmpsuite/q/pal8rletrns.bmp", 127, 64, 0x899E2936B90FEBCCULL},
    {"bmpsuite/q/pal4rletrns.bmp", 127, 64, 0xA113C4D6A3188815ULL},
    {"bmpsuite/q/rgba32-1.bmp", 127, 64, 0x6A5E1F8C8E4B5CADULL},
    {"bmpsuite/q/rgb24prof2.bmp", 127, 64, 0x98377E97806EA691ULL},
};

// Files that hold the same picture as another, stored differently: palette
// sizes and header versions, RLE, top-down rows, bit-field layouts.
const std::vector<std::vector<const char*>> kSamePicture = {
    {"g/rgb24.bmp", "g/rgb24pal.bmp", "g/rgb32.bmp", "g/rgb32bf.bmp", "g/rgb32bfdef.bmp",
     "q/rgb24largepal.bmp", "q/rgb24lprof.bmp", "q/rgb24prof.bmp", "q/rgb32-xbgr.bmp",
     "q/rgb32fakealpha.bmp", "q/rgb32h52.bmp"},
    {"g/pal8.bmp", "g/pal8-0.bmp", "g/pal8os2.bmp", "g/pal8rle.bmp", "g/pal8topdown.bmp",
     "g/pal8v4.bmp", "g/pal8v5.bmp", "q/pal8offs.bmp", "q/pal8os2-hs.bmp", "q/pal8os2-sz.bmp",
     "q/pal8os2sp.bmp", "q/pal8os2v2-16.bmp", "q/pal8os2v2-40sz.bmp", "q/pal8os2v2-sz.bmp",
     "q/pal8os2v2.bmp", "q/pal8oversizepal.bmp"},
    {"g/pal4.bmp", "g/pal4rle.bmp"},
    {"g/pal1.bmp", "g/pal1wb.bmp"},
    {"g/rgb16.bmp", "g/rgb16bfdef.bmp", "q/rgb16faketrns.bmp"},
    {"g/rgb16-565.bmp", "g/rgb16-565pal.bmp"},
    {"q/rgba32-1.bmp", "q/rgba32-2.bmp", "q/rgba32abf.bmp", "q/rgba32h56.bmp"},
};

// One folder stands for the whole set. A missing path gives false here, while the directory
// iterators further down would throw on one.
bool HaveTestData() { return fs::is_directory(kTestData + "/bmpsuite/b"); }

// Full paths of the .bmp and .png files directly in `dir`, a folder under the test data, whose
// names begin with `prefix`. An empty prefix takes them all. Subfolders are not entered, and the
// ending is matched by case.
std::vector<std::string> Files(const std::string& dir, const std::string& prefix) {
    std::vector<std::string> files;
    // Throws if the folder does not exist, so callers check HaveTestData first.
    for (const auto& entry : fs::directory_iterator(kTestData + "/" + dir)) {
        const std::string name = entry.path().filename();
        // The length test must come before the substr calls: for a name of fewer than four
        // characters, size() - 4 would wrap round to a huge position and substr would throw. It
        // also drops a file named just ".bmp". Other files in the folder, such as a readme, fail
        // the ending test.
        if (name.compare(0, prefix.size(), prefix) == 0 &&
            (name.size() > 4 && (name.substr(name.size() - 4) == ".bmp" ||
                                 name.substr(name.size() - 4) == ".png"))) {
            files.push_back(entry.path());
        }
    }
    // A directory is listed in no set order. Sorting makes the tests go through the files, and
    // report failures, in the same order on every machine.
    std::sort(files.begin(), files.end());
    return files;
}

// Decodes a file in this process, without the tool, under the default limits. It returns what
// ReadImage returns, and `error` holds the reason when that is false.
bool Read(const std::string& path, Image* image, std::string* error) {
    const std::vector<uint8_t> bytes = FileBytes(path);
    return ReadImage(bytes.data(), bytes.size(), DecodeLimits{}, image, error);
}

// The files that must be refused: every BMP in bmpsuite/b, then the PNGs whose names start with x,
// which is how PngSuite marks its corrupt ones. Both the library test and the tool test take their
// list from here, so the two cover the same files.
std::vector<std::string> BadFiles() {
    std::vector<std::string> files = Files("bmpsuite/b", "");
    for (const std::string& f : Files("pngsuite", "x")) files.push_back(f);
    return files;
}

// The library's side of a refusal: ReadImage fails and gives a reason that fits on one line, as
// the tool prints it after the file's name.
TEST(TestData, BadFilesAreRefusedWithAOneLineReason) {
    if (!HaveTestData()) GTEST_SKIP() << "no test data at " << kTestData;
    const std::vector<std::string> files = BadFiles();
    // 20 BMPs and 14 PNGs. Without the count, an empty or half-copied folder would let the loop
    // below pass having checked little or nothing. When files are added to the test data, this
    // number has to follow.
    EXPECT_EQ(files.size(), 20u + 14u);
    for (const std::string& file : files) {
        // Fresh for each file, so that a message left by the one before cannot pass for this
        // one's.
        Image image;
        std::string error;
        EXPECT_FALSE(Read(file, &image, &error)) << file;
        EXPECT_FALSE(error.empty()) << file;
        EXPECT_EQ(error.find('\n'), std::string::npos) << file;
    }
}

// A suite of its own because it needs a temporary folder: GoogleTest does not let TEST and TEST_F
// share a suite name, and TestData is used with TEST.
class TestDataThroughTheTool : public TempDirTest {};

// The same files through the real binary: it must fail with the file's name in front of the reason
// and leave nothing in the output folder.
TEST_F(TestDataThroughTheTool, BadFilesExitOneWithNoOutput) {
    if (!HaveTestData()) GTEST_SKIP() << "no test data at " << kTestData;
    for (const std::string& file : BadFiles()) {
        // Once for each output format, so 34 bad files make 68 runs. A refusal must not depend on
        // which writer was waiting for the rows.
        for (const char* output : {"out.png", "out.bmp"}) {
            const ToolResult r = RunTool({file, Path(output)});
            ExpectFileError(r, file);
            // rfind with position 0 can match only at the very start, so it gives 0 when the
            // message begins with this text and npos otherwise. A message that names the file
            // further along does not pass.
            EXPECT_EQ(r.err.rfind("qz-noise: " + file + ": ", 0), 0u) << r.err;
            // The input lies in the test data folder, so whatever is found here was made by the
            // tool: an output begun and not removed, or a temporary file. Checking after each run
            // ties a leftover to the file that caused it.
            EXPECT_TRUE(fs::is_empty(root_)) << file;
        }
    }
}

// Goes from the table to the files: each row's picture must exist, decode, and have the listed
// size and sum.
TEST(TestData, ReferencePicturesDecodeExactly) {
    if (!HaveTestData()) GTEST_SKIP() << "no test data at " << kTestData;
    for (const Reference& ref : kReferences) {
        Image image;
        std::string error;
        // An ASSERT, since the size and sum of a picture that was not decoded mean nothing. It
        // ends the test at the first such file, while the EXPECTs below let the rest be checked
        // after a mismatch.
        ASSERT_TRUE(Read(kTestData + "/" + ref.file, &image, &error)) << ref.file << ": " << error;
        EXPECT_EQ(image.width, ref.width) << ref.file;
        EXPECT_EQ(image.height, ref.height) << ref.file;
        // Size is compared separately above, which tells a wrong shape from wrong pixels when a
        // row fails.
        EXPECT_EQ(PictureSum(image), ref.sum) << ref.file;
    }
}

// Goes the other way, from the folder to the table. ReferencePicturesDecodeExactly sees only what
// is listed, so a good PNG without a row would otherwise go untested and unnoticed.
TEST(TestData, EveryGoodPngSuiteFileIsAReference) {
    if (!HaveTestData()) GTEST_SKIP() << "no test data at " << kTestData;
    size_t good = 0;
    for (const auto& entry : fs::directory_iterator(kTestData + "/pngsuite")) {
        const std::string name = entry.path().filename();
        // Leaves out files that are not PNGs and the corrupt ones starting with x, which BadFiles
        // takes. Each PNG in the folder thus falls to exactly one of the two tests.
        if (entry.path().extension() != ".png" || name[0] == 'x') continue;
        ++good;
        // The joined name is a std::string, so == compares its characters with the row's text and
        // not two addresses.
        const bool listed = std::any_of(std::begin(kReferences), std::end(kReferences),
                                        [&](const Reference& r) { return "pngsuite/" + name == r.file; });
        EXPECT_TRUE(listed) << name;
    }
    // Counts the files found, not the rows: the loop passes on an empty folder, and this does not.
    // A new good PNG needs both a row in kReferences and one more here.
    EXPECT_EQ(good, 161u);
}

// Decodes each group and holds every member to the first, plane by plane. For five of the seven
// groups the first file also has a row in kReferences, which ties the whole group to a known
// picture. The groups led by g/rgb16.bmp and g/rgb16-565.bmp have none, so there the files are
// only compared with each other.
TEST(TestData, SamePictureStoredDifferentlyDecodesTheSame) {
    if (!HaveTestData()) GTEST_SKIP() << "no test data at " << kTestData;
    for (const auto& group : kSamePicture) {
        Image first;
        std::string error;
        // Names in kSamePicture start below bmpsuite, as in "g/pal8.bmp", unlike those in
        // kReferences, which include the suite.
        const std::string base = kTestData + "/bmpsuite/";
        // Without the group's first picture there is nothing to compare with, so a failure here
        // ends the test.
        ASSERT_TRUE(Read(base + group[0], &first, &error)) << group[0] << ": " << error;
        // The first file comes round again and is decoded a second time, which also checks that
        // decoding it twice gives the same picture.
        for (const char* file : group) {
            Image image;
            ASSERT_TRUE(Read(base + file, &image, &error)) << file << ": " << error;
            EXPECT_EQ(image.width, first.width) << file;
            EXPECT_EQ(image.height, first.height) << file;
            EXPECT_EQ(image.bgr, first.bgr) << file << " differs from " << group[0];
            // Compares the planes as stored, so a picture with no alpha plane differs from one
            // with a plane that is opaque throughout. It is what holds q/rgb32fakealpha.bmp to the
            // same alpha as g/rgb24.bmp.
            EXPECT_EQ(image.alpha, first.alpha) << file << " differs from " << group[0];
        }
    }
}

// Good BMPs must all be read; questionable ones may instead say unsupported.
TEST(TestData, GoodAndQuestionableBmpsGiveThePictureOrSayUnsupported) {
    // The widest of the BMP tests: it covers files that are in neither table, for which only the
    // outcome and the shape of the result can be checked, not the pixels.
    if (!HaveTestData()) GTEST_SKIP() << "no test data at " << kTestData;
    for (const char* dir : {"bmpsuite/g", "bmpsuite/q"}) {
        for (const std::string& file : Files(dir, "")) {
            Image image;
            std::string error;
            const bool ok = Read(file, &image, &error);
            // Turned into a std::string because == on two char pointers would compare addresses. A
            // good file must be read, so even a refusal that says "unsupported" fails the test
            // here.
            if (std::string(dir) == "bmpsuite/g") {
                EXPECT_TRUE(ok) << file << ": " << error;
            }
            if (ok) {
                EXPECT_GT(image.width, 0) << file;
                EXPECT_GT(image.height, 0) << file;
                // Three bytes for each pixel and nothing between rows. BMP files pad rows to a
                // multiple of four bytes, so a 24-bit row 127 pixels wide takes 384 bytes in the
                // file and 381 here, and a 127 x 64 picture must come to 24384 bytes. The casts
                // keep the product from being worked out in int.
                EXPECT_EQ(image.bgr.size(),
                          3u * static_cast<size_t>(image.width) * static_cast<size_t>(image.height));
            } else {
                // The message must begin with the word, not just contain it. A questionable file
                // refused for another reason, for instance as corrupt, fails the test.
                EXPECT_EQ(error.rfind("unsupported", 0), 0u) << file << ": " << error;
            }
        }
    }
}

}  // namespace
