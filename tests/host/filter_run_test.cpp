#include <gtest/gtest.h>

#include "host_interface.h"
