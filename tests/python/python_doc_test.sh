#!/usr/bin/env bash
# Runs every command of docs/python.md, in order, as a new user would: in a fresh copy of the
# project's source, with a fresh home folder, Debian's PATH, no agent port and no library path
# set, and pip barred from any package index (the install must work offline). Then once more
# with another python3 first on the PATH, when the caller has one (pyenv's, say).
# usage: python_doc_test.sh SOURCE_DIR
#
# The page's fenced blocks decide what runs, as in docs/tutorial.md:
#   ```sh            commands, run as they stand in one shell (stopping at the first failure)
#   ```LANG FILE     the block is saved as FILE in the shell's current folder at that point
#   anything else    shown output or examples, not run
set -euo pipefail
src=$1
page=$src/docs/python.md
work=$(mktemp -d "${TMPDIR:-/tmp}/cpci-python-doc.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

awk -f "$src/tests/support/doc_blocks.awk" "$page" >"$work/page.sh" || fail "cannot read the blocks of $page"

# The output the page shows for the session under cpci-agent: the first bare block after
# "It prints".
awk '/^It prints/ { armed = 1 } armed && /^```$/ { if (inside) exit; inside = 1; next }
     inside { print }' "$page" >"$work/shown"

# A guard against an extraction that silently finds nothing: the page's main steps are there.
for needed in "pip install --no-build-isolation ./python" "cat > 'my_provider.py'" "cat > 'test_my_provider.py'" \
    "cpci-agent -n Queues" "python -m pytest"; do
    grep -qF -- "$needed" "$work/page.sh" || fail "the page has no '$needed' any more"
done
[ "$(wc -l <"$work/shown")" -ge 10 ] || fail "no shown output found after 'It prints'"

debian_path=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
# Another python3 first on the PATH, as a reader with pyenv or their own build has it: the
# interpreter that the caller's python3 runs (a pyenv shim resolves to its real one), when it
# is not Debian's.
other_bin=
if other=$(python3 -c 'import sys; print(sys.executable)' 2>/dev/null) && [ -n "$other" ] &&
    [ "$(readlink -f "$other")" != "$(readlink -f /usr/bin/python3)" ]; then
    other_bin=$(dirname "$other")
fi

# run_page NAME PATH: every command of the page in a fresh copy and a fresh home, then the
# checks of what it printed.
run_page() {
    local name=$1 path=$2 dir=$work/$1
    mkdir "$dir" "$dir/cpci" "$dir/home"
    tar -C "$src" --exclude='./build' --exclude='./build-*' --exclude='./.git' \
        --exclude='*/__pycache__' --exclude='./python/build' --exclude='./python/*.egg-info' \
        -cf - . | tar -C "$dir/cpci" -xf -
    echo "== running the commands of docs/python.md in $dir/cpci, python3 is $(PATH=$path command -v python3)"
    local status=0
    (
        cd "$dir/cpci"
        env -i HOME="$dir/home" PATH="$path" \
            LANG=C.UTF-8 PIP_NO_INDEX=1 PIP_DISABLE_PIP_VERSION_CHECK=1 PXV_SLEEP_UNIT_MS=1 \
            TMPDIR="${TMPDIR:-/tmp}" bash -euo pipefail -x "$work/page.sh"
    ) >"$dir/output" 2>&1 || status=$?
    cat "$dir/output"
    [ "$status" -eq 0 ] || fail "$name: a command of the page failed (status $status)"
    check_output "$name" "$dir"
}

check_output() {
    local name=$1 dir=$2
    # What the page says the reader will see: each shown line, in that order, in the output.
    /usr/bin/python3 - "$work/shown" "$dir/output" <<'PY' || fail "$name: the output differs from the page"
import sys
shown = open(sys.argv[1]).read().splitlines()
output = open(sys.argv[2]).read().splitlines()
at = 0
for line in shown:
    while at < len(output) and output[at] != line:
        at += 1
    if at == len(output):
        print(f"shown on the page but not printed (in this order): {line!r}")
        sys.exit(1)
    at += 1
PY
    grep -qE "^cpci 1\.[0-9]+\.[0-9]+ on $dir/cpci/build/lib/cpci/libcpci\.so\.1\.[0-9.]+$" \
        "$dir/output" || fail "$name: the import check did not print the build's library"
    grep -qE "^2 passed" "$dir/output" || fail "$name: the page's test did not pass twice"
}

run_page debian "$debian_path"
if [ -n "$other_bin" ]; then
    run_page other-python "$other_bin:$debian_path"
else
    echo "== no python3 other than Debian's on the PATH: the page ran with Debian's only"
fi
echo "PASS"
