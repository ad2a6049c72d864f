#!/usr/bin/env bash
# The README's first steps on a machine that has nothing yet: a new Debian 12 root with only
# apt, git and sudo, a clone of this checkout in root's home, and there the README's commands,
# read from the README itself and run as printed: first its library-only install with nothing
# but the build set (tools/install-deps.sh build: cmake, make, a compiler, pkg-config), then
# its demo command and its test command, which install whatever else they need themselves, and
# last the operator's start of cpci-exec beside "Start here".
#
#   tools/fresh-machine-check.sh [CHECKOUT]     (as root; CHECKOUT: this checkout by default)
#
# The clone takes the checkout's last commit (what is not committed is not checked). The new
# root is made by mmdebstrap (tools/install-deps.sh fresh) from the same Debian sources as this
# machine's apt, or from CPCI_FRESH_MIRROR (any mirror argument mmdebstrap takes). It lives in a
# mktemp -d folder under TMPDIR (about 1.5 GB when the suite has run) and is removed at the end,
# whatever happened; CPCI_FRESH_KEEP=1 keeps it, unmounted, for a look inside.
#
# Exit 0 when all four pass, 1 when one fails, 2 when the check itself cannot run.
set -euo pipefail

checkout=$(cd "${1:-$(dirname "$0")/..}" && git rev-parse --show-toplevel)
if [ "$(id -u)" -ne 0 ]; then
    echo "fresh-machine-check: needs root (it makes a new root, mounts into it and chroots)." >&2
    exit 2
fi
for tool in mmdebstrap chroot git mount; do
    command -v "$tool" >/dev/null || {
        echo "fresh-machine-check: $tool is missing (tools/install-deps.sh fresh)." >&2
        exit 2
    }
done

# The commands of the first ```sh block after a README line: a heading given whole ("## Demo")
# or the start of a paragraph ("**For an operator"), joined with && when there are several.
readme_command() {
    awk -v start="$1" '
        !found && ($0 == start || (start !~ /^#/ && index($0, start) == 1)) { found = 1; next }
        found && !inside && /^## / { exit }
        found && /^```sh$/ { inside = 1; next }
        inside && /^```$/ { exit }
        inside { printf "%s%s", (n++ ? " && " : ""), $0 }' "$checkout/README.md"
}
declare -A commands
for start in "## Install" "## Demo" "## Test" "**For an operator"; do
    commands[$start]=$(readme_command "$start")
    [ -n "${commands[$start]}" ] || {
        echo "fresh-machine-check: README.md has no sh block after \"$start\"." >&2
        exit 2
    }
done

# The machine's own Debian sources, each file as it is (mmdebstrap pastes a file's contents).
mirrors=()
if [ -n "${CPCI_FRESH_MIRROR:-}" ]; then
    mirrors=("$CPCI_FRESH_MIRROR")
else
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] && grep -qv '^[[:space:]]*\(#\|$\)' "$f" && mirrors+=("$f")
    done
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/cpci-fresh.XXXXXX")
root=$work/root
log=$work/log
# Whatever happens: everything mounted under the work folder is unmounted, and the folder is
# removed without crossing into any file system still mounted there (never the host's /dev).
cleanup() {
    local status=$?
    # What still runs inside the new root (a command stopped halfway) would keep its mounts
    # busy: TERM, a grace, then KILL.
    local pids
    read -ra pids <<<"$(inside)"
    if [ ${#pids[@]} -gt 0 ]; then
        kill -TERM "${pids[@]}" 2>/dev/null
        sleep 2
        read -ra pids <<<"$(inside)"
        [ ${#pids[@]} -eq 0 ] || kill -KILL "${pids[@]}" 2>/dev/null
        sleep 0.5
    fi
    if mountpoint -q "$root" 2>/dev/null; then
        umount -R "$root" 2>/dev/null || umount -R -l "$root" || true
    fi
    if grep -qF " $work/" /proc/self/mountinfo; then
        echo "fresh-machine-check: mounts are left under $work; it is not removed." >&2
    elif [ -n "${CPCI_FRESH_KEEP:-}" ]; then
        echo "fresh-machine-check: kept $root"
    else
        rm -rf --one-file-system "$work"
    fi
    exit "$status"
}
# The processes whose root is the new root.
inside() {
    local p
    for p in /proc/[0-9]*; do
        [ "$(readlink "$p/root" 2>/dev/null)" != "$root" ] || printf '%s ' "${p#/proc/}"
    done
}
trap cleanup EXIT
trap 'exit 130' INT TERM

started=$(date +%s)
echo "== new bookworm root in $root (mmdebstrap --variant=apt)"
if ! mmdebstrap --variant=apt --include=ca-certificates,git,sudo bookworm "$root" \
    "${mirrors[@]}" >"$log" 2>&1; then
    cat "$log" >&2
    echo "fresh-machine-check: mmdebstrap failed." >&2
    exit 2
fi
echo "== cloning $checkout (HEAD $(git -C "$checkout" rev-parse --short HEAD)) into /root/cpci"
git -c safe.directory="$checkout" clone --quiet --no-hardlinks "$checkout" "$root/root/cpci"

# The root as its own mount point, as / is on a real machine (the demo's private namespace and
# /proc/mounts need one), private so that nothing mounted below reaches the host, and /dev as
# a slave of the host's, so that unmounting it here never unmounts anything there.
mount --bind "$root" "$root"
mount --make-private "$root"
mount -t proc proc "$root/proc"
mount -t sysfs sysfs "$root/sys"
mount --rbind /dev "$root/dev"
mount --make-rslave "$root/dev"

# run NAME COMMAND: the command in the clone, in a shell of the new root's own with a clean
# environment, as root's would be there.
statuses=()
run() {
    echo "== $1: $2"
    local status=0 begun
    begun=$(date +%s)
    # In the background, so that an INT or TERM is acted on at once (bash runs a trap only
    # when the foreground command has ended; wait it interrupts).
    (
        chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM="${TERM:-dumb}" \
            PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
            /bin/bash -c "cd /root/cpci && $2" </dev/null 2>&1 | tee "$work/$1.out"
    ) &
    wait $! || status=$?
    statuses+=("$1 ($2): exit $status, $(($(date +%s) - begun)) s")
    return "$status"
}
failed=0
run library "bash tools/install-deps.sh build && ${commands[## Install]}" || failed=1
run demo "${commands[## Demo]}" || failed=1
run test "${commands[## Test]}" || failed=1
run exec "${commands[**For an operator]}" || failed=1

echo "== summary ($(($(date +%s) - started)) s)"
printf '  %s\n' "${statuses[@]}"
# ctest's own summary: the totals, and the lists of tests that did not run or failed.
awk '/tests passed, .* tests failed out of/ { print "  " $0 }
     /^The following tests (did not run|FAILED):/ { list = 1; print "  " $0; next }
     list && /^[[:space:]]+[0-9]+ - / { print "  " $0; next }
     { list = 0 }' "$work/test.out"
grep -q "tests passed, .* tests failed out of" "$work/test.out" ||
    echo "  the test command printed no ctest summary"
exit "$failed"
