// SPDX-License-Identifier: MIT
// Fixed-width integers in a file's byte order: little-endian (BMP, Exif
// written "II"), big-endian (PNG, JPEG, 16-bit Netpbm, Exif written "MM").
// Byte by byte, so that neither the host's order nor alignment matters.
#pragma once

#include <cstdint>
#include <vector>

inline uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t Le32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t Be32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
// In the order a TIFF structure's header names.
inline uint16_t Read16(const uint8_t* p, bool little) { return little ? Le16(p) : Be16(p); }
inline uint32_t Read32(const uint8_t* p, bool little) { return little ? Le32(p) : Be32(p); }

inline void PutLe16(uint16_t v, uint8_t* out) {
    out[0] = static_cast<uint8_t>(v);
    out[1] = static_cast<uint8_t>(v >> 8);
}
inline void PutLe32(uint32_t v, uint8_t* out) {
    PutLe16(static_cast<uint16_t>(v), out);
    PutLe16(static_cast<uint16_t>(v >> 16), out + 2);
}
inline void PutBe16(uint16_t v, uint8_t* out) {
    out[0] = static_cast<uint8_t>(v >> 8);
    out[1] = static_cast<uint8_t>(v);
}
inline void PutBe32(uint32_t v, uint8_t* out) {
    PutBe16(static_cast<uint16_t>(v >> 16), out);
    PutBe16(static_cast<uint16_t>(v), out + 2);
}

// Appended to a file being made in memory.
inline void AppendLe16(std::vector<uint8_t>* out, uint16_t v) {
    uint8_t bytes[2];
    PutLe16(v, bytes);
    out->insert(out->end(), bytes, bytes + 2);
}
inline void AppendLe32(std::vector<uint8_t>* out, uint32_t v) {
    uint8_t bytes[4];
    PutLe32(v, bytes);
    out->insert(out->end(), bytes, bytes + 4);
}
