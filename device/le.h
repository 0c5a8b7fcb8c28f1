// Little-endian numbers in blocks and files, low byte first as everything on
// the line. The device uses the platform's helpers (platform/bytes.h) under
// its own names, so that its code reads as before.
#pragma once

#include "platform/bytes.h"

namespace vdev {

using plat::le16;
using plat::le32;
using plat::put_le16;
using plat::put_le32;

}  // namespace vdev
