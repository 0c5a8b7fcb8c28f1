// SPDX-License-Identifier: GPL-3.0-or-later
// Deleting PC files from the device. delete_file1 on the delete chord marks
// the current file when nothing is marked and asks; delete_file2 on the
// confirming chord deletes the marked data files of the current directory
// (their information files go at the next start, with the lone ones).
#pragma once

namespace tivox {

// Always 0.
int delete_file1(int ind);
// Always 1.
int delete_file2();

}  // namespace tivox
