#!/usr/bin/env bash
# Every source file of the project names its licence in one of its first
# lines (SPDX-License-Identifier: GPL-3.0-or-later). Lists the files that do
# not and fails then. Run from anywhere; looks at the files git tracks, or at
# the tree when there is no git checkout.
set -euo pipefail
cd "$(dirname "$0")/.."
id='SPDX-License-Identifier: GPL-3.0-or-later'
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    list() { git ls-files; }
else
    list() { find . -type f -not -path './build*' -not -path './.git/*' | sed 's|^\./||'; }
fi
missing=0
while IFS= read -r f; do
    [ -f "$f" ] || continue
    case "$f" in
    fuzz/corpus/*) continue ;;
    *.cpp | *.h | *.sh | *.cmake | */CMakeLists.txt | CMakeLists.txt | .ci/run | man/*.[0-9] | cmake/bash-completion/*) ;;
    *) continue ;;
    esac
    if ! head -n 3 "$f" | grep -qF "$id"; then
        echo "no licence line: $f"
        missing=1
    fi
done < <(list)
exit "$missing"
