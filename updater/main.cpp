// SPDX-License-Identifier: GPL-3.0-or-later
// tivoxup1 / tivoxup2 on the host PC.
#include "platform/host/host_machine.h"
#include "updater/updater.h"

int main(int argc, char** argv) {
    plat::HostMachine host;
    plat::use_machine(&host);
    return tivox::updater_main(argc, argv);
}
