// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/uart.h"

namespace plat {

uint8_t Uart8250::read(uint8_t offset) {
    switch (offset & 7) {
        case UART_DATA: {
            if (lcr_ & LCR_DLAB) return static_cast<uint8_t>(latch_ & 0xFF);
            bool ready = be_->rx_ready();
            return read_data(ready, ready ? be_->rx_take() : 0);
        }
        case UART_IER:
            if (lcr_ & LCR_DLAB) return static_cast<uint8_t>(latch_ >> 8);
            return ier_;
        case UART_IIR:
            return 0x01;  // no interrupt pending: the programs never enable one
        case UART_LCR:
            return lcr_;
        case UART_MCR:
            return mcr_;
        case UART_LSR: {
            uint8_t v = 0;
            if (be_->rx_ready()) v |= LSR_DR;
            if (be_->tx_empty()) v |= LSR_THRE | LSR_TEMT;
            return v;
        }
        case UART_MSR:
            return read_msr(be_->cts());
        default:
            return scr_;
    }
}

void Uart8250::write(uint8_t offset, uint8_t value) {
    switch (offset & 7) {
        case UART_DATA:
            if (lcr_ & LCR_DLAB)
                latch_ = static_cast<uint16_t>((latch_ & 0xFF00) | value);
            else
                be_->tx_put(value);
            break;
        case UART_IER:
            if (lcr_ & LCR_DLAB)
                latch_ = static_cast<uint16_t>((latch_ & 0x00FF) | (value << 8));
            else
                ier_ = value & 0x0F;
            break;
        case UART_IIR:
            break;  // FIFO control: the programs never use it
        case UART_LCR:
            lcr_ = value;
            // Settings reach the line only while the divisor latch is closed,
            // so a half-written divisor never does.
            if (!(lcr_ & LCR_DLAB)) apply();
            break;
        case UART_MCR:
            mcr_ = value & 0x1F;
            be_->modem(mcr_);
            break;
        case UART_SCR:
            scr_ = value;
            break;
        default:
            break;  // line and modem status are read-only
    }
}

void Uart8250::apply() {
    LineSettings s{latch_, static_cast<uint8_t>(lcr_ & 0x7F)};
    if (s == settings_) return;
    settings_ = s;
    be_->configure(s);
}

}  // namespace plat
