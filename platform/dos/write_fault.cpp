// SPDX-License-Identifier: GPL-3.0-or-later
// The full-disk test hook: files opened for writing while it is armed are
// wrapped in a stdio cookie stream whose writes draw on one shared budget of
// bytes; once it is spent, writes fail with ENOSPC.
#include "platform/dos/write_fault.h"

#include <cerrno>
#include <cstdio>

#include "platform/dos/view.h"

namespace dosview {

#ifndef _WIN32
namespace {

// The wrapped host file, unbuffered so that every byte written through the
// outer stream reaches the budget when the outer stream flushes it.
ssize_t fault_write(void* cookie, const char* buf, size_t n) {
    long long& budget = write_budget();
    std::size_t allowed = n;
    if (budget >= 0 && static_cast<unsigned long long>(budget) < n)
        allowed = static_cast<std::size_t>(budget);
    if (allowed == 0) {
        errno = ENOSPC;
        return -1;
    }
    std::size_t done = std::fwrite(buf, 1, allowed, static_cast<FILE*>(cookie));
    if (budget >= 0) budget -= static_cast<long long>(done);
    if (done == 0) {
        if (errno == 0) errno = EIO;
        return -1;
    }
    // stdio takes a short write as the failure it is; name the reason.
    if (done < n && allowed < n) errno = ENOSPC;
    return static_cast<ssize_t>(done);
}

ssize_t fault_read(void* cookie, char* buf, size_t n) {
    FILE* f = static_cast<FILE*>(cookie);
    std::size_t got = std::fread(buf, 1, n, f);
    if (got == 0 && std::ferror(f)) return -1;
    return static_cast<ssize_t>(got);
}

int fault_seek(void* cookie, off64_t* pos, int whence) {
    FILE* f = static_cast<FILE*>(cookie);
    if (fseeko(f, *pos, whence) != 0) return -1;
    off_t at = ftello(f);
    if (at < 0) return -1;
    *pos = at;
    return 0;
}

int fault_close(void* cookie) {
    return std::fclose(static_cast<FILE*>(cookie));
}

}  // namespace
#endif

long long& write_budget() {
    return view().write_budget;
}

FILE* maybe_fault(FILE* f, const char* mode) {
    if (!f || write_budget() < 0) return f;
#ifdef _WIN32
    // The C runtime of Windows has no cookie streams: the hook is not there.
    (void)mode;
    return f;
#else
    std::setvbuf(f, nullptr, _IONBF, 0);
    FILE* outer = fopencookie(f, mode, {fault_read, fault_write, fault_seek, fault_close});
    if (!outer) {
        std::fclose(f);
        return nullptr;
    }
    return outer;
#endif
}

}  // namespace dosview

void dos_inject_write_failure(long long after_bytes) {
    dosview::write_budget() = after_bytes < 0 ? -1 : after_bytes;
}
