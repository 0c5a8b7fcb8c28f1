// SPDX-License-Identifier: GPL-3.0-or-later
// The files the virtual device keeps, its memories, and their host form.
#include "device/file_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "device/file_layout.h"
#include "platform/cp850.h"

namespace vdev {

namespace fs = std::filesystem;

std::vector<uint8_t> make_stream(std::string_view content, std::vector<Mark> marks) {
    std::stable_sort(marks.begin(), marks.end(),
                     [](const Mark& a, const Mark& b) { return a.at < b.at; });
    std::vector<uint8_t> s;
    s.reserve(content.size() + 2 * marks.size());
    std::size_t m = 0;
    for (std::size_t i = 0; i <= content.size(); ++i) {
        for (; m < marks.size() && marks[m].at <= i; ++m) {
            s.push_back(STREAM_ESC);
            s.push_back(marks[m].code);
        }
        if (i == content.size()) break;
        uint8_t b = static_cast<uint8_t>(content[i]);
        s.push_back(b);
        if (b == STREAM_ESC) s.push_back(STREAM_ESC_ZERO);
    }
    return s;
}

std::array<uint8_t, HDR_NAME_LEN> header_name(std::string_view name) {
    std::array<uint8_t, HDR_NAME_LEN> f;
    f.fill(' ');
    f[NAME_DOT] = '.';
    std::size_t dot = name.find('.');
    std::string_view base = name.substr(0, dot);
    std::string_view ext =
        dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
    for (std::size_t i = 0; i < base.size() && i < NAME_BASE_LEN; ++i)
        f[i] = static_cast<uint8_t>(base[i]);
    for (std::size_t i = 0; i < ext.size() && i < NAME_EXT_LEN; ++i)
        f[NAME_EXT + i] = static_cast<uint8_t>(ext[i]);
    return f;
}

std::string name_of_header(const uint8_t* field) {
    // Two forms arrive: the device's own, filled up with blanks around the
    // dot ("ABC     .TXT"), and the PC's for a plain file, the name as its
    // directory gives it up to a terminator ("ABC.TXT", then zeros).
    std::string s;
    for (unsigned i = 0; i < HDR_NAME_LEN && field[i] != 0; ++i)
        if (field[i] != ' ') s.push_back(static_cast<char>(field[i]));
    if (!s.empty() && s.back() == '.') s.pop_back();
    return s;
}

bool valid_dos_name(std::string_view name) {
    auto ok = [](unsigned char c) {
        return std::isalnum(c) || c >= 0x80 || std::strchr("_-!#$%&'()@^`{}~", c) != nullptr;
    };
    std::size_t dot = name.find('.');
    std::string_view base = name.substr(0, dot);
    std::string_view ext =
        dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
    if (base.empty() || base.size() > 8 || ext.size() > 3) return false;
    if (dot != std::string_view::npos && ext.empty()) return false;
    // strchr also finds the zero that ends its list, so a zero byte has to be refused before ok()
    // sees it.
    for (unsigned char c : base)
        if (c == 0 || !ok(c)) return false;
    // The split is at the first dot, so a second one lands here and is refused, as in "A.B.C".
    for (unsigned char c : ext)
        if (c == 0 || !ok(c)) return false;
    return true;
}

// A file of 1000 bytes with 10 records costs 1016 in the Fixspeicher and 1136 in the working
// memory.
uint64_t FileStore::cost(uint32_t length, uint16_t records, bool flash) {
    uint64_t c = uint64_t{length} + 16;
    if (!flash) c += 12ull * records;
    return c;
}

bool FileStore::fits(uint32_t length, uint16_t records, bool flash) const {
    return cost(length, records, flash) <= (flash ? memory.free : memory.ram);
}

// The cost is worked out before the file is moved into the list. A file that costs more than the
// pool holds leaves the pool at 0 instead of wrapping round. Adding to the list may move its
// entries, so a pointer from find() must not be used after this call.
void FileStore::take(DeviceFile f) {
    uint64_t c = cost(static_cast<uint32_t>(f.data.size()), f.records(), f.flash);
    uint32_t& pool = f.flash ? memory.free : memory.ram;
    pool = c >= pool ? 0 : static_cast<uint32_t>(pool - c);
    files.push_back(std::move(f));
}

// The gain is cleared once it has been added, so calling this twice does not count it twice.
void FileStore::reorganise() {
    uint64_t sum = uint64_t{memory.free} + memory.avail;
    memory.free = sum > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(sum);
    memory.avail = 0;
}

// Searches from the newest back, so a later file hides an older one of the same name.
const DeviceFile* FileStore::find(std::string_view name) const {
    for (auto it = files.rbegin(); it != files.rend(); ++it)
        if (name.empty() || it->name == name) return &*it;
    return nullptr;
}

namespace {

#ifdef _WIN32
// Windows: wide names, binary files; its files never block and it has no
// symbolic links a new file could be made through by accident here.
int open_path(const fs::path& p, int flags, int mode = 0) {
    return _wopen(p.c_str(), flags | O_BINARY, mode);
}
void unlink_path(const fs::path& p) {
    _wunlink(p.c_str());
}
constexpr int O_CLOEXEC = 0, O_NOCTTY = 0, O_NONBLOCK = 0, O_NOFOLLOW = 0;
#else
int open_path(const fs::path& p, int flags, int mode = 0) {
    return open(p.c_str(), flags, mode);
}
void unlink_path(const fs::path& p) {
    unlink(p.c_str());
}
#endif

// Reads a whole host file, but stops once it holds more than `limit` bytes
// (the caller finds it too long then); never blocking (a FIFO or a device is
// no file here) and never throwing: a read that fails (a file of /proc, a
// disk error) is an error like any other.
bool read_all(const fs::path& p, std::vector<uint8_t>& v, uint64_t limit, std::string& error) {
    auto failed = [&](int e) {
        error = "cannot read " + p.string() + ": " + std::strerror(e);
        return false;
    };
    int fd = open_path(p, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return failed(errno);
    struct FdCloser {
        int fd;
        ~FdCloser() { close(fd); }
    } closer{fd};
    struct stat st {};
    if (fstat(fd, &st) != 0) return failed(errno);
    if (!S_ISREG(st.st_mode)) {
        error = "cannot read " + p.string() + ": no regular file";
        return false;
    }
    std::vector<uint8_t> got;
    uint8_t buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failed(errno);
        if (n == 0) break;
        got.insert(got.end(), buf, buf + n);
        if (got.size() > limit) break;
    }
    v = std::move(got);
    return true;
}

// Makes a new file at `p` for writing: never one that is there already, and
// never through a symbolic link. -1 with errno set when it cannot.
int create_new(const fs::path& p) {
    return open_path(p, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666);
}

bool write_fd(int fd, const uint8_t* data, std::size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, data, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

}  // namespace

fs::path utf8_path(std::string_view utf8) {
    return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string path_text(const fs::path& p) {
    const std::u8string s = p.u8string();
    return std::string(s.begin(), s.end());
}

namespace {

// Appends to the whole name instead of replacing its extension, so "A.TXT" and "A.DOC" have
// separate side files.
fs::path side(const fs::path& p, const char* ext) {
    fs::path s = p;
    s += ext;
    return s;
}

}  // namespace

bool load_host_file(const fs::path& path, std::string_view name, DeviceFile& f,
                    std::string& error) {
    DeviceFile n;
    if (name.empty()) {
        std::string own = cp850::from_utf8(path.filename().string());
        for (char& c : own) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        n.name = own;
    } else {
        n.name = cp850::from_utf8(name);
    }
    if (!valid_dos_name(n.name)) {
        error = "'" + cp850::to_utf8(n.name) + "' is no DOS name (8.3) for the device";
        return false;
    }
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) {
        error = "cannot read " + path.string() + ": no such file";
        return false;
    }
    if (fs::file_size(path, ec) > UINT32_MAX) {
        error = path.string() + " is too long for the device";
        return false;
    }
    if (!read_all(path, n.data, UINT32_MAX, error)) return false;
    if (n.data.size() > UINT32_MAX) {  // it grew while it was read
        error = path.string() + " is too long for the device";
        return false;
    }
    fs::path hyp = side(path, ".hyp"), hdr = side(path, ".hdr");
    if (fs::exists(hyp, ec)) {
        if (!read_all(hyp, n.hypertext, HYP_RECORD_LEN * 0xFFFF, error)) return false;
        if (n.hypertext.size() % HYP_RECORD_LEN || n.hypertext.size() / HYP_RECORD_LEN > 0xFFFF) {
            error = hyp.string() + ": hypertext records are 8 bytes each, at most 65535";
            return false;
        }
    }
    if (fs::exists(hdr, ec)) {
        std::vector<uint8_t> h;
        if (!read_all(hdr, h, HDR_INFO_LEN, error)) return false;
        if (h.size() != HDR_INFO_LEN) {
            error = hdr.string() + ": the header bytes are exactly 12";
            return false;
        }
        std::copy(h.begin(), h.end(), n.info.begin());
    }
    f = std::move(n);
    return true;
}

bool save_host_file(const fs::path& dir, const DeviceFile& f, fs::path& written,
                    std::string& error) {
    std::string name = valid_dos_name(f.name) ? cp850::to_utf8(f.name) : "DATEI";
    // A name is taken when anything is there under it, a symbolic link too
    // (also one that points nowhere: writing would create its target).
    auto there = [](const fs::path& q) {
        std::error_code ec;
        return fs::symlink_status(q, ec).type() != fs::file_type::not_found;
    };
    auto taken = [&](const fs::path& q) {
        return there(q) || there(side(q, ".hyp")) || there(side(q, ".hdr"));
    };
    struct Part {
        const char* ext;
        const uint8_t* data;
        std::size_t size;
        bool wanted;
    };
    bool any = std::any_of(f.info.begin(), f.info.end(), [](uint8_t b) { return b != 0; });
    const Part parts[] = {{"", f.data.data(), f.data.size(), true},
                          {".hyp", f.hypertext.data(), f.hypertext.size(), !f.hypertext.empty()},
                          {".hdr", f.info.data(), f.info.size(), any}};
    for (unsigned i = 0; i <= 9999; ++i) {
        fs::path p = dir / utf8_path(i == 0 ? name : name + "." + std::to_string(i));
        if (taken(p)) continue;
        // Each file is made new; one that appeared meanwhile makes the name
        // taken after all, and what was made for it goes again.
        std::vector<fs::path> made;
        bool clash = false;
        for (const Part& part : parts) {
            if (!part.wanted) continue;
            fs::path q = side(p, part.ext);
            int fd = create_new(q);
            if (fd < 0 && errno == EEXIST) {
                clash = true;
                break;
            }
            if (fd < 0) {
                error = "cannot write " + path_text(q) + ": " + std::strerror(errno);
                for (const fs::path& m : made) unlink_path(m);
                return false;
            }
            made.push_back(q);
            bool ok = write_fd(fd, part.data, part.size);
            int e = errno;
            if (close(fd) != 0 && ok) {
                ok = false;
                e = errno;
            }
            if (!ok) {
                error = "cannot write " + path_text(q) + ": " + std::strerror(e);
                for (const fs::path& m : made) unlink_path(m);
                return false;
            }
        }
        if (clash) {
            for (const fs::path& m : made) unlink_path(m);
            continue;
        }
        written = p;
        return true;
    }
    error = "no free name for " + name + " in " + path_text(dir);
    return false;
}

}  // namespace vdev
