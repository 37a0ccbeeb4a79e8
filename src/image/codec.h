// SPDX-License-Identifier: MIT
// What the codecs share that no user of the library needs.
#pragma once

#include <string>
#include <utility>

// Sets the reader's or writer's reason and returns false, for
// `return Fail(error, "...")`.
inline bool Fail(std::string* error, std::string message) {
    *error = std::move(message);
    return false;
}
