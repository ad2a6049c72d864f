#!/bin/sh
# cpci-exec under the agent simulator: a table of output formats with their edge cases, error
# answers, event sources with their error events and the health table, and the operator's modes
# (--check, --test, --test-task, --version, --help) with their statuses.
#   agent_test.sh CPCI_EXEC CPCI_AGENT
set -u
exec_bin=$1
agent=$2
work=$(mktemp -d)
trap '[ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# expect_status WANT DESCRIPTION COMMAND...: runs the command, output in $work/out and $work/err
expect_status() {
    want=$1 what=$2
    shift 2
    "$@" >"$work/out" 2>"$work/err"
    got=$?
    [ "$got" -eq "$want" ] || { fail "$what: status $got, expected $want"; cat "$work/out" "$work/err" >&2; }
}

contains() { # FILE TEXT DESCRIPTION
    grep -qF -- "$2" "$1" || { fail "$3: no '$2' in"; cat "$1" >&2; }
}

# --- formats and error answers under cpci-agent -----------------------------------------------
cat >"$work/exec.toml" <<EOT
[exec]
workers = 3

[[table]]
group = "Binary"
columns = ["a", "b"]
shell = "printf 'x\\\\001\\\\377 y\\\\n'"

[[table]]
group = "Nul"
columns = ["a", "b"]
shell = "printf 'a\\\\000b c\\\\n'"

[[table]]
group = "NoNewline"
columns = ["a", "b"]
shell = "printf 'x 1\\\\ny 2'"

[[table]]
group = "Huge"
columns = ["n", "big"]
shell = "printf 'k '; head -c 3000000 /dev/zero | tr '\\\\000' x; echo; echo j small"
max_line = 4000000

[[table]]
group = "BadUtf8"
columns = ["a"]
shell = "printf '\\\\303\\\\n\\\\355\\\\240\\\\200\\\\n'"

[[table]]
group = "Csv"
columns = ["name", { name = "n", type = "integer" }]
format = "csv"
header = "names"
shell = "printf 'n,name\\\\n1,\"a, b\"\\\\n2,\"say \"\"hi\"\"\"\\\\nx,bad\\\\n'"

[[table]]
group = "Kv"
columns = ["host", "load"]
format = "keyvalue"
command = ["printf", "host=%s\\\\nload=%s\\\\nignored=1\\\\n", "web1", "0.5"]

[[table]]
group = "Json"
columns = ["id", "ok"]
format = "json"
# braces that are no placeholder are doubled
command = ["echo", '[{{"id": 1, "ok": true}}, {{"id": 2, "ok": null}}, "x"]']

[[table]]
group = "JsonLines"
columns = ["id"]
format = "jsonlines"
shell = "echo '{\"id\": \"a\"}'; echo garbage; echo '{\"id\": 3}'"

[[table]]
group = "Typed"
columns = [{ name = "n", type = "integer" }, { name = "x", type = "number" }]
shell = "echo 1 2.5; echo one 2; echo 3 4e2"

[[table]]
group = "OverCap"
columns = ["a"]
output_cap = 100
command = ["yes"]

[[table]]
group = "Accepted"
columns = ["a"]
nonzero_exit = "accept"
shell = "echo a; exit 3"

[[table]]
group = "Unreadable"
columns = ["a", "b"]
shell = "echo one; echo two"

[[table]]
group = "NoProgram"
columns = ["a"]
command = ["/nonexistent/program"]

[[table]]
group = "Killed"
columns = ["a"]
shell = "kill -KILL \$\$"

# A line over the default max_line (1 MiB) is dropped; the next line is read.
[[table]]
group = "OverLong"
columns = ["n", "big"]
shell = "printf 'k '; head -c 3000000 /dev/zero | tr '\\\\000' x; echo; echo j small"
EOT
cat >"$work/steps" <<'EOT'
collect Binary expect=rows:1
collect Nul expect=rows:1
collect NoNewline expect=rows:2
collect Huge expect=rows:2
collect OverLong expect=rows:1
collect BadUtf8 expect=rows:2
collect Csv expect=rows:2
collect Kv expect=rows:1
collect Json expect=rows:2
collect JsonLines expect=rows:2
collect Typed expect=rows:2
collect OverCap expect=error:4
collect Accepted expect=rows:1
collect Unreadable expect=error:5
collect NoProgram expect=error:2
collect Killed expect=error:7
collect Binary expect=rows:1
EOT
PXV_TRACE_FILE="$work/trace" expect_status 0 "formats session" \
    "$agent" -w 0 -t 30 -f "$work/steps" -- "$exec_bin" --config "$work/exec.toml"
