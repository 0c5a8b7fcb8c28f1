// SPDX-License-Identifier: GPL-3.0-or-later
// The virtual tivox as a whole, for users that want every piece: the link
// (device_link.h), the updater's memory (memory.h) and the device in its
// update state (updater_device.h). New code includes the piece it needs.
#pragma once

#include "device/device_link.h"
#include "device/memory.h"
#include "device/updater_device.h"
