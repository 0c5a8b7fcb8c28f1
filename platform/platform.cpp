// SPDX-License-Identifier: GPL-3.0-or-later
// The platform functions, dispatched to the machine chosen at start. The BIOS
// serial service is built here on the UART registers and the tick counter, so
// that it behaves alike on the host and in the simulation.
#include "platform/platform.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/bytes.h"
#include "platform/machine.h"
#include "platform/uart.h"

namespace plat {

// Forwards the port, tick, keyboard, console and sound calls to the machine set by use_machine(),
// which must come before them, since machine() aborts on a null pointer. The serial service adds
// its own logic: it finds a port's base address in the BIOS data area, drives the UART through
// inportb() and outportb(), and times its waits by the machine's ticks. Formatted output is built
// in memory and reaches the console in one piece. The host file functions and the two trace hooks
// do not use the machine at all.
Machine* detail::current = nullptr;

void (*frame_hook)(FrameMark, const uint8_t*, uint8_t, FrameNames) = nullptr;
void (*trace_note_hook)(const char*) = nullptr;

// The machine must outlive its use here; passing null brings back the state in which machine()
// aborts.
void use_machine(Machine* m) {
    detail::current = m;
}

void detail::no_machine() {
    std::fputs("platform: no machine selected\n", stderr);
    std::abort();
}

void BiosDataArea::set_ports(unsigned count) {
    // The limit keeps the table inside its four words and the count inside the three equipment
    // bits.
    if (count > com_bases.size()) count = com_bases.size();
    for (unsigned k = 0; k < 4; ++k) {
        // A base of 0 marks a port as absent, which bios_serialcom() checks. With a count of 2 the
        // words are 0x3F8, 0x2F8, 0, 0, and the equipment bits below become 0x04.
        put_le16(&bytes[BDA_COM_PORTS + 2 * k], k < count ? com_bases[k] : 0);
        bytes[BDA_COM_TIMEOUTS + k] = 1;
    }
    bytes[BDA_EQUIPMENT] = static_cast<uint8_t>((bytes[BDA_EQUIPMENT] & ~0x0E) | (count << 1));
}

// ---- host files (host_file_win.cpp on Windows) ----
#ifndef _WIN32

namespace {

FileKind kind_of(mode_t mode) {
    if (S_ISREG(mode)) return FileKind::regular;
    if (S_ISDIR(mode)) return FileKind::folder;
    if (S_ISFIFO(mode)) return FileKind::fifo;
    if (S_ISCHR(mode) || S_ISBLK(mode)) return FileKind::device;
    if (S_ISSOCK(mode)) return FileKind::socket;
    if (S_ISLNK(mode)) return FileKind::link;
    return FileKind::other;
}

void describe(HostFile& h, const struct stat& st) {
    h.kind = kind_of(st.st_mode);
    // A negative size would turn into a huge number in the unsigned field, so it counts as 0.
    h.size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    h.links = st.st_nlink;
}

// The stream over an open descriptor, which from now on waits as usual.
void attach(HostFile& h, int fd, const char* mode) {
    int fl = ::fcntl(fd, F_GETFL);
    // The opens set O_NONBLOCK so that they cannot hang; left on, it could make the stream's reads
    // and writes fail with EAGAIN. The other flags are kept.
    if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    // fdopen does not truncate, even with "wb", so the file keeps its contents. On success the
    // stream owns the descriptor; on failure it is closed here, with errno saved across the close.
    h.stream = ::fdopen(fd, mode);
    if (!h.stream) {
        int e = errno;
        ::close(fd);
        errno = e;
    }
}

}  // namespace

HostFile open_host_file_read(const char* path) {
    HostFile h;
    struct stat st;
    // Looked at before the open, so that a device is not opened at all (an
    // open may already move its lines); looked at again on what was opened,
    // in case the name changed in between.
    if (::stat(path, &st) == 0) {
        describe(h, st);
        if (h.kind != FileKind::regular) return h;
    }
    // If the name became a FIFO since the stat, O_NONBLOCK keeps the open from waiting; O_NOCTTY
    // keeps a terminal from becoming the controlling one.
    int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return h;
    if (::fstat(fd, &st) != 0) {
        int e = errno;
        ::close(fd);
        errno = e;
        return h;
    }
    describe(h, st);
    // The errors above leave errno set, while here `kind` tells the caller why there is no stream.
    if (h.kind != FileKind::regular) {
        ::close(fd);
        return h;
    }
    attach(h, fd, "rb");
    return h;
}

HostFile open_host_file_write(const char* path) {
    HostFile h;
    struct stat st;
    // O_NOFOLLOW makes the test for a link and the open one step.
    int fd =
        ::open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    // A FIFO without a reader also ends up here, with ENXIO, because a non-blocking open for
    // writing does not wait for one.
    if (fd < 0) {
        int e = errno;
        // Not every system answers ELOOP for a link refused by O_NOFOLLOW, so lstat asks directly.
        // It may overwrite errno, hence the saved copy.
        if (e == ELOOP || (::lstat(path, &st) == 0 && S_ISLNK(st.st_mode))) h.kind = FileKind::link;
        errno = e;
        return h;
    }
    // A failed fstat costs only the description: the stream is still made, and `kind` stays
    // `none`.
    if (::fstat(fd, &st) == 0) describe(h, st);
    attach(h, fd, "wb");
    return h;
}

int64_t host_file_size(std::FILE* f) {
    struct stat st;
    // Bytes still in the stream's buffer are not part of this size.
    if (!f || ::fstat(::fileno(f), &st) != 0) return -1;
    return static_cast<int64_t>(st.st_size);
}

bool empty_host_file(std::FILE* f) {
    return f && ::ftruncate(::fileno(f), 0) == 0;
}

bool host_entry_exists(const char* path) {
    struct stat st;
    return ::lstat(path, &st) == 0;
}

std::string host_working_folder() {
    std::vector<char> buf(4096);
    for (;;) {
        if (::getcwd(buf.data(), buf.size())) return buf.data();
        // Only a buffer that is too small is worth another try. It doubles from 4096 up to 1048576
        // bytes; after that, or on any other error, the answer is empty.
        if (errno != ERANGE || buf.size() >= (1u << 20)) return {};
        buf.resize(buf.size() * 2);
    }
}

bool same_host_entry(const char* a, const char* b) {
    struct stat sa {};
    struct stat sb {};
    // An inode number is unique only within its device, so both are compared. A path that cannot
    // be examined makes the answer false.
    return ::stat(a, &sa) == 0 && ::stat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}
#endif

}  // namespace plat