cp "$work/out" "$work/session"
r=$(printf '\357\277\275')
contains "$work/session" "x${r}${r}  y" "binary bytes replaced"
contains "$work/session" "a${r}b  c" "NUL replaced"
contains "$work/session" "$r" "invalid UTF-8 replaced"
contains "$work/session" "a, b" "csv quoting"
contains "$work/session" 'say "hi"' "csv doubled quotes"
contains "$work/session" "web1  0.5" "key=value row"
contains "$work/session" "  1  1  true" "json values"
contains "$work/trace" "source Typed: dropped line 2: column n: \"one\" is not an integer" "dropped row traced"
contains "$work/trace" "source Csv: dropped line 4" "csv drop traced"
contains "$work/trace" "source NoProgram: could not be started (exec: No such file or directory)" "start failure traced"

# --- event sources under cpci-agent ---------------------------------------------------------
cat >"$work/events.toml" <<EOT
[[events]]
group = "Ticks"
columns = [{ name = "n", type = "integer" }, "text"]
shell = "for i in 1 2 3; do echo \"\$i tick\"; done; exec sleep 1000"

[[events]]
group = "Crash"
columns = ["a"]
shell = "exit 3"
backoff = 0.05
backoff_max = 0.1
EOT
cat >"$work/event-steps" <<'EOT'
event Ticks expect=rows:3 within=20s
event Crash expect=error:3 within=20s
collect cpci_exec expect=rows:2
EOT
PXV_TRACE_FILE="$work/event-trace" expect_status 0 "events session" \
    "$agent" -w 0 -t 30 -f "$work/event-steps" -- "$exec_bin" --config "$work/events.toml"
contains "$work/event-trace" "source Crash: restarting its command in 50 ms" "back-off traced"

# --- --check --------------------------------------------------------------------------------
expect_status 0 "--check of a good configuration" "$exec_bin" --check --config "$work/exec.toml"
contains "$work/out" "table Csv: group Csv, version 1 ($work/exec.toml:30:1)" "--check lists a table"
contains "$work/out" "columns: name, n (integer)" "--check lists the columns"
contains "$work/out" "configuration OK: 1 file(s), 16 table(s), 0 task(s)" "--check summary"
mkdir "$work/exec.d"
printf '[[task]]\nname = "t"\ncommand = ["x", "{bad"]\n' >"$work/exec.d/50-bad.toml"
printf '[[table]]\ngroup = "Kv"\ncolumns = ["a"]\ncommand = ["x"]\n' >"$work/exec.d/60-dup.toml"
expect_status 3 "--check of a wrong drop-in" "$exec_bin" --check --config "$work/exec.toml"
contains "$work/err" "$work/exec.d/50-bad.toml:3:17: a { that does not start a placeholder" "position of a template error"
contains "$work/err" "$work/exec.d/60-dup.toml:1:1: group \"Kv\" is already defined at $work/exec.toml:" "duplicate group"
expect_status 1 "the program refuses a wrong configuration before it connects" \
    "$agent" -c 30 -t 30 -- "$exec_bin" --config "$work/exec.toml"
contains "$work/out" "provider ended before it connected" "no connection with a wrong configuration"
contains "$work/out" "provider exited with status 3" "status of a wrong configuration"
rm -r "$work/exec.d"
expect_status 3 "missing configuration" "$exec_bin" --check --config "$work/none.toml"
contains "$work/err" "$work/none.toml:0:0: cannot read" "missing file named"

