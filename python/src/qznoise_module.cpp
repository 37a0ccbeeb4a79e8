// SPDX-License-Identifier: MIT
// _qznoise: the C library's calls on numpy arrays, for the qznoise package.
// The package's Python side checks what the user gave and says what is
// wrong; this side walks the array's memory, whatever its strides, and runs
// the noise with the GIL released, so that threads noise their pictures at
// once.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "noise.h"
#include "qznoise.h"

namespace py = pybind11;

namespace {

// One picture as the array lays it out: (height, width, channels) bytes at
// any strides, negative ones included.
struct View {
    uint8_t* data;
    int32_t height, width, channels;
    ptrdiff_t row, pixel, channel;  // strides in bytes

    // Pixels packed in a row as the library takes them.
    bool Packed() const { return pixel == channels && channel == 1; }
    uint8_t* Row(int32_t y) const { return data + static_cast<ptrdiff_t>(y) * row; }
};

View ViewOf(const py::array& a, uint8_t* data) {
    return View{data,
                static_cast<int32_t>(a.shape(0)),
                static_cast<int32_t>(a.shape(1)),
                static_cast<int32_t>(a.shape(2)),
                a.strides(0),
                a.strides(1),
                a.strides(2)};
}

void Gather(const View& v, int32_t y, uint8_t* packed) {
    const uint8_t* row = v.Row(y);
    for (int32_t x = 0; x < v.width; ++x) {
        const uint8_t* p = row + static_cast<ptrdiff_t>(x) * v.pixel;
        for (int32_t c = 0; c < v.channels; ++c) *packed++ = p[static_cast<ptrdiff_t>(c) * v.channel];
    }
}

void Scatter(const uint8_t* packed, const View& v, int32_t y) {
    uint8_t* row = v.Row(y);
    for (int32_t x = 0; x < v.width; ++x) {
        uint8_t* p = row + static_cast<ptrdiff_t>(x) * v.pixel;
        for (int32_t c = 0; c < v.channels; ++c) p[static_cast<ptrdiff_t>(c) * v.channel] = *packed++;
    }
}

void CheckPicture(const py::array& a, const char* what) {
    if (a.ndim() != 3 || (a.shape(2) != 3 && a.shape(2) != 4) || a.itemsize() != 1 ||
        a.dtype().kind() != 'u') {
        throw py::value_error(std::string(what) + " must be a uint8 array of shape (H, W, 3) or (H, W, 4)");
    }
    if (a.shape(0) > INT32_MAX || a.shape(1) > INT32_MAX) {
        throw py::value_error(std::string(what) + " is too large: height and width are at most 2147483647");
    }
}

// Noise on `image`'s pixels written to `out`, from `state`; returns the state
// where the run ends. `out` is `image` itself (the same memory, the same
// strides) or shares no byte with it; the package makes sure of that.
uint32_t Noise(const py::array& image, py::array& out, int32_t strength, int32_t mode,
               int format, uint32_t state) {
    CheckPicture(image, "image");
    CheckPicture(out, "out");
    for (py::ssize_t d = 0; d < 3; ++d) {
        if (image.shape(d) != out.shape(d)) throw py::value_error("out must have the image's shape");
    }
    if (!out.writeable()) throw py::value_error("out is read-only");
    const View src = ViewOf(image, static_cast<uint8_t*>(const_cast<void*>(image.data())));
    const View dst = ViewOf(out, static_cast<uint8_t*>(out.mutable_data()));
    const bool in_place = src.data == dst.data && src.row == dst.row && src.pixel == dst.pixel &&
                          src.channel == dst.channel;
    const ptrdiff_t row_bytes = static_cast<ptrdiff_t>(dst.width) * dst.channels;
    if (dst.height == 0 || dst.width == 0) return state;

    int rc = 0;
    {
        py::gil_scoped_release unlocked;
        if (in_place && dst.Packed()) {
            // The whole picture in one call, rows in either direction.
            rc = qz_noise_image(dst.data, dst.width, dst.height, dst.height > 1 ? dst.row : row_bytes,
                                format, strength, mode, &state);
        } else if (dst.Packed()) {
            // Each row copied into place and noised there while it is in cache:
            // the copy that a new array needs costs no second pass.
            for (int32_t y = 0; y < dst.height && rc == 0; ++y) {
                if (src.Packed()) {
                    std::memcpy(dst.Row(y), src.Row(y), static_cast<size_t>(row_bytes));
                } else {
                    Gather(src, y, dst.Row(y));
                }
                rc = qz_noise_image(dst.Row(y), dst.width, 1, row_bytes, format, strength, mode, &state);
            }
        } else {
            // Pixels or channels apart in `out` (a channel-reversed view, every
            // other column, a transposed array): each row goes through a packed
            // copy of its own.
            std::vector<uint8_t> packed(static_cast<size_t>(row_bytes));
            for (int32_t y = 0; y < dst.height && rc == 0; ++y) {
                Gather(src, y, packed.data());
                rc = qz_noise_image(packed.data(), dst.width, 1, row_bytes, format, strength, mode, &state);
                if (rc == 0) Scatter(packed.data(), dst, y);
            }
        }
    }
    if (rc != 0) throw py::value_error(std::string("the pixels were refused: ") + qz_noise_error_string(rc));
    return state;
}

}  // namespace

PYBIND11_MODULE(_qznoise, m) {
    m.doc() = "The qz-noise filter's C library on numpy arrays; use the qznoise package.";
    m.def("noise", &Noise, py::arg("image"), py::arg("out"), py::arg("strength"), py::arg("mode"),
          py::arg("format"), py::arg("state"),
          "Noise on image's pixels into out (image itself, or sharing no memory with it), "
          "from state; returns the state where the run ends.");
    m.def("jump", &qz_noise_jump, py::arg("state"), py::arg("draws"),
          "The state after draws random numbers from state.");
    m.def("version", &qz_noise_version, "The C library's version.");
    m.def(
        "kinds",
        []() {
            py::list kinds;
            for (const NoiseKind& k : kNoiseKinds) {
                kinds.append(py::make_tuple(k.name, k.mode, k.draws_per_pixel, k.description));
            }
            return kinds;
        },
        "The kinds of noise: (name, mode, draws per pixel, description) each.");
    m.attr("BGR24") = static_cast<int>(QZ_NOISE_BGR24);
    m.attr("RGB24") = static_cast<int>(QZ_NOISE_RGB24);
    m.attr("BGRA32") = static_cast<int>(QZ_NOISE_BGRA32);
    m.attr("RGBA32") = static_cast<int>(QZ_NOISE_RGBA32);
}
