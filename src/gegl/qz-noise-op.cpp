// SPDX-License-Identifier: MIT
// The filter as a GEGL operation, qz:noise: a point filter on 8-bit R'G'B'
// and R'G'B'A that gives the pixels the tool and the module give.
//
// GEGL hands the operation rectangles of any size, in any order, on any
// thread. The pixels stay the same because no state passes from one call to
// the next: each row of a rectangle starts the generator at its first pixel's
// place in the picture's row-major order, counted from the top-left corner of
// the input's bounding box, jumped to from the seed.
//
// This file is read several times by gegl-op.h, once for each of the pieces
// of boilerplate it makes from the property list below.

#ifdef GEGL_PROPERTIES

property_int(strength, "Strength", 50)
  description("How strong the noise is, in percent: at 50 a colour moves by up "
              "to 5 levels either way, at 100 by up to 10; below 10 no noise "
              "is added (brightness noise may still move a colour by one "
              "step, rounding through its hue, saturation and value)")
  value_range(1, 100)

// One value for each kind of noise of the engine's table, which is its mode.
property_enum(mode, "Mode", QzNoiseKind, qz_noise_kind, kModeStandard)
  description(KindsDescription())

// The seed, a property of its own, is installed in gegl_op_class_init.

#else

#define GEGL_OP_POINT_FILTER
#define GEGL_OP_NAME qz_noise
#define GEGL_OP_C_SOURCE qz-noise-op.cpp

#include <glib-object.h>

#include <cctype>
#include <string>

#include "noise.h"

// The mode property's enum is made from kNoiseKinds when GEGL first asks for
// it, rather than by gegl-op.h's enum macros, which would restate the kinds:
// each kind is a value of its own, its mode, with its name as the nick.
// gegl-op.h wants the type and its GType function before its boilerplate.
typedef gint QzNoiseKind;
static GType qz_noise_kind_get_type();
static const char* KindsDescription();

#include "gegl-op.h"

#include "pixel_rows.h"
#include "qznoise.h"
#include "random_steps.h"

static GType qz_noise_kind_get_type() {
    static const GType type = [] {
        // GLib keeps pointers to these for the life of the process.
        static std::string labels[kNoiseKindCount];
        static GEnumValue values[kNoiseKindCount + 1];
        for (int32_t i = 0; i < kNoiseKindCount; ++i) {
            const NoiseKind& kind = kNoiseKinds[i];
            labels[i] = kind.name;
            const auto first = static_cast<unsigned char>(labels[i][0]);
            labels[i][0] = static_cast<char>(std::toupper(first));
            values[i] = GEnumValue{kind.mode, labels[i].c_str(), kind.name};
        }
        values[kNoiseKindCount] = GEnumValue{0, nullptr, nullptr};
        return g_enum_register_static("QzNoiseKind", values);
    }();
    return type;
}

// "standard: ...; brightness: ...", from each kind's line of help.
static const char* KindsDescription() {
    static const std::string text = [] {
        std::string t;
        for (const NoiseKind& kind : kNoiseKinds) {
            if (!t.empty()) t += "; ";
            t += std::string(kind.name) + ": " + kind.description;
        }
        return t;
    }();
    return text.c_str();
}

namespace {

uint32_t SeedOf(const GeglProperties* o) { return GPOINTER_TO_UINT(o->user_data); }

// Pixels per pass through the B, G, R buffer below: 3 KiB of stack.
constexpr int32_t kPassPixels = 1024;

// One row from GEGL's input to its output, `bytes` 3 or 4 a pixel: each
// pass turns a piece of the row into the library's B, G, R layout, the one
// its row kernels take directly, and puts it back in GEGL's order, by the
// image library's vector row conversions, so that GEGL's input reaches its
// output in the same pass. The state runs on from pass to pass as from pixel
// to pixel.
void NoiseRow(const uint8_t* in, uint8_t* out, int32_t width, int32_t bytes, int32_t strength,
              int32_t mode, uint32_t* state) {
    uint8_t bgr[3 * kPassPixels];
    for (int32_t x = 0; x < width; x += kPassPixels) {
        const int32_t n = width - x < kPassPixels ? width - x : kPassPixels;
        const uint8_t* src = in + static_cast<size_t>(x) * static_cast<size_t>(bytes);
        uint8_t* dst = out + static_cast<size_t>(x) * static_cast<size_t>(bytes);
        if (bytes == 4) {
            RgbaToBgr(src, bgr, static_cast<size_t>(n));
        } else {
            SwapRedBlue(src, bgr, static_cast<size_t>(n));
        }
        qz_noise_image(bgr, n, 1, 3 * n, QZ_NOISE_BGR24, strength, mode, state);
        if (bytes == 4) {
            // Alpha from GEGL's input, which may be the output itself.
            BgrIntoRgba(bgr, src, dst, static_cast<size_t>(n));
        } else {
            SwapRedBlue(bgr, dst, static_cast<size_t>(n));
        }
    }
}

}  // namespace

// 8-bit gamma-encoded in and out, in the input's own colour space, so that
// an 8-bit picture reaches the noise byte for byte as it is stored.
static void prepare(GeglOperation* operation) {
    const Babl* in_format = gegl_operation_get_source_format(operation, "input");
    const Babl* space = in_format != nullptr ? babl_format_get_space(in_format) : nullptr;
    const bool alpha = in_format != nullptr && babl_format_has_alpha(in_format);
    const Babl* format = babl_format_with_space(alpha ? "R'G'B'A u8" : "R'G'B' u8", space);
    gegl_operation_set_format(operation, "input", format);
    gegl_operation_set_format(operation, "output", format);
}

