#!/bin/sh
# The recipes of docs/exec.md work as written: each configuration block is the example file it
# names, byte for byte; every example passes --check; every command of the recipes section runs
# from the source folder with status 0; and each recipe's table or task does what it says.
#   recipes_test.sh SOURCE_DIR CPCI_EXEC CPCI_AGENT
set -u
src=$1
exec_bin=$2
agent=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
examples=$src/examples/exec
doc=$src/docs/exec.md

# The programs under their installed names; a systemctl that only records what it was asked.
mkdir "$work/bin"
ln -s "$exec_bin" "$work/bin/cpci-exec"
ln -s "$agent" "$work/bin/cpci-agent"
cat >"$work/bin/systemctl" <<EOT
#!/bin/sh
echo "\$*" >>"$work/systemctl.calls"
EOT
chmod +x "$work/bin/systemctl"
PATH=$work/bin:$PATH
export PATH

# Configuration blocks against the example files.
awk -v dir="$work" '
    /^<!-- recipe: .* -->$/ { name = $3; next }
    name != "" && /^```toml$/ { inside = 1; file = dir "/doc-" name; next }
    inside && /^```$/ { inside = 0; close(file); name = ""; next }
    inside { print > file }
' "$doc"
count=0
for block in "$work"/doc-*; do
    [ -e "$block" ] || continue
    count=$((count + 1))
    name=${block##*/doc-}
    cmp -s "$block" "$examples/$name" || fail "the block for $name in docs/exec.md is not examples/exec/$name"
done
[ "$count" -ge 4 ] || fail "only $count recipe blocks in docs/exec.md"

for f in "$examples"/*.toml; do
    cpci-exec --check --config "$f" >"$work/out" 2>&1 || { fail "--check $f"; cat "$work/out" >&2; }
done
cpci-exec --check --config "$examples/exec.toml" >"$work/out" 2>&1
grep -q "configuration OK: 1 file(s), 0 table(s), 0 task(s)" "$work/out" ||
    fail "the shipped exec.toml must define nothing"

# Every command of the recipes section, from the source folder (a trailing \ joins lines).
awk '
    /^## Recipes/ { recipes = 1 }
    recipes && /^```sh$/ { inside = 1; cmd = ""; next }
    inside && /^```$/ { inside = 0; if (cmd != "") print cmd; cmd = ""; next }
    inside { line = $0; if (sub(/\\$/, "", line)) cmd = cmd line; else { print cmd line; cmd = "" } }
' "$doc" >"$work/commands"
[ "$(wc -l <"$work/commands")" -ge 3 ] || fail "too few commands in the recipes section"
while IFS= read -r command; do
    (cd "$src" && PXV_TRACE=error,detail PXV_TRACE_FILE="$work/trace" sh -c "$command") \
        >"$work/out" 2>&1 </dev/null || { fail "recipe command failed: $command"; cat "$work/out" >&2; }
done <"$work/commands"

# What each recipe promises.
cpci-exec --test DiskUse --config "$examples/disk.toml" >"$work/out" 2>&1 ||
    fail "DiskUse: --test"
grep -q "^filesystem  *blocks  *used  *available  *capacity  *mount$" "$work/out" || fail "DiskUse: header"
grep -q " 0 dropped" "$work/out" || { fail "DiskUse: rows dropped"; cat "$work/out" >&2; }
cpci-exec --test Mounts --config "$examples/mounts.toml" >"$work/out" 2>&1 || fail "Mounts: --test"
grep -q "^filesystem  *capacity  *mount$" "$work/out" || fail "Mounts: header"
grep -q "  [0-9]*%  */$" "$work/out" || { fail "Mounts: no row of the root file system"; cat "$work/out" >&2; }
grep -q " 0 dropped" "$work/out" || { fail "Mounts: rows dropped"; cat "$work/out" >&2; }
if command -v ip >/dev/null 2>&1; then
    cpci-exec --test Links --config "$examples/json.toml" >"$work/out" 2>&1 || fail "Links: --test"
    grep -q "^lo  *65536 " "$work/out" || { fail "Links: no loopback row"; cat "$work/out" >&2; }
    cpci-exec --test Addresses --config "$examples/addresses.toml" >"$work/out" 2>&1 || fail "Addresses: --test"
    grep -q "^lo  *[A-Z]*  *inet  *127.0.0.1  *8$" "$work/out" || { fail "Addresses: no loopback address row"; cat "$work/out" >&2; }
    grep -q " 0 dropped" "$work/out" || { fail "Addresses: rows dropped"; cat "$work/out" >&2; }
    cpci-exec --test FirstAddress --config "$examples/addresses.toml" >"$work/out" 2>&1 || fail "FirstAddress: --test"
    grep -q "^lo  *127.0.0.1$" "$work/out" || { fail "FirstAddress: no loopback row"; cat "$work/out" >&2; }
else
    echo "note: no ip command here; the JSON recipe was checked only with --check"
fi
[ "$(grep -cx "restart nginx" "$work/systemctl.calls")" -eq 2 ] ||
    fail "restart: systemctl was not asked to restart nginx by the agent's task and by --test-task"
cpci-agent -e 'task "restart nginx;reboot" expect=rc:2' -e 'task "restart cron" expect=rc:0' \
    -- cpci-exec --config "$examples/restart-task.toml" >"$work/out" 2>&1 ||
    { fail "restart: refused and accepted names"; cat "$work/out" >&2; }
[ "$(cat "$work/systemctl.calls")" = "restart nginx
restart nginx
restart cron" ] || fail "restart: systemctl calls were: $(cat "$work/systemctl.calls")"
runs=$(grep -c "source LoadAverage: running its command" "$work/trace")
[ "$runs" -eq 1 ] || fail "LoadAverage: $runs runs for two requests within the cache time"

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "all recipes work as written"