using plat::machine;

uint8_t bios_peekb(uint16_t offset) {
    // The mask keeps any offset inside the 256 bytes.
    return machine().bda.bytes[offset & 0xFF];
}
uint16_t bios_peekw(uint16_t offset) {
    auto& b = machine().bda.bytes;
    // Each byte's offset wraps by itself, so a word at 0xFF takes its high byte from 0x00. The low
    // byte comes first: F8 03 reads as 0x3F8.
    const uint8_t pair[2] = {b[offset & 0xFF], b[(offset + 1) & 0xFF]};
    return plat::le16(pair);
}
void bios_pokeb(uint16_t offset, uint8_t value) {
    machine().bda.bytes[offset & 0xFF] = value;
}

uint32_t bios_ticks() {
    return machine().ticks();
}

namespace {

// Waits until the line status shows `bit`, for at most the port's BIOS
// time-out count, taken as whole seconds (a count of 0 wraps to 256, as the
// BIOS's counting loop does).
bool bios_wait(uint16_t base, uint8_t port, uint8_t bit) {
    unsigned count = bios_peekb(static_cast<uint16_t>(BDA_COM_TIMEOUTS + port));
    if (count == 0) count = 256;
    // The extra tick makes up for the fraction cut off and for starting in the middle of a tick. A
    // count of 1 gives 18 + 1 = 19 ticks, 256 gives 4660 + 1 = 4661.
    uint32_t limit = static_cast<uint32_t>(count * plat::PIT_HZ / plat::TICK_DIVISOR) + 1;
    uint32_t start = bios_ticks();
    for (;;) {
        // The line is read up to 64 times for each look at the clock, so even a late first check
        // finds a bit that is already set.
        for (int i = 0; i < 64; ++i)
            if (inportb(static_cast<uint16_t>(base + plat::UART_LSR)) & bit) return true;
        // The unsigned difference stays right when the tick counter wraps.
        if (bios_ticks() - start >= limit) return false;
    }
}

}  // namespace