static gboolean process(GeglOperation* operation, void* in_buf, void* out_buf, glong /*n_pixels*/,
                        const GeglRectangle* roi, gint level) {
    const GeglProperties* o = GEGL_PROPERTIES(operation);
    const Babl* format = gegl_operation_get_format(operation, "output");
    const int32_t bpp = babl_format_get_bytes_per_pixel(format);
    const int32_t mode = o->mode;  // the enum's values are the modes
    const int64_t draws = qz_noise_draws_per_pixel(mode);

    // Places count in full-size pixels from the picture's top-left corner;
    // `scale` full-size pixels lie across each pixel of GEGL's level (and
    // coordinates may be negative, which a shift would not take).
    const int64_t scale = int64_t{1} << level;
    const GeglRectangle* box = gegl_operation_source_get_bounding_box(operation, "input");
    const int64_t origin_x = box != nullptr ? box->x : 0;
    const int64_t origin_y = box != nullptr ? box->y : 0;
    const int64_t picture_width = box != nullptr ? box->width : roi->width;
    const int64_t px = roi->x * scale - origin_x;
    const int64_t py = roi->y * scale - origin_y;
    const uint64_t place = static_cast<uint64_t>(py * picture_width + px);

    // Each row of the rectangle starts where its first pixel's place says; the
    // rows lie a picture's width of pixels apart (GEGL often hands over single
    // rows, which need no step to the next).
    const RandomStep next_row =
        roi->height > 1 ? StepOfDraws(static_cast<uint64_t>(picture_width * scale) * draws)
                        : RandomStep{1, 0};
    uint32_t row_start = ApplyStep(StepOfDraws(place * draws), SeedOf(o));

    // A reduced-size preview (level > 0) gives each of its pixels the numbers
    // of the full-size pixel at the top-left of the block it stands for, one
    // pixel at a time, so that the preview too is the same however it is cut.
    const RandomStep next_pixel = StepOfDraws(static_cast<uint64_t>(scale) * draws);

    const size_t stride = static_cast<size_t>(roi->width) * bpp;
    const uint8_t* in = static_cast<const uint8_t*>(in_buf);
    uint8_t* out = static_cast<uint8_t*>(out_buf);
    for (gint y = 0; y < roi->height; ++y, in += stride, out += stride) {
        if (level == 0) {
            uint32_t state = row_start;
            NoiseRow(in, out, roi->width, bpp, o->strength, mode, &state);
        } else {
            uint32_t pixel_start = row_start;
            for (gint x = 0; x < roi->width; ++x) {
                uint32_t state = pixel_start;
                NoiseRow(in + x * bpp, out + x * bpp, 1, bpp, o->strength, mode, &state);
                pixel_start = ApplyStep(next_pixel, pixel_start);
            }
        }
        row_start = ApplyStep(next_row, row_start);
    }
    return TRUE;
}

// Threads take bands of whole rows: GEGL's default for a wide picture, strips
// side by side, cuts every tile along the strips' edges, and GEGL hands the
// pieces of a cut tile over one row at a time.
static GeglSplitStrategy split_strategy(GeglOperation*, GeglOperationContext*, const gchar*,
                                        const GeglRectangle*, gint) {
    return GEGL_SPLIT_STRATEGY_HORIZONTAL;
}

// The seed: a plain unsigned property over every 32-bit state, 1 (the
// tool's and the module's start) by default. gegl-op.h's seed kind would
// give GIMP's "New Seed" button, but GIMP 2.10 copies such a property
// without its default and starts it at 0. Its value lives in the space
// gegl-op.h leaves the operation in its properties record.
enum { PROP_SEED = PROP_LAST };
static GObjectSetPropertyFunc chant_set_property = nullptr;
static GObjectGetPropertyFunc chant_get_property = nullptr;

static void set_seed_or_other(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
    if (id == PROP_SEED) {
        GEGL_PROPERTIES(object)->user_data = GUINT_TO_POINTER(g_value_get_uint(value));
    } else {
        chant_set_property(object, id, value, pspec);
    }
}

static void get_seed_or_other(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
    if (id == PROP_SEED) {
        g_value_set_uint(value, SeedOf(GEGL_PROPERTIES(object)));
    } else {
        chant_get_property(object, id, value, pspec);
    }
}

static void install_seed(GObjectClass* object_class) {
    chant_set_property = object_class->set_property;
    chant_get_property = object_class->get_property;
    object_class->set_property = set_seed_or_other;
    object_class->get_property = get_seed_or_other;
    g_object_class_install_property(
        object_class, PROP_SEED,
        g_param_spec_uint("seed", "Seed",
                          "Starting state of the random generator; 1 gives the pixels of the "
                          "qz-noise tool and module",
                          0, G_MAXUINT32, 1,
                          static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_CONSTRUCT |
                                                   GEGL_PARAM_PAD_INPUT)));
}

static void gegl_op_class_init(GeglOpClass* klass) {
    GeglOperationClass* operation_class = GEGL_OPERATION_CLASS(klass);
    GeglOperationPointFilterClass* point_filter_class = GEGL_OPERATION_POINT_FILTER_CLASS(klass);

    install_seed(G_OBJECT_CLASS(klass));
    operation_class->prepare = prepare;
    point_filter_class->process = process;
    GEGL_OPERATION_FILTER_CLASS(klass)->get_split_strategy = split_strategy;

    gegl_operation_class_set_keys(
        operation_class,
        "name", "qz:noise",
        "title", "Add qz Noise",
        "categories", "noise",
        "position-dependent", "true",
        "description",
        "Adds random noise to each colour or to the brightness alone, the same "
        "every time for the same image and settings",
        // Where newer GIMP puts the filter in its menus.
        "gimp:menu-path", "<Image>/Filters/Noise",
        "gimp:menu-label", "qz Noise...",
        nullptr);
}

#endif
