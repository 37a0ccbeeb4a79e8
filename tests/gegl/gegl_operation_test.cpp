// SPDX-License-Identifier: MIT
// The qz:noise operation through GEGL's own API, the module loaded from the
// build: the properties GIMP builds its dialog from, and pixels for pictures
// that do not start at (0, 0), are only partly asked for, or are previewed
// at half size.
#include <gegl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "noise.h"
#include "qznoise.h"

namespace {

class GeglEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        setenv("GEGL_PATH", QZ_GEGL_MODULE_DIR ":" QZ_GEGL_SYSTEM_PLUGINS, 1);
        setenv("GEGL_SWAP", "RAM", 1);
        gegl_init(nullptr, nullptr);
    }
    void TearDown() override { gegl_exit(); }
};

}  // namespace

// GEGL and the libraries its plug-ins load keep memory to the end of the
// process, out of reach of gegl_exit; in the sanitizer build the leak check
// at exit would report only theirs. The other checks stay on.
extern "C" int __lsan_is_turned_off() { return 1; }

namespace {

[[maybe_unused]] const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new GeglEnvironment);

GParamSpec* Property(const char* name) { return gegl_operation_find_property("qz:noise", name); }

TEST(GeglOperation, IsKnownWithTitleAndCategory) {
    ASSERT_TRUE(gegl_has_operation("qz:noise"));
    const char* title = gegl_operation_get_key("qz:noise", "title");
    ASSERT_NE(title, nullptr);
    EXPECT_STRNE(title, "");
    const char* description = gegl_operation_get_key("qz:noise", "description");
    ASSERT_NE(description, nullptr);
    EXPECT_STRNE(description, "");
    const char* categories = gegl_operation_get_key("qz:noise", "categories");
    ASSERT_NE(categories, nullptr);
    EXPECT_NE(std::string(categories).find("noise"), std::string::npos);
}

// What a GIMP user reads: a title that says what the filter does, and the
// menu that newer GIMP puts it in.
TEST(GeglOperation, SpeaksToAGimpUser) {
    const char* title = gegl_operation_get_key("qz:noise", "title");
    ASSERT_NE(title, nullptr);
    EXPECT_STREQ(title, "Add qz Noise");
    const char* menu_path = gegl_operation_get_key("qz:noise", "gimp:menu-path");
    ASSERT_NE(menu_path, nullptr);
    EXPECT_STREQ(menu_path, "<Image>/Filters/Noise");
    const char* menu_label = gegl_operation_get_key("qz:noise", "gimp:menu-label");
    ASSERT_NE(menu_label, nullptr);
    EXPECT_NE(std::string(menu_label).find("qz Noise"), std::string::npos) << menu_label;
    // Strengths 1 to 9 give one random amount, 0: the user must be told.
    const char* strength = g_param_spec_get_blurb(gegl_operation_find_property("qz:noise", "strength"));
    ASSERT_NE(strength, nullptr);
    EXPECT_NE(std::string(strength).find("below 10 no noise is added"), std::string::npos) << strength;
}

// What GIMP shows for each property: its label, its description, its range.
TEST(GeglOperation, PropertiesHaveLabelsDescriptionsRangesAndDefaults) {
    for (const char* name : {"strength", "mode", "seed"}) {
        GParamSpec* pspec = Property(name);
        ASSERT_NE(pspec, nullptr) << name;
        EXPECT_STRNE(g_param_spec_get_nick(pspec), name) << name << " has no label";
        const char* blurb = g_param_spec_get_blurb(pspec);
        EXPECT_TRUE(blurb != nullptr && *blurb != '\0') << name << " has no description";
    }

    GParamSpec* strength = Property("strength");
    ASSERT_TRUE(G_IS_PARAM_SPEC_INT(strength));
    EXPECT_EQ(G_PARAM_SPEC_INT(strength)->minimum, 1);
    EXPECT_EQ(G_PARAM_SPEC_INT(strength)->maximum, 100);
    EXPECT_EQ(G_PARAM_SPEC_INT(strength)->default_value, 50);

    GParamSpec* mode = Property("mode");
    ASSERT_TRUE(G_IS_PARAM_SPEC_ENUM(mode));
    // Each kind of noise is a value, its mode, named by its nick and labelled.
    GEnumClass* kinds = G_PARAM_SPEC_ENUM(mode)->enum_class;
    EXPECT_EQ(kinds->n_values, static_cast<guint>(kNoiseKindCount));
    for (const NoiseKind& kind : kNoiseKinds) {
        const GEnumValue* value = g_enum_get_value_by_nick(kinds, kind.name);
        ASSERT_NE(value, nullptr) << kind.name;
        EXPECT_EQ(value->value, kind.mode) << kind.name;
        EXPECT_TRUE(value->value_name != nullptr && *value->value_name != '\0') << kind.name;
        EXPECT_NE(std::string(g_param_spec_get_blurb(mode)).find(kind.description),
                  std::string::npos)
            << kind.name;
    }
    EXPECT_EQ(G_PARAM_SPEC_ENUM(mode)->default_value, kModeStandard);

    // Every 32-bit state, starting from the tool's.
    GParamSpec* seed = Property("seed");
    ASSERT_TRUE(G_IS_PARAM_SPEC_UINT(seed));
    EXPECT_EQ(G_PARAM_SPEC_UINT(seed)->minimum, 0u);
    EXPECT_EQ(G_PARAM_SPEC_UINT(seed)->maximum, 4294967295u);
    EXPECT_EQ(G_PARAM_SPEC_UINT(seed)->default_value, 1u);
}

