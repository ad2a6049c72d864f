#!/usr/bin/env bash
# The configuration example of docs/writing-a-provider.md works as the page says: its program,
# built against this build's library, run with the page's command line under this build's
# cpci-agent, prints the values the page names.
# usage: config_doc_test.sh SOURCE_DIR C_COMPILER CPCI_AGENT LIBCPCI_SO
set -euo pipefail
src=$1
cc=$2
agent=$3
lib=$4
page=$src/docs/writing-a-provider.md
work=$(mktemp -d "${TMPDIR:-/tmp}/cpci-config-doc.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# The first C block and the first sh block after the example's opening line.
awk -v dir="$work" '
    /^A provider that shows the interval/ { found = 1 }
    found && /^```c$/ && !c { inside = "c"; next }
    found && /^```sh$/ && c && !sh { inside = "sh"; next }
    inside && /^```$/ { if (inside == "c") c = 1; else sh = 1; inside = ""; next }
    inside == "c" { print > (dir "/show_config.c") }
    inside == "sh" { print > (dir "/run.sh") }
' "$page"
[ -s "$work/show_config.c" ] && [ -s "$work/run.sh" ] || fail "the example's blocks are not in $page"
grep -q 'cpci-agent -- ./show_config' "$work/run.sh" || fail "the command line does not run ./show_config"

libdir=$(dirname "$lib")
"$cc" -std=c99 -I"$src/cpci" "$work/show_config.c" -L"$libdir" -lcpci -Wl,-rpath,"$libdir" \
    -o "$work/show_config" || fail "the example does not build"
mkdir "$work/bin"
ln -s "$agent" "$work/bin/cpci-agent"
# The page's command line as it stands, with the environment of a fresh shell (no property of
# the caller's leaks in).
(cd "$work" && env -i PATH="$work/bin:/usr/bin:/bin" bash -e run.sh) >"$work/out" 2>&1 ||
    { cat "$work/out"; fail "the session failed"; }
cat "$work/out"
grep -qxF "product Q7, interval 30" "$work/out" || fail "the provider did not print 'product Q7, interval 30'"
echo PASS
