// SPDX-License-Identifier: MIT
// The bundled sample through the module: samples/testcard.bmp, read by the
// system's own bitmap loader, run through FilterProc on a fresh thread with
// each kind and strength of the known sums, which the native tool is held
// to as well.
#include <gtest/gtest.h>

#include <windows.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "test_host.h"
#include "testcard_sums.h"

namespace {

using testcard_sums::SumCase;

std::string Hex64(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%016" PRIX64, value);
    return text;
}

// The sample, copied beside this program by the build.
std::string SamplePath() {
    char program[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, program, MAX_PATH);
    std::string path(program, length);
    return path.substr(0, path.find_last_of("\\/") + 1) + "testcard.bmp";
}

// The sample's rows, top first, three bytes a pixel B, G, R, as the system
// decodes the file; empty when it cannot.
std::vector<std::vector<uint8_t>> SampleRows(int32_t* width) {
    const HANDLE bitmap = LoadImageA(nullptr, SamplePath().c_str(), IMAGE_BITMAP, 0, 0,
                                     LR_LOADFROMFILE | LR_CREATEDIBSECTION);
    if (bitmap == nullptr) return {};
    BITMAP shape{};
    GetObjectA(bitmap, sizeof shape, &shape);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = shape.bmWidth;
    info.bmiHeader.biHeight = -shape.bmHeight;  // top-down
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 24;
    info.bmiHeader.biCompression = BI_RGB;
    const size_t stride = (static_cast<size_t>(shape.bmWidth) * 3 + 3) / 4 * 4;
    std::vector<uint8_t> bits(stride * static_cast<size_t>(shape.bmHeight));
    const HDC screen = GetDC(nullptr);
    const int got = GetDIBits(screen, static_cast<HBITMAP>(bitmap), 0,
                              static_cast<UINT>(shape.bmHeight), bits.data(), &info,
                              DIB_RGB_COLORS);
    ReleaseDC(nullptr, screen);
    DeleteObject(bitmap);
    if (got != shape.bmHeight) return {};
    std::vector<std::vector<uint8_t>> rows;
    for (int32_t y = 0; y < shape.bmHeight; ++y) {
        const uint8_t* row = bits.data() + static_cast<size_t>(y) * stride;
        rows.emplace_back(row, row + 3 * static_cast<size_t>(shape.bmWidth));
    }
    *width = shape.bmWidth;
    return rows;
}

uint64_t SumOfRows(const std::vector<std::vector<uint8_t>>& rows) {
    std::vector<uint8_t> pixels;
    for (const std::vector<uint8_t>& row : rows) {
        pixels.insert(pixels.end(), row.begin(), row.end());
    }
    return testcard_sums::PixelSum(pixels.data(), pixels.size() / 3);
}

TEST(Sample, SystemReadsTheSampleTheSumsWereMadeFrom) {
    int32_t width = 0;
    const std::vector<std::vector<uint8_t>> rows = SampleRows(&width);
    ASSERT_EQ(rows.size(), size_t{testcard_sums::kHeight}) << "cannot read " << SamplePath();
    EXPECT_EQ(width, testcard_sums::kWidth);
    EXPECT_EQ(Hex64(SumOfRows(rows)), Hex64(testcard_sums::kSampleSum));
}

class NoisedSample : public ::testing::TestWithParam<SumCase> {};

TEST_P(NoisedSample, ModuleGivesTheKnownSum) {
    const SumCase& c = GetParam();
    HostRun run;
    run.input = SampleRows(&run.width);
    ASSERT_EQ(run.input.size(), size_t{testcard_sums::kHeight}) << "cannot read " << SamplePath();
    run.height = testcard_sums::kHeight;
    SettingsDir dir;
    dir.WriteSettings(Record(c.strength, c.mode));
    OnFreshThread([&] { RunFilterHere(run, dir.path()); });
    EXPECT_EQ(run.result, 1);
    ASSERT_EQ(run.output.size(), run.input.size());
    EXPECT_EQ(Hex64(SumOfRows(run.output)), Hex64(c.sum));
}

INSTANTIATE_TEST_SUITE_P(Kinds, NoisedSample, ::testing::ValuesIn(testcard_sums::kSumCases),
                         [](const ::testing::TestParamInfo<SumCase>& param) {
                             return std::string(param.param.name);
                         });

}  // namespace
