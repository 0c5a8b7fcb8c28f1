// The PC under the programs: the services they were written against, with the
// same meaning, as small free functions. Behind them stands one machine (the
// host PC or the simulated one), chosen at start with plat::use_machine.
#pragma once

#include <cstddef>
#include <cstdint>

// Byte port I/O (the UART registers).
uint8_t inportb(uint16_t port);
void outportb(uint16_t port, uint8_t value);

// BIOS data area, segment 0040h.
uint8_t bios_peekb(uint16_t offset);
uint16_t bios_peekw(uint16_t offset);
void bios_pokeb(uint16_t offset, uint8_t value);

// BIOS serial service (interrupt 14h), functions 0 (initialise from a line
// parameter byte), 1 (send a character) and 2 (receive a character), port 0
// to 3. The answer is the line status in the high byte and the character in
// the low byte; bit 15 set means the BIOS time-out count ran out.
uint16_t bios_serialcom(uint8_t function, uint16_t port, uint8_t byte);

// BIOS timer tick (1193182/65536 Hz, about 18.2 Hz), counted from program
// start; never jumps back.
uint32_t bios_ticks();

// Keyboard polling: a key waiting? The key; an extended key comes as 0, then
// its scan code (F1 = 59); ESC is 27.
int kbhit();
int getch();

// Standard input, one byte (-1 at its end): the dump menu's answer.
int stdin_getc();

// Console output of code page 850 text (converted for the terminal).
void con_write(const char* text, std::size_t n);
int cprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Text cursor shape.
enum { _NOCURSOR = 0, _NORMALCURSOR = 2 };
void _setcursortype(int shape);

// PC speaker and delay.
void sound(unsigned hz);
void nosound();
void delay(unsigned ms);