TEST(GeglOperation, NewNodeStartsFromTheDefaults) {
    GeglNode* graph = gegl_node_new();
    GeglNode* node = gegl_node_new_child(graph, "operation", "qz:noise", nullptr);
    gint strength = 0;
    gint mode = -1;
    guint seed = 0;
    gegl_node_get(node, "strength", &strength, "mode", &mode, "seed", &seed, nullptr);
    EXPECT_EQ(strength, 50);
    EXPECT_EQ(mode, 0);
    EXPECT_EQ(seed, 1u);
    g_object_unref(graph);
}

// RGBA bytes that differ from pixel to pixel, alpha included.
std::vector<uint8_t> Pattern(int width, int height) {
    std::vector<uint8_t> rgba(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
    for (size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
    return rgba;
}

// The picture as one run of the library from pixel 0, the way the tool runs.
std::vector<uint8_t> LibraryRun(std::vector<uint8_t> rgba, int width, int height,
                                int32_t strength, int32_t mode, uint32_t seed) {
    uint32_t state = seed;
    EXPECT_EQ(qz_noise_image(rgba.data(), width, height, 4 * width, QZ_NOISE_RGBA32, strength,
                             mode, &state),
              0);
    return rgba;
}

// `area` of the operation's output on a picture lying at `extent`.
std::vector<uint8_t> Render(const std::vector<uint8_t>& rgba, const GeglRectangle& extent,
                            const GeglRectangle& area, int32_t strength, const char* mode,
                            uint32_t seed) {
    const Babl* format = babl_format("R'G'B'A u8");
    GeglBuffer* buffer = gegl_buffer_new(&extent, format);
    gegl_buffer_set(buffer, &extent, 0, format, rgba.data(), GEGL_AUTO_ROWSTRIDE);

    GeglNode* graph = gegl_node_new();
    GeglNode* source =
        gegl_node_new_child(graph, "operation", "gegl:buffer-source", "buffer", buffer, nullptr);
    GeglNode* noise = gegl_node_new_child(graph, "operation", "qz:noise", "strength", strength,
                                          nullptr);
    gegl_node_set(noise, "seed", seed, nullptr);
    GValue value = G_VALUE_INIT;
    g_value_init(&value, G_TYPE_STRING);
    g_value_set_string(&value, mode);
    gegl_node_set_property(noise, "mode", &value);  // an enum set from its nick
    g_value_unset(&value);
    gegl_node_link(source, noise);

    std::vector<uint8_t> out(static_cast<size_t>(area.width) * static_cast<size_t>(area.height) * 4);
    gegl_node_blit(noise, 1.0, &area, format, out.data(), GEGL_AUTO_ROWSTRIDE,
                   GEGL_BLIT_DEFAULT);
    g_object_unref(graph);
    g_object_unref(buffer);
    return out;
}

struct Placement {
    const char* name;
    GeglRectangle extent;
};

// Each kind, chosen by its nick, gives the library's pixels of its mode: a
// kind the operation did not know would come out as another kind's.
TEST(GeglOperation, EveryKindGivesTheLibrarysPixelsOfItsMode) {
    const int width = 67;
    const int height = 23;
    const std::vector<uint8_t> input = Pattern(width, height);
    const GeglRectangle extent = {3, -2, width, height};
    for (const NoiseKind& kind : kNoiseKinds) {
        EXPECT_EQ(Render(input, extent, extent, 60, kind.name, 4321),
                  LibraryRun(input, width, height, 60, kind.mode, 4321))
            << kind.name;
    }
}

// Places count from the picture's top-left corner, wherever it lies.
TEST(GeglOperation, PicturesAwayFromTheOriginGetTheSamePixels) {
    const int width = 301;
    const int height = 157;
    const std::vector<uint8_t> input = Pattern(width, height);
    const std::vector<uint8_t> want = LibraryRun(input, width, height, 88, 0, 12345);
    const Placement placements[] = {
        {"origin", {0, 0, width, height}},
        {"negative", {-129, -65, width, height}},
        {"positive odd", {37, 23, width, height}},
    };
    for (const Placement& p : placements) {
        EXPECT_EQ(Render(input, p.extent, p.extent, 88, "standard", 12345), want) << p.name;
    }
}

// A request for part of the picture, as a canvas or a preview makes, gets
// that part of the whole picture's pixels.
TEST(GeglOperation, PartOfThePictureIsThatPartOfTheWhole) {
    const int width = 260;
    const int height = 140;
    const std::vector<uint8_t> input = Pattern(width, height);
    const std::vector<uint8_t> whole = LibraryRun(input, width, height, 100, 1, 7);
    const GeglRectangle extent = {-5, 9, width, height};
    const GeglRectangle area = {extent.x + 131, extent.y + 67, 45, 29};
    const std::vector<uint8_t> got = Render(input, extent, area, 100, "brightness", 7);
    for (int y = 0; y < area.height; ++y) {
        const size_t want_at = (static_cast<size_t>(y + 67) * static_cast<size_t>(width) + 131) * 4;
        const uint8_t* want_row = &whole[want_at];
        const size_t got_at = static_cast<size_t>(y) * static_cast<size_t>(area.width) * 4;
        ASSERT_EQ(std::memcmp(&got[got_at], want_row,
                              static_cast<size_t>(area.width) * 4),
                  0)
            << "row " << y << " of the part";
    }
}

// A half-size preview, as an editor draws one zoomed out: each preview
// pixel, GEGL's reduction of a 2 x 2 block, gets the numbers of the block's
// top-left full-size pixel, in whatever part of the preview it is asked for.
TEST(GeglOperation, HalfSizePreviewTakesTheNumbersOfEachBlocksCorner) {
    const int width = 256;
    const int height = 130;
    const std::vector<uint8_t> input = Pattern(width, height);
    const GeglRectangle extent = {0, 0, width, height};
    const Babl* format = babl_format("R'G'B'A u8");
    g_object_set(gegl_config(), "mipmap-rendering", TRUE, nullptr);

    GeglBuffer* buffer = gegl_buffer_new(&extent, format);
    gegl_buffer_set(buffer, &extent, 0, format, input.data(), GEGL_AUTO_ROWSTRIDE);
    GeglNode* graph = gegl_node_new();
    GeglNode* source =
        gegl_node_new_child(graph, "operation", "gegl:buffer-source", "buffer", buffer, nullptr);
    GeglNode* noise = gegl_node_new_child(graph, "operation", "qz:noise", "strength", 100,
                                          "seed", 99u, nullptr);
    gegl_node_link(source, noise);

    const GeglRectangle half = {0, 0, width / 2, height / 2};
    const size_t bytes = static_cast<size_t>(half.width) * static_cast<size_t>(half.height) * 4;
    std::vector<uint8_t> reduced(bytes);
    std::vector<uint8_t> preview(bytes);
    gegl_node_blit(source, 0.5, &half, format, reduced.data(), GEGL_AUTO_ROWSTRIDE,
                   GEGL_BLIT_DEFAULT);
    gegl_node_blit(noise, 0.5, &half, format, preview.data(), GEGL_AUTO_ROWSTRIDE,
                   GEGL_BLIT_DEFAULT);
    // A part of the preview on its own, starting inside a block row.
    const GeglRectangle part = {37, 21, 50, 9};
    std::vector<uint8_t> part_pixels(static_cast<size_t>(part.width) * static_cast<size_t>(part.height) * 4);
    gegl_node_blit(noise, 0.5, &part, format, part_pixels.data(), GEGL_AUTO_ROWSTRIDE,
                   GEGL_BLIT_DEFAULT);
    g_object_set(gegl_config(), "mipmap-rendering", FALSE, nullptr);
    g_object_unref(graph);
    g_object_unref(buffer);

    ASSERT_NE(reduced, preview) << "the preview has no noise";
    const uint64_t draws = 3;
    for (int y = 0; y < half.height; ++y) {
        for (int x = 0; x < half.width; ++x) {
            const size_t at = (static_cast<size_t>(y) * static_cast<size_t>(half.width) +
                               static_cast<size_t>(x)) * 4;
            std::vector<uint8_t> want(reduced.begin() + static_cast<ptrdiff_t>(at),
                                      reduced.begin() + static_cast<ptrdiff_t>(at) + 4);
            uint32_t state = qz_noise_jump(
                99, (static_cast<uint64_t>(2 * y) * width + static_cast<uint64_t>(2 * x)) * draws);
            ASSERT_EQ(qz_noise_image(want.data(), 1, 1, 4, QZ_NOISE_RGBA32, 100, 0, &state), 0);
            ASSERT_EQ(std::vector<uint8_t>(preview.begin() + static_cast<ptrdiff_t>(at),
                                           preview.begin() + static_cast<ptrdiff_t>(at) + 4),
                      want)
                << "preview pixel x=" << x << " y=" << y;
        }
    }
    for (int y = 0; y < part.height; ++y) {
        const size_t from = (static_cast<size_t>(y + part.y) * static_cast<size_t>(half.width) +
                             static_cast<size_t>(part.x)) * 4;
        const size_t to = static_cast<size_t>(y) * static_cast<size_t>(part.width) * 4;
        ASSERT_EQ(std::memcmp(&part_pixels[to], &preview[from], static_cast<size_t>(part.width) * 4), 0)
            << "row " << y << " of the part of the preview";
    }
}

}  // namespace
