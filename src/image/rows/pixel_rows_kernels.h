// SPDX-License-Identifier: MIT
// The vector kernels behind pixel_rows.h, each in a file of its own built
// for its instruction set; present only in x86-64 builds.
#pragma once

#include <cstddef>
#include <cstdint>

void SwapRedBlueSse2(const uint8_t* src, uint8_t* dst, size_t pixels);
void SwapRedBlueAvx2(const uint8_t* src, uint8_t* dst, size_t pixels);
void SwapRedBlueSsse3(const uint8_t* src, uint8_t* dst, size_t pixels);
void SplitBgraSsse3(const uint8_t* bgra, uint8_t* bgr, uint8_t* alpha, size_t pixels);
void JoinBgraSsse3(const uint8_t* bgr, const uint8_t* alpha, uint8_t* bgra, size_t pixels);
void BgraToBgrSsse3(const uint8_t* bgra, uint8_t* bgr, size_t pixels);
void RgbaToBgrSsse3(const uint8_t* rgba, uint8_t* bgr, size_t pixels);
void BgrIntoBgraSsse3(const uint8_t* bgr, const uint8_t* alpha_from, uint8_t* bgra, size_t pixels);
void BgrIntoRgbaSsse3(const uint8_t* bgr, const uint8_t* alpha_from, uint8_t* rgba, size_t pixels);
void JoinRgbaSse2(const uint8_t* bgr, const uint8_t* alpha, uint8_t* rgba, size_t pixels);
