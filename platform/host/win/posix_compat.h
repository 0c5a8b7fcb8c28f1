// Until comm/ and updater/ reach the host's files only through the DOS view
// and the host layer: the few POSIX calls they still make, for the Windows
// build alone (force-included there by the build, never by a source).
#pragma once
#ifdef _WIN32
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

inline int lstat(const char* path, struct stat* st) {
    return stat(path, st);
}
#endif
