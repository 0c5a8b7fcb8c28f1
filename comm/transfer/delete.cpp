// SPDX-License-Identifier: GPL-3.0-or-later
// Deleting marked PC files on the device's command.
#include "comm/transfer/delete.h"

#include "comm/browser/file_list.h"
#include "comm/speech/speech.h"
#include "platform/cp850.h"
#include "platform/dos/dos.h"

namespace tivox {

// Deletes PC files in two steps that share only the marks in flist: delete_file1 speaks the count
// and the question, delete_file2 removes what is marked when it runs and speaks the result.
// Nothing is removed by the first step.
int delete_file1(int ind) {
    if (is_marked() == 0) {
        if (mark_edit(static_cast<int16_t>(ind), 3) == 0) {
            say("bitte eine Datei auswählen"_cp);
            return 0;
        }
    }
    // Counted again, because mark_edit may just have marked an entry.
    int16_t count = is_marked();
    if (count == 1) {
        say("eine Datei");
    } else {
        speak_num(static_cast<uint32_t>(count), SPEAK_AS_NUMBER);
        say("Dateien");
    }
    say("am Peh Zeh wirklich löschen? ja, nein, Abbruch"_cp);
    return 0;
}

int delete_file2() {
    int deleted = 0;
    for (int16_t i = 0; i < flist_cnt && i < FLIST_SIZE; ++i) {
        FILE_LIST_STRUCT& e = flist[i];
        if (!e.mark) continue;
        // Only the data file: a lone information file goes at the next start.
        const char* name = reinterpret_cast<const char*>(e.name);
        // A refused file is named and the loop goes on; with three marked and one refused, the
        // closing sentence counts 2.
        if (dos_remove(name) != 0) {
            say("Datei");
            parse_txt(name, reading::words);
            say("kann nicht gelöscht werden"_cp);
        } else {
            ++deleted;
            e.mark = 0;
        }
    }
    if (deleted == 0) {
        say("keine Datei");
    } else if (deleted == 1) {
        say("eine Datei");
    } else {
        speak_num(static_cast<uint32_t>(deleted), SPEAK_AS_NUMBER);
        say("Dateien");
    }
    say("gelöscht"_cp);
    // Comes after the loop, which walks flist by index and must not have the list renewed under
    // it.
    get_flist();
    return 1;
}

}  // namespace tivox
