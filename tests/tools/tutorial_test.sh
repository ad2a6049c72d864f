#!/usr/bin/env bash
# Runs every command of docs/tutorial.md, in order, as a new user would: in a fresh copy of the
# project's source, with a fresh home folder, without any agent port set.
# usage: tutorial_test.sh SOURCE_DIR
#
# The page's fenced blocks decide what runs:
#   ```sh            commands, run as they stand in one shell (stopping at the first failure)
#   ```LANG FILE     the block is saved as FILE in the shell's current folder at that point
#   anything else    shown output or examples, not run
set -euo pipefail
src=$1
page=$src/docs/tutorial.md
work=$(mktemp -d "${TMPDIR:-/tmp}/cpci-tutorial.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# The page as a script. Fences must start at the beginning of a line.
awk -f "$src/tests/support/doc_blocks.awk" "$page" >"$work/tutorial.sh" || fail "cannot read the blocks of $page"

# A guard against an extraction that silently finds nothing: the page's main steps are there.
for needed in "cmake --install" "cat > 'my_provider.c'" "cat > 'CMakeLists.txt'" \
    "pkg-config --static" "cpci-agent --columns"; do
    grep -qF -- "$needed" "$work/tutorial.sh" || fail "the tutorial has no '$needed' any more"
done
# A fixed port would collide with a second run of the suite, or anything else on that port.
if grep -qE -- '(-p|--port) +[0-9]|CP_PORT=[0-9]' "$work/tutorial.sh"; then
    fail "the tutorial runs the simulator on a fixed port"
fi

# A port the page names for the agent is replaced by one that is free now, so that a second run
# of the suite, or anything else on the machine, does not collide with it.
if grep -qw 4711 "$work/tutorial.sh"; then
    port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    sed -i "s/\b4711\b/$port/g" "$work/tutorial.sh"
fi

# A copy of the source as a fresh clone has it: no build folders, no version control.
mkdir "$work/cpci" "$work/home"
tar -C "$src" --exclude='./build' --exclude='./build-*' --exclude='./.git' -cf - . |
    tar -C "$work/cpci" -xf -
# The page's first step installs what is missing; here a stand-in checks that the tools of the
# build purpose are present and installs nothing (no apt-get from a test).
grep -q 'tools/install-deps.sh build' "$work/tutorial.sh" || fail "the tutorial no longer runs install-deps.sh build"
cat >"$work/cpci/tools/install-deps.sh" <<'STANDIN'
#!/usr/bin/env bash
[ "$*" = build ] || { echo "install-deps stand-in: expected 'build', got '$*'" >&2; exit 2; }
for tool in cmake make g++ cc pkg-config; do
    command -v "$tool" >/dev/null || { echo "install-deps stand-in: $tool is missing" >&2; exit 1; }
done
STANDIN

echo "== running the commands of docs/tutorial.md in $work/cpci"
status=0
(
    cd "$work/cpci"
    env -u CP_PORT -u PKG_CONFIG_PATH -u CMAKE_PREFIX_PATH HOME="$work/home" \
        bash -euo pipefail -x "$work/tutorial.sh"
) >"$work/output" 2>&1 || status=$?
cat "$work/output"
[ "$status" -eq 0 ] || fail "a command of the tutorial failed (status $status)"

# What the page says the reader will see.
grep -qxF "     name    depth  state" "$work/output" || fail "no table with named columns"
grep -qxF "my_provider: no agent port: CP_PORT is not set and no port was given" "$work/output" ||
    fail "the provider without an agent does not say why"
grep -qxF "cpci-agent: cannot run ./no_such_provider: No such file or directory" "$work/output" ||
    fail "no reason for a provider that cannot be run"
[ "$(grep -c '^exit status ' "$work/output")" -eq 3 ] || fail "expected three failing commands"
grep -qxF "exit status 2" "$work/output" || fail "the provider that cannot be run does not give 2"
grep -qxF "cpci-agent: expectation failed: collect Queues expect=rows:5: expected 5 rows, got 3" \
    "$work/output" || fail "the failed expectation does not say what arrived"

# An install from an incomplete build (here the copy's build with one library removed, as
# after a build of only some targets) stops before it copies anything, and says why.
lib=$(find "$work/cpci/build/lib/runtime" -name 'libpxvrt.so.*.*.*' | head -n 1)
[ -n "$lib" ] || fail "the tutorial's build has no libpxvrt.so"
rm "$lib"
if cmake --install "$work/cpci/build/lib" --prefix "$work/partial" >"$work/install.out" 2>&1; then
    fail "installing from an incomplete build succeeded"
fi
cat "$work/install.out"
grep -q "nothing was installed" "$work/install.out" || fail "the failed install does not say so"
grep -qF "$lib" "$work/install.out" || fail "the failed install does not name the missing file"
[ ! -e "$work/partial" ] || fail "the failed install left $(find "$work/partial" | wc -l) paths behind"
echo "PASS"
