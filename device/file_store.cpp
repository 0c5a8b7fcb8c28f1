// The files the virtual device keeps, its memories, and their host form.
#include "device/file_store.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/cp850.h"

namespace vdev {

namespace fs = std::filesystem;

// Walks the content once with the sorted marks alongside, so the marks due at a position go out
// before its byte and before that byte's own escape. Content "A", 0x00, "B" with the mark {1,
// 0x05} gives "A", 00 05, 00 01, "B". Marks beyond the content's length are left out.
std::vector<uint8_t> make_stream(std::string_view content, std::vector<Mark> marks) {
    // Stable, so that marks at the same position keep the order in which the caller gave them.
    std::stable_sort(marks.begin(), marks.end(),
                     [](const Mark& a, const Mark& b) { return a.at < b.at; });
    std::vector<uint8_t> s;
    s.reserve(content.size() + 2 * marks.size());
    std::size_t m = 0;
    // Runs one step past the last byte: that extra round lets out the marks at the content's
    // length and leaves before content[i] is read.
    for (std::size_t i = 0; i <= content.size(); ++i) {
        for (; m < marks.size() && marks[m].at <= i; ++m) {
            s.push_back(0x00);
            s.push_back(marks[m].code);
        }
        if (i == content.size()) break;
        uint8_t b = static_cast<uint8_t>(content[i]);
        s.push_back(b);
        if (b == 0x00) s.push_back(0x01);
    }
    return s;
}

// Fills the field with blanks first, so short parts need no padding of their own. The name is
// split at its first dot and parts that are too long are cut: "LONGNAME1.TEXT" gives
// "LONGNAME.TEX".
std::array<uint8_t, 12> header_name(std::string_view name) {
    std::array<uint8_t, 12> f;
    f.fill(' ');
    f[8] = '.';
    std::size_t dot = name.find('.');
    std::string_view base = name.substr(0, dot);
    std::string_view ext =
        dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
    for (std::size_t i = 0; i < base.size() && i < 8; ++i) f[i] = static_cast<uint8_t>(base[i]);
    for (std::size_t i = 0; i < ext.size() && i < 3; ++i) f[9 + i] = static_cast<uint8_t>(ext[i]);
    return f;
}

std::string name_of_header(const uint8_t* field) {
    // Two forms arrive: the device's own, filled up with blanks around the
    // dot ("ABC     .TXT"), and the PC's for a plain file, the name as its
    // directory gives it up to a terminator ("ABC.TXT", then zeros).
    std::string s;
    // The bound of 12 matters as much as the zero: a field filled up with blanks has no
    // terminator.
    for (int i = 0; i < 12 && field[i] != 0; ++i)
        if (field[i] != ' ') s.push_back(static_cast<char>(field[i]));
    // Without an extension the dot is left over once the blanks are gone: "ABC." becomes "ABC".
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

bool read_all(const fs::path& p, std::vector<uint8_t>& v, std::string& error) {
    std::ifstream f(p, std::ios::binary);
    if (!f) {
        error = "cannot read " + p.string();
        return false;
    }
    v.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    if (f.bad()) {
        error = "cannot read " + p.string();
        return false;
    }
    return true;
}

bool write_all(const fs::path& p, const uint8_t* data, std::size_t n, std::string& error) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(n));
    // Closing writes out what is still buffered, so that a failure there shows in the state tested
    // next.
    f.close();
    if (!f) {
        error = "cannot write " + p.string();
        return false;
    }
    return true;
}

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
    // Gathered in a local file and moved to `f` at the very end, so a failure leaves the caller's
    // `f` as it was.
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
    if (!read_all(path, n.data, error)) return false;
    fs::path hyp = side(path, ".hyp"), hdr = side(path, ".hdr");
    if (fs::exists(hyp, ec)) {
        if (!read_all(hyp, n.hypertext, error)) return false;
        // The upper limit keeps the count within the 16 bits of records().
        if (n.hypertext.size() % 8 || n.hypertext.size() / 8 > 0xFFFF) {
            error = hyp.string() + ": hypertext records are 8 bytes each, at most 65535";
            return false;
        }
    }
    if (fs::exists(hdr, ec)) {
        std::vector<uint8_t> h;
        if (!read_all(hdr, h, error)) return false;
        if (h.size() != 12) {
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
    std::error_code ec;
    fs::path p = dir / name;
    // A side file alone also makes a name taken; otherwise a leftover NAME.hyp could be
    // overwritten, or read later as part of the new file.
    auto taken = [&](const fs::path& q) {
        return fs::exists(q, ec) || fs::exists(side(q, ".hyp"), ec) ||
               fs::exists(side(q, ".hdr"), ec);
    };
    for (unsigned i = 1; taken(p); ++i) {
        if (i > 9999) {
            error = "no free name for " + name + " in " + dir.string();
            return false;
        }
        p = dir / (name + "." + std::to_string(i));
    }
    if (!write_all(p, f.data.data(), f.data.size(), error)) return false;
    if (!f.hypertext.empty() &&
        !write_all(side(p, ".hyp"), f.hypertext.data(), f.hypertext.size(), error))
        return false;
    // Header bytes that are all zero need no side file: loading without one gives the same zeros.
    bool any = std::any_of(f.info.begin(), f.info.end(), [](uint8_t b) { return b != 0; });
    if (any && !write_all(side(p, ".hdr"), f.info.data(), f.info.size(), error)) return false;
    written = p;
    return true;
}

}  // namespace vdev