# --- --test, --version, --help, bad arguments -----------------------------------------------
expect_status 0 "--test" "$exec_bin" --test Typed --config "$work/exec.toml"
contains "$work/out" "n  x" "--test header"
contains "$work/out" "3  4e2" "--test row"
contains "$work/out" "2 row(s), 1 dropped" "--test counts"
contains "$work/out" "dropped line 2" "--test drop note"
cat >"$work/drops.toml" <<'EOT'
[[table]]
group = "Drops"
columns = [{ name = "n", type = "integer" }]
shell = "head -c 2000000 /dev/zero | tr '\\000' 7; echo; echo 1; for i in 1 2 3 4 5 6 7 8 9; do echo x$i; done"
EOT
expect_status 0 "--test with many drops" "$exec_bin" --test Drops --config "$work/drops.toml"
contains "$work/out" "1 row(s), 10 dropped" "--test counts every drop"
contains "$work/out" "dropped line 1: longer than max_line (1048576 bytes)" "--test names an over-long line"
contains "$work/out" "dropped line 6: column n" "--test names the fifth drop"
contains "$work/out" "and 5 more line(s) dropped" "--test counts the drops it does not name"
cat >"$work/filter.toml" <<'EOT'
[[table]]
group = "Echo"
columns = ["a", "b"]
separator = "|"
command = ["sh", "-c", "printf '%s|%s\n' \"$1\" \"$CPCI_FILTER_HOST\"", "sh", "{HOST}"]
EOT
expect_status 0 "--test with filter items" "$exec_bin" --test Echo 'HOST=a b;$(id)' --config "$work/filter.toml"
contains "$work/out" 'a b;$(id)  a b;$(id)' "--test passes filter items"
if [ "$(id -u)" -eq 0 ] && id nobody >/dev/null 2>&1; then
    printf '[[table]]\ngroup = "Who"\ncolumns = ["user", "groups"]\nuser = "nobody"\ncwd = "/"\nshell = "echo $(id -un) $(id -G)"\n' >"$work/user.toml"
    expect_status 0 "--test as another user" "$exec_bin" --test Who --config "$work/user.toml"
    contains "$work/out" "nobody  $(id -G nobody)" "the command runs as the user with its groups"
fi
expect_status 4 "--test of a failing table" "$exec_bin" --test Killed --config "$work/exec.toml"
contains "$work/out" "error answer 7" "--test names the error code"
expect_status 2 "--test of an unknown group" "$exec_bin" --test Nope --config "$work/exec.toml"
expect_status 0 "--version" "$exec_bin" --version
contains "$work/out" "cpci-exec 1." "--version text"
expect_status 0 "--help" "$exec_bin" --help
contains "$work/out" "Examples:" "--help examples"
expect_status 2 "unknown option" "$exec_bin" --frobnicate
expect_status 1 "no agent" env -u CP_PORT "$exec_bin" --config "$work/filter.toml"

# --- the operator's second day ---------------------------------------------------------------
# --check warns of a command that is not on the PATH it runs with; --strict makes that an error.
cat >"$work/path.toml" <<'EOT'
[[table]]
group = "Typo"
columns = ["a"]
command = ["catt", "/etc/hostname"]

[[table]]
group = "OwnPath"
columns = ["a"]
command = ["true"]
env = { PATH = "/nonexistent" }

[[table]]
group = "Fine"
columns = ["a"]
command = ["cat", "/etc/hostname"]
EOT
expect_status 0 "--check of a command not on the PATH" "$exec_bin" --check --config "$work/path.toml"
contains "$work/err" "$work/path.toml:1:1: warning: table Typo: \"catt\" is not found on the PATH it runs with" "--check names a missing command"
contains "$work/err" "$work/path.toml:6:1: warning: table OwnPath: \"true\" is not found on the PATH it runs with (/nonexistent)" "--check uses the command's own PATH"
grep -q "Fine" "$work/err" && fail "--check warned of a command that is there"
expect_status 3 "--check --strict with a warning" "$exec_bin" --check --strict --config "$work/path.toml"
contains "$work/err" "2 warning(s), and --strict makes them errors" "--strict counts the warnings"
expect_status 0 "--check --strict without a warning" "$exec_bin" --check --strict --config "$work/filter.toml"

# --check shows where a column's value comes from.
cat >"$work/nested.toml" <<'EOT'
[[table]]
group = "Nested"
columns = ["ifname", { name = "first", pointer = "/addr_info/0/local" }]
command = ["true"]
format = "jsonlines"
rows = "/addr_info"

[[table]]
group = "Named"
columns = [{ name = "mount", header = "Mounted on" }]
command = ["true"]
header = "names"
EOT
expect_status 0 "--check of column sources" "$exec_bin" --check --config "$work/nested.toml"
contains "$work/out" "columns: ifname, first at \"/addr_info/0/local\"" "--check shows a column's pointer"
contains "$work/out" "format jsonlines, a row per element of /addr_info;" "--check shows rows"
contains "$work/out" "columns: mount from header \"Mounted on\"" "--check shows a column's header text"

