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

enum_start(qz_noise_kind)
  enum_value(QZ_NOISE_KIND_STANDARD, "standard", "Standard")
  enum_value(QZ_NOISE_KIND_BRIGHTNESS, "brightness", "Brightness")
enum_end(QzNoiseKind)

property_int(strength, "Strength", 50)
  description("Noise level in percent: each random amount takes one of "
              "strength / 5 values centred on 0")
  value_range(1, 100)

property_enum(mode, "Mode", QzNoiseKind, qz_noise_kind, QZ_NOISE_KIND_STANDARD)
  description("Standard moves each of R, G and B by its own amount; "
              "brightness moves the pixel's value alone and keeps its hue")

property_seed(seed, "Seed", rand)
  description("Starting state of the random generator; 1 gives the "
              "pixels of the qz-noise tool and module")

#else

#define GEGL_OP_POINT_FILTER
#define GEGL_OP_NAME qz_noise
#define GEGL_OP_C_SOURCE qz-noise-op.cpp
// gegl-op.h looks the enum's names up in a translation domain; this module
// ships no translations, so the lookup gives the English names back.
#define GETTEXT_PACKAGE "qz-noise"

#include <libintl.h>

#include "gegl-op.h"

#include <cstring>

#include "qznoise.h"

namespace {

// The library's value of the mode for each nick.
int32_t LibraryMode(QzNoiseKind kind) {
    return kind == QZ_NOISE_KIND_BRIGHTNESS ? 1 : 0;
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

static gboolean process(GeglOperation* operation, void* in_buf, void* out_buf, glong n_pixels,
                        const GeglRectangle* roi, gint level) {
    const GeglProperties* o = GEGL_PROPERTIES(operation);
    const Babl* format = gegl_operation_get_format(operation, "output");
    const int32_t bpp = babl_format_get_bytes_per_pixel(format);
    const int format_id = bpp == 4 ? QZ_NOISE_RGBA32 : QZ_NOISE_RGB24;
    const int32_t mode = LibraryMode(o->mode);
    const int64_t draws = qz_noise_draws_per_pixel(mode);

    if (out_buf != in_buf) std::memcpy(out_buf, in_buf, static_cast<size_t>(n_pixels) * bpp);

    // Places count in full-size pixels; a reduced-size preview (level > 0)
    // takes, for each of its pixels, the numbers of the full-size pixel at
    // the top-left of the block it stands for.
    const GeglRectangle* box = gegl_operation_source_get_bounding_box(operation, "input");
    const int64_t origin_x = box != nullptr ? box->x : 0;
    const int64_t origin_y = box != nullptr ? box->y : 0;
    const int64_t picture_width = box != nullptr ? box->width : roi->width;

    uint8_t* row = static_cast<uint8_t*>(out_buf);
    const ptrdiff_t stride = static_cast<ptrdiff_t>(roi->width) * bpp;
    for (gint y = 0; y < roi->height; ++y, row += stride) {
        const int64_t px = (static_cast<int64_t>(roi->x) << level) - origin_x;
        const int64_t py = (static_cast<int64_t>(roi->y + y) << level) - origin_y;
        const int64_t place = py * picture_width + px;
        uint32_t state = qz_noise_jump(o->seed, static_cast<uint64_t>(place) * draws);
        qz_noise_image(row, roi->width, 1, stride, format_id, o->strength, mode, &state);
    }
    return TRUE;
}

// The seed's property as gegl-op.h makes it allows 0 to G_MAXINT with 0 as
// default; widen it to every 32-bit state and start from the tool's.
static void widen_seed(GObjectClass* object_class) {
    GParamSpec* pspec = g_object_class_find_property(object_class, "seed");
    if (pspec == nullptr || !GEGL_IS_PARAM_SPEC_SEED(pspec)) return;
    GParamSpecUInt* range = G_PARAM_SPEC_UINT(pspec);
    range->minimum = 0;
    range->maximum = G_MAXUINT32;
    range->default_value = 1;
    GeglParamSpecSeed* ui = GEGL_PARAM_SPEC_SEED(pspec);
    ui->ui_minimum = 0;
    ui->ui_maximum = G_MAXUINT32;
}

static void gegl_op_class_init(GeglOpClass* klass) {
    GeglOperationClass* operation_class = GEGL_OPERATION_CLASS(klass);
    GeglOperationPointFilterClass* point_filter_class = GEGL_OPERATION_POINT_FILTER_CLASS(klass);

    widen_seed(G_OBJECT_CLASS(klass));
    operation_class->prepare = prepare;
    point_filter_class->process = process;

    gegl_operation_class_set_keys(
        operation_class,
        "name", "qz:noise",
        "title", "Noise (qz-noise)",
        "categories", "noise",
        "position-dependent", "true",
        "description",
        "Adds integer noise to 8-bit RGB: the same pixels as the qz-noise tool "
        "for the same picture, strength, mode and seed, however the picture is "
        "split into tiles and threads",
        nullptr);
}

#endif
