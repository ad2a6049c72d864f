#!/usr/bin/env bash
# Compiles every C block of the documentation (fences opened with ```c) against the project's
# cpci.h, as C99 and as C++17, with warnings as errors: a reader may paste them into either.
# A block without a main function is a fragment and is compiled as the body of a function.
# usage: doc_code_test.sh SOURCE_DIR C_COMPILER CXX_COMPILER
set -euo pipefail
src=$1
cc=$2
cxx=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/cpci-doc-code.XXXXXX")
trap 'rm -rf "$work"' EXIT

blocks=0
failed=0
for page in "$src"/docs/*.md "$src"/README.md "$src"/examples/README.md; do
    # One file per block; the fence's indentation is taken off every line of the block.
    awk -v dir="$work" -v name="$(basename "$page" .md)" '
        !inside && /^ *```c( |$)/ {
            inside = 1; indent = index($0, "`") - 1; n++
            file = sprintf("%s/%s-%d.block", dir, name, n); next
        }
        inside && /^ *```$/ { inside = 0; close(file); next }
        inside { print substr($0, indent + 1) > file }
    ' "$page"
done
for block in "$work"/*.block; do
    [ -e "$block" ] || continue
    blocks=$((blocks + 1))
    source=${block%.block}.c
    if grep -q 'int main' "$block"; then
        cp "$block" "$source"
    else
        { echo '#include <cpci.h>'; echo 'void example(void);'; echo 'void example(void) {';
          cat "$block"; echo '}'; } >"$source"
    fi
    for compile in "$cc -std=c99 -x c" "$cxx -std=c++17 -x c++"; do
        # shellcheck disable=SC2086
        if ! $compile -Wall -Wextra -Wpedantic -Werror -fsyntax-only -I"$src/cpci" "$source" \
            2>"$work/errors"; then
            echo "FAIL: $(basename "$block" .block) does not compile with ${compile%% *}:"
            cat "$work/errors"
            sed 's/^/    | /' "$source"
            failed=1
        fi
    done
done
[ "$blocks" -ge 3 ] || { echo "FAIL: only $blocks C blocks found in the documentation"; exit 1; }
echo "$blocks C blocks compiled as C and C++"
exit $failed
