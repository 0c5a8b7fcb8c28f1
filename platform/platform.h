// SPDX-License-Identifier: GPL-3.0-or-later
// The PC under the programs: the services they were written against, with the
// same meaning, as small free functions. Behind them stands one machine (the
// host PC or the simulated one), chosen at start with plat::use_machine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/cp850.h"
#include "platform/machine.h"

// Byte port I/O (the UART registers).
inline uint8_t inportb(uint16_t port) {
    return plat::machine().io_read(port);
}
inline void outportb(uint16_t port, uint8_t value) {
    plat::machine().io_write(port, value);
}

// BIOS data area, segment 0040h. The offsets the programs use: the table of
// COM port base addresses (four words), the equipment byte whose bits 1..3
// count the serial ports, and the ports' serial time-out counts.
enum : uint16_t { BDA_COM_PORTS = 0x00, BDA_EQUIPMENT = 0x11, BDA_COM_TIMEOUTS = 0x7C };
uint8_t bios_peekb(uint16_t offset);
uint16_t bios_peekw(uint16_t offset);
void bios_pokeb(uint16_t offset, uint8_t value);

// BIOS serial service (interrupt 14h), functions 0 (initialise from a line
// parameter byte), 1 (send a character) and 2 (receive a character), port 0
// to 3. The answer is the line status in the high byte and the character in
// the low byte; bit 15 set (BIOS_COM_TIMEOUT in the status byte) means the
// BIOS time-out count ran out.
uint16_t bios_serialcom(uint8_t function, uint16_t port, uint8_t byte);
enum : uint8_t { BIOS_COM_TIMEOUT = 0x80 };

// BIOS timer tick (1193182/65536 Hz, about 18.2 Hz), counted from program
// start; never jumps back.
uint32_t bios_ticks();

// Keyboard polling: a key waiting? The key; an extended key comes as
// KEY_EXTENDED, then its scan code.
int kbhit();
int getch();
enum : int {
    KEY_EXTENDED = 0,  // an extended key's first code
    KEY_ESC = 27,
    SCAN_F1 = 59,  // F1's scan code, after KEY_EXTENDED
};

// Standard input, one byte (-1 at its end): the dump menu's answer.
int stdin_getc();

// Console output of code page 850 text (converted for the terminal).
void con_write(const char* text, std::size_t n);
int cprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// cprintf with a German format written readably in the source:
//     cprintf_cp("Datei %s kann nicht geöffnet werden!", name);
// The literal is checked against the arguments as printf formats are (its
// conversions are plain ASCII, so the code page 850 form has the same ones)
// and converted to code page 850 at compile time. This is the form for
// "..."_cp formats: cprintf("..."_cp, ...) cannot be checked.
#define cprintf_cp(format, ...)                                          \
    ((void)sizeof(plat_format_check(format __VA_OPT__(, ) __VA_ARGS__)), \
     cprintf_checked(cp850::Holder<format>::value.data() __VA_OPT__(, ) __VA_ARGS__))
int plat_format_check(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The formatting of cprintf for a format already checked (never defined for
// other uses: call cprintf or cprintf_cp).
int cprintf_checked(const char* format, ...);

// Text cursor shape.
enum { _NOCURSOR = 0, _NORMALCURSOR = 2 };
void _setcursortype(int shape);

// PC speaker and delay.
void sound(unsigned hz);
void nosound();
void delay(unsigned ms);

// Host files named by the user with their host path (the updater's image
// and dump file), as binary streams. An open never waits: a FIFO without a
// partner or a line without a carrier does not hold it up.
namespace plat {
// What a name is; `none` where it could not be seen (it does not exist, say).
enum class FileKind : uint8_t { none, regular, folder, fifo, device, socket, link, other };
struct HostFile {
    std::FILE* stream = nullptr;  // null when nothing was opened (errno says why)
    FileKind kind = FileKind::none;
    uint64_t size = 0;   // bytes in the file
    uint64_t links = 0;  // names the file has (hard links)
};
// For reading; only a regular file is opened: for anything else the stream
// stays null and `kind` says what it is (a device is never opened at all).
HostFile open_host_file_read(const char* path);
// For writing: created when missing, its contents kept (the caller empties
// it). A symbolic link of that name is never followed: kind `link`, no
// stream. A FIFO or device is opened as it is.
HostFile open_host_file_write(const char* path);

// The size of an open file in bytes; -1 when it cannot be seen.
int64_t host_file_size(std::FILE* f);
// Empties an open file; false when that fails (errno says why).
bool empty_host_file(std::FILE* f);
// Whether a host entry of that name exists, whatever it is: a symbolic link
// counts as itself and is not followed.
bool host_entry_exists(const char* path);
// The host folder the program runs in (UTF-8); empty when it cannot be
// named.
std::string host_working_folder();
// Whether two host paths name the same file or folder (links followed).
bool same_host_entry(const char* a, const char* b);
}  // namespace plat

// Where the link's blocks begin and end, for the line trace: the block sent
// (its first bytes name it), the block received, and the result. Null unless
// a trace runs; the simulated machine never sets it, so a mark costs one
// test of a pointer.
namespace plat {
enum class FrameMark : uint8_t { send_begins, send_ends, receive_begins, receive_ends };
// The link's names for the trace: the block's kind ("acknowledgement") and,
// at its end, the outcome ("ok", "damaged block (checksum)", "ESC").
struct FrameNames {
    const char* kind = nullptr;
    const char* outcome = nullptr;
};
extern void (*frame_hook)(FrameMark mark, const uint8_t* block, uint8_t result, FrameNames names);
inline void frame_mark(FrameMark mark, const uint8_t* block, uint8_t result = 0,
                       FrameNames names = {}) {
    if (frame_hook) frame_hook(mark, block, result, names);
}
// A line of the trace's header from a program (its mode and line options);
// null unless a trace runs.
extern void (*trace_note_hook)(const char* text);
inline void trace_note(const char* text) {
    if (trace_note_hook) trace_note_hook(text);
}
}  // namespace plat
