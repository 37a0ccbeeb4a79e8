// SPDX-License-Identifier: MIT
// The PNG reader's entry points, which its registry row (png_format.cpp)
// names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "image.h"

SignatureMatch PngSignature(const uint8_t* data, size_t size);

// Every file that is not interlaced, row by row as stored, its Exif
// orientation told with the header; an interlaced one is left whole.
RowStream OpenPngDecoder(const uint8_t* data, size_t size, const DecodeLimits& limits,
                         ImageHeader* header, RowDecoder* decoder, std::string* error);

// The whole picture of an interlaced file (for any other: false), turned
// upright as its Exif says.
bool ReadPng(const uint8_t* data, size_t size, const DecodeLimits& limits, Image* image,
             std::string* error);
