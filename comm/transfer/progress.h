// SPDX-License-Identifier: GPL-3.0-or-later
// The console side of a transfer in either direction: the text cursor is
// hidden while the percentage runs and shown again however the transfer ends.
#pragma once

#include "platform/platform.h"

namespace tivox {

class HiddenCursor {
   public:
    HiddenCursor() = default;
    HiddenCursor(const HiddenCursor&) = delete;
    HiddenCursor& operator=(const HiddenCursor&) = delete;
    ~HiddenCursor() { show(); }

    void hide() {
        _setcursortype(_NOCURSOR);
        hidden_ = true;
    }
    // Shows it again if it was hidden.
    void show() {
        if (hidden_) _setcursortype(_NORMALCURSOR);
        hidden_ = false;
    }

   private:
    bool hidden_ = false;
};

}  // namespace tivox
