#include <gtest/gtest.h>

#include "noise.h"
