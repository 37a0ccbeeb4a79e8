// SPDX-License-Identifier: MIT
// The tool as the filter's host: hands a picture to the run row by row.
#pragma once

#include <cstdint>

#include "host_interface.h"
#include "image.h"
#include "settings.h"

// Runs the filter over image->bgr in place, rows top first, with `settings`
// and a random state of its own starting at the seed: each picture is noised
// as the module's first run on a fresh thread would noise it, whatever ran
// before. Runs on other threads at the same time are independent. `progress`
// may be null. Returns RunFilter's result.
int32_t RunFilterOnImage(Image* image, NoiseSettings settings, ProgressSink* progress);

// The same run drawing from *state, which it leaves where the picture's last
// draw did: a state carried from one picture to the next continues one
// sequence, as a host's thread does across runs.
int32_t RunFilterOnImageFrom(Image* image, NoiseSettings settings, uint32_t* state,
                             ProgressSink* progress);
