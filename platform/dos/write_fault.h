// SPDX-License-Identifier: GPL-3.0-or-later
// Internal to the DOS view: the full-disk test hook (dos_inject_write_failure).
#pragma once

#include <cstdio>

namespace dosview {

// Bytes that may still be written through wrapped files; negative: disarmed.
long long& write_budget();

// `f` as dos_fopen hands it out: unchanged while the hook is disarmed, else
// wrapped so that its writes draw on the budget. `mode` is the stdio mode `f`
// was opened with. nullptr (and `f` closed) when the wrapper cannot be made.
FILE* maybe_fault(FILE* f, const char* mode);

}  // namespace dosview
