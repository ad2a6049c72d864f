#!/usr/bin/env bash
# Builds the libFuzzer targets and runs each for a while on a scratch copy of its seed corpus.
# Fails on any crash, leak, sanitizer report or timeout.
#
#   bash fuzz/run.sh [seconds]        (default: $FUZZ_SECONDS, else each target's own time from
#                                      the table below, else 60, per target)
#
# Inputs that fail are kept as fuzz/crash-*, fuzz/leak-* or fuzz/timeout-* (git ignores them): add
# each to the target's seed corpus and to a regression test once the fault is fixed.
set -euo pipefail

# Targets: "<target> <seed corpus directory under fuzz/corpus> [default seconds]", one per line.
TARGETS=(
    "fuzz_message message"
    "fuzz_framing framing"
    "fuzz_cache_reader cache_reader"
    "fuzz_config config"
    "fuzz_exec_config exec_config 30"
    "fuzz_exec_formats exec_formats 30"
    "fuzz_exec_lines exec_lines 20"
    "fuzz_bridge_exposition bridge_exposition 20"
    "fuzz_bridge_web_config bridge_web_config 20"
    "fuzz_agent_decoder agent_decoder 20"
    "fuzz_bridge_event_json bridge_event_json 20"
)

cd "$(dirname "$0")/.."
given_seconds="${1:-${FUZZ_SECONDS:-}}"
build=build/fuzz

cmake --preset fuzz >/dev/null
names=()
for entry in "${TARGETS[@]}"; do names+=("${entry%% *}"); done
cmake --build "$build" -j2 --target "${names[@]}"

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"

for entry in "${TARGETS[@]}"; do
    read -r target corpus own_seconds <<<"$entry"
    seconds="${given_seconds:-${own_seconds:-60}}"
    binary="$(find "$build" -type f -name "$target" -perm -u+x | head -n 1)"
    [ -n "$binary" ] || { echo "fuzz: no binary for $target" >&2; exit 1; }
    work="$scratch/$target"
    mkdir -p "$work"
    cp -r "fuzz/corpus/$corpus/." "$work/"
    echo "== $target for ${seconds}s on $(ls "$work" | wc -l) seed inputs"
    log="$scratch/$target.log"
    status=0
    "$binary" "$work" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
        -print_final_stats=1 -artifact_prefix=fuzz/ >"$log" 2>&1 || status=$?
    if [ "$status" -ne 0 ]; then
        tail -n 100 "$log"
        echo "fuzz: $target failed (exit $status)" >&2
        exit 1
    fi
    grep -E '^(Done|stat::)' "$log" || true
done
echo "fuzz: all targets ran clean"