# --test names a filter item the command does not name, in the form the command sees it.
expect_status 0 "--test with a misspelt filter item" "$exec_bin" --test Echo host=a hots=b --config "$work/filter.toml"
contains "$work/out" "filter item host is HOST for the command" "--test maps a name as the program does"
contains "$work/out" "a  a" "--test passes a lower-case name as the command's"
contains "$work/out" "note: filter item HOTS: the command has no {HOTS} and names no CPCI_FILTER_HOTS" "--test names an unknown filter item"
grep -q "filter item HOST:" "$work/out" && fail "--test called a used filter item unknown"

# --test-task runs a task for a request's words; --test of an event source for N rows or S s.
cat >"$work/second.toml" <<'EOT'
[[task]]
name = "greet"
shell = 'echo "hello $1"; echo "user [$CPCI_TASK_USER]"; exit ${2:-0}'

[[events]]
group = "Ticks"
columns = ["n", "word"]
shell = 'i=0; while :; do i=$((i+1)); echo "$i tick"; sleep 0.01; done'

[[events]]
group = "Quiet"
columns = ["n"]
shell = 'echo 1; exec sleep 100'

[[events]]
group = "Broken"
columns = ["n"]
shell = 'echo 1; echo gone >&2; exit 3'
EOT
expect_status 0 "--test-task" "$exec_bin" --test-task greet world --config "$work/second.toml"
contains "$work/out" "hello world" "--test-task passes the words"
contains "$work/out" "return code 0, 2 line(s)" "--test-task return code"
expect_status 4 "--test-task of a failing task" "$exec_bin" --test-task greet world 3 --config "$work/second.toml"
contains "$work/out" "return code 3" "--test-task names the return code"
expect_status 2 "--test-task of an unknown task" "$exec_bin" --test-task nope --config "$work/second.toml"
contains "$work/err" "no task named nope (a request would get return code 127)" "--test-task names the unknown task"
expect_status 0 "--test of an event source for 3 rows" "$exec_bin" --test Ticks --lines 3 --config "$work/second.toml"
contains "$work/out" "3 row(s), 0 dropped" "--test of events counts its rows"
contains "$work/out" "3  tick" "--test of events prints the rows"
grep -q "^4 " "$work/out" && fail "--test of events printed more rows than asked"
contains "$work/out" "the command stopped after 3 row(s)" "--test of events says why it stopped"
expect_status 0 "--test of an event source for 1 s" "$exec_bin" --test Quiet --seconds 1 --config "$work/second.toml"
contains "$work/out" "1 row(s), 0 dropped" "--test of events within the time"
contains "$work/out" "the command stopped after 1 s" "--test of events stops at the time"
expect_status 4 "--test of a failing event source" "$exec_bin" --test Broken --config "$work/second.toml"
contains "$work/out" "the command failed: exited with status 3; stderr: gone" "--test of events names the failure"
expect_status 2 "--lines without a count" "$exec_bin" --test Ticks --lines 0 --config "$work/second.toml"

# Without --config an installed program reads its own install's configuration folder: a copy
# under PREFIX/bin reads PREFIX/etc/cpci/exec.toml, and --status then exits as documented.
mkdir -p "$work/opt/bin" "$work/opt/etc/cpci"
cp "$exec_bin" "$work/opt/bin/cpci-exec"
cat >"$work/opt/etc/cpci/exec.toml" <<EOT
[exec]
status_file = "$work/opt/no.status"

[[table]]
group = "Installed"
columns = ["a"]
command = ["true"]
EOT
expect_status 0 "--check of the install's own configuration" "$work/opt/bin/cpci-exec" --check
contains "$work/out" "table Installed: group Installed, version 1 ($work/opt/etc/cpci/exec.toml:4:1)" "--check reads PREFIX/etc/cpci/exec.toml"
expect_status 0 "--help of an install" "$work/opt/bin/cpci-exec" --help
contains "$work/out" "FILE (default $work/opt/etc/cpci/exec.toml)" "--help names the install's configuration"
expect_status 5 "--status of an install whose program is not running" "$work/opt/bin/cpci-exec" --status
contains "$work/err" "no status in $work/opt/no.status" "--status reads the install's status file"

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "all checks passed"