uint16_t bios_serialcom(uint8_t function, uint16_t port, uint8_t byte) {
    if (port > 3) return 0x8000;
    uint16_t base = bios_peekw(static_cast<uint16_t>(BDA_COM_PORTS + 2 * port));
    if (base == 0) return 0x8000;
    auto lsr = [&] { return inportb(static_cast<uint16_t>(base + plat::UART_LSR)); };
    switch (function) {
        case 0: {
            static constexpr uint16_t rates[8] = {110, 150, 300, 600, 1200, 2400, 4800, 9600};
            // The top three bits pick the rate: 0xE3 has index 7, 9600 baud, divisor 12, and its
            // low bits give line control 0x03. At 110 baud the divisor is 1047 (0x0417), which
            // needs both latch bytes.
            uint16_t divisor = static_cast<uint16_t>(115200u / rates[byte >> 5]);
            uint8_t lcr = byte & 0x07;  // word length and stop bits
            if (byte & 0x08) lcr |= plat::LCR_PARITY;
            // Even parity needs both bits: 0x08 alone means odd, and 0x10 alone leaves parity off.
            if ((byte & 0x18) == 0x18) lcr |= plat::LCR_EVEN;
            // While DLAB is set, the data and IER addresses reach the divisor latch. The last
            // write clears it again; otherwise later characters would go into the divisor.
            outportb(static_cast<uint16_t>(base + plat::UART_LCR), lcr | plat::LCR_DLAB);
            // Divisor latch, low byte at the data register, high at IER.
            outportb(static_cast<uint16_t>(base + plat::UART_DATA),
                     static_cast<uint8_t>(divisor & 0xFF));
            outportb(static_cast<uint16_t>(base + plat::UART_IER),
                     static_cast<uint8_t>(divisor >> 8));
            outportb(static_cast<uint16_t>(base + plat::UART_LCR), lcr);
            uint8_t ms = inportb(static_cast<uint16_t>(base + plat::UART_MSR));
            return static_cast<uint16_t>((lsr() << 8) | ms);
        }
        case 1:
            if (!bios_wait(base, static_cast<uint8_t>(port), plat::LSR_THRE))
                return static_cast<uint16_t>(0x8000 | byte);
            outportb(base, byte);
            // Bit 15 is the time-out mark, so the top status bit is masked off on success: status
            // 0x60 and character 0x41 give 0x6041.
            return static_cast<uint16_t>(((lsr() & 0x7F) << 8) | byte);
        case 2: {
            if (!bios_wait(base, static_cast<uint8_t>(port), plat::LSR_DR)) return 0x8000;
            uint8_t c = inportb(base);
            // Of the line status only the overrun, parity, framing and break bits are kept, so a
            // zero high byte means that none of them was set.
            return static_cast<uint16_t>(((lsr() & 0x1E) << 8) | c);
        }
        case 3: {
            uint8_t ms = inportb(static_cast<uint16_t>(base + plat::UART_MSR));
            return static_cast<uint16_t>((lsr() << 8) | ms);
        }
        default:
            return 0x8000;
    }
}

int kbhit() {
    return machine().key_waiting() ? 1 : 0;
}
int getch() {
    return machine().key_read();
}
int stdin_getc() {
    return machine().stdin_byte();
}

void con_write(const char* text, std::size_t n) {
    machine().console({text, n});
}

namespace {

int vcprintf(const char* format, va_list args) {
    char small[512];
    va_list again;
    // The first vsnprintf uses up `args`, so a second pass needs its own copy, ended on both ways
    // out.
    va_copy(again, args);
    int n = std::vsnprintf(small, sizeof small, format, args);
    // vsnprintf returns the full length without the terminator: 511 characters still fit, 512 need
    // the second pass. A negative result is a format error; nothing is written and the caller gets
    // it back.
    if (n < 0 || static_cast<std::size_t>(n) < sizeof small) {
        va_end(again);
        if (n >= 0) con_write(small, static_cast<std::size_t>(n));
        return n;
    }
    std::vector<char> big(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(big.data(), big.size(), format, again);
    va_end(again);
    con_write(big.data(), static_cast<std::size_t>(n));
    return n;
}

}  // namespace

int cprintf(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = vcprintf(format, ap);
    va_end(ap);
    return n;
}

int cprintf_checked(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = vcprintf(format, ap);
    va_end(ap);
    return n;
}

void _setcursortype(int shape) {
    // Any shape but _NOCURSOR shows the cursor.
    machine().cursor(shape != _NOCURSOR);
}
void sound(unsigned hz) {
    machine().tone(hz);
}
void nosound() {
    machine().tone(0);
}
void delay(unsigned ms) {
    machine().delay_ms(ms);
}
