// SPDX-License-Identifier: GPL-3.0-or-later
// tivoxcom on the host PC.
#include "comm/remote/remote.h"
#include "platform/host/host_machine.h"
#include "platform/machine.h"

int main(int argc, char** argv) {
    plat::HostMachine machine;
    plat::use_machine(&machine);
    int status = tivox::tivoxcom_main(argc, argv);
    // Takes machine out of use before it is destroyed on return; tivoxcom_main needs it installed.
    plat::use_machine(nullptr);
    return status;
}
