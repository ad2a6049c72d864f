#!/usr/bin/env bash
# Runs the provider's end-to-end tests (gm_e2e_test) with every gm_pmx_client they start under
# valgrind memcheck: no error and no definitely or indirectly lost byte is allowed.
#
#   bash tools/valgrind-e2e.sh [build-dir]        (default build/valgrind, a Debug build)
#
# The test runs the program from the path it was built with, so after the build that file is
# replaced by a small wrapper that execs valgrind on the real program (kept beside it as
# gm_pmx_client.real); the next run of this script puts the real program back before building.
# Each valgrind log is kept in <build-dir>/valgrind-logs; a failure prints the offending ones.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/valgrind}
program=$build/custom_dp/gm_pmx_client
logs=$build/valgrind-logs

command -v valgrind >/dev/null || { echo "valgrind-e2e: valgrind is not installed" >&2; exit 2; }
[ -f "$program.real" ] && mv -f "$program.real" "$program"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DCPCI_WERROR=ON >/dev/null
cmake --build "$build" -j2 --target gm_pmx_client gm_e2e_test

mv -f "$program" "$program.real"
cat > "$program" <<WRAP
#!/bin/sh
exec valgrind --quiet --error-exitcode=99 --leak-check=full --show-leak-kinds=definite,indirect \\
    --errors-for-leak-kinds=definite,indirect --track-origins=yes \\
    --log-file='$PWD/$logs/memcheck.%p.log' '$PWD/$program.real' "\$@"
WRAP
chmod +x "$program"
rm -rf "$logs"
mkdir -p "$logs"

status=0
"$build/tests/custom_dp/gm_e2e_test" || status=$?

# The exit code reaches only the cases that check it; the logs cover every run. With --quiet a
# clean run leaves an empty log.
runs=$(find "$logs" -name 'memcheck.*.log' | wc -l)
bad=$(find "$logs" -name 'memcheck.*.log' -size +0c)
if [ -n "$bad" ]; then
    for log in $bad; do
        echo "== $log"
        cat "$log"
    done
    echo "valgrind-e2e: memcheck reported errors or leaks in $(echo "$bad" | wc -w) of $runs runs" >&2
    exit 1
fi
if [ "$runs" -eq 0 ]; then
    echo "valgrind-e2e: no run of gm_pmx_client was recorded" >&2
    exit 1
fi
if [ "$status" -ne 0 ]; then
    echo "valgrind-e2e: gm_e2e_test failed (exit $status) with the program under valgrind" >&2
    exit 1
fi
echo "valgrind-e2e: $runs runs of gm_pmx_client under memcheck, no error, no leak"
