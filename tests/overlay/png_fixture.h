// Compares painted canvases with PNG fixtures in tests/overlay/fixtures. The canvas is turned
// into straight RGBA for the comparison (one-to-one for premultiplied pixels), so a fixture is an
// ordinary image to look at. On a mismatch the actual image and a diff are written beside the
// build (KILU_BINARY_DIR/tests/overlay) and their paths given. KILU_UPDATE_FIXTURES=1 rewrites
// the fixtures from the canvases instead; nothing else ever writes them.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "overlay/canvas.h"

namespace kilu::overlay::testing {

::testing::AssertionResult matches_fixture(const Canvas& canvas, const std::string& name);

}  // namespace kilu::overlay::testing
