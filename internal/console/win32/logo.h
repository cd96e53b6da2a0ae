#pragma once

#include <windows.h>

#include "internal/console/win32/pixels.h"

namespace nimbora::console {

// The logo built into the program (resource "LOGOMARK", the PNG), decoded by Windows' imaging
// component at its full size; empty when it cannot be had.
Pixels LoadLogo(HINSTANCE instance);

}  // namespace nimbora::console
