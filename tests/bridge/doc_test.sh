#!/usr/bin/env bash
# The recipes of docs/bridge.md work as written: each recipe's blocks run as one shell script in
# a copy of examples/bridge (commands as they stand, a fence that names a file saves it there),
# with the programs of this build on PATH, and what each promises is checked: a real Prometheus
# scrapes the disk table with the page's scrape configuration and its HTTP API gives the series
# back; gm_pmx_client serves the sample installation through its shipped schema; the Python
# provider's table; TLS with basic auth (curl: 200 with the password, 401 with a wrong one, and
# Prometheus with basic_auth and tls_config); the OpenTelemetry Collector's configuration has
# what its prometheus receiver needs. The port the page names is replaced by a free one, and the
# shipped schema's installed path by the source tree's file.
#   doc_test.sh SOURCE_DIR CPCI_BRIDGE CPCI_EXEC GM_PMX_CLIENT LIBCPCI
set -uo pipefail
src=$1
bridge=$2
exec_bin=$3
pmx=$4
lib=$5
page=$src/docs/bridge.md
work=$(mktemp -d "${TMPDIR:-/tmp}/cpci-bridge-doc.XXXXXX")
pids=()
cleanup() {
    local pid
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
    wait 2>/dev/null
    [ -n "${CPCI_DOC_KEEP:-}" ] && echo "kept $work" || rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

mkdir "$work/bin"
ln -s "$bridge" "$work/bin/cpci-bridge"
ln -s "$exec_bin" "$work/bin/cpci-exec"
ln -s "$pmx" "$work/bin/gm_pmx_client"
export PATH=$work/bin:$PATH
export PYTHONPATH=$src/python CPCI_LIBRARY=$lib
port=$(free_port)

# Every example as shipped: --check accepts it, and --once runs it from its folder.
for f in "$src"/examples/bridge/*.toml; do
    name=${f##*/}
    case $name in disk.toml) continue ;; esac # cpci-exec's side of bridge.toml
    (cd "$src/examples/bridge" && cpci-bridge --check --config "$name") >"$work/out" 2>&1 ||
        { fail "--check $name"; cat "$work/out" >&2; }
    (cd "$src/examples/bridge" && cpci-bridge --once --config "$name") >"$work/out" 2>"$work/err" ||
        { fail "--once $name"; cat "$work/err" >&2; }
    grep -q '^cpci_bridge_build_info{' "$work/out" || fail "--once $name printed no exposition"
done
(cd "$src/examples/bridge" && cpci-exec --check --config disk.toml) >"$work/out" 2>&1 ||
    { fail "cpci-exec --check disk.toml"; cat "$work/out" >&2; }

# The recipes, one script each, from the page's "### " headings under "## Recipes".
awk -v dir="$work" '
    /^## / { recipes = ($0 == "## Recipes"); next }
    recipes && /^### / { n++; file = dir "/recipe-" n ".md"; print substr($0, 5) > (dir "/recipe-" n ".title"); next }
    recipes && file != "" { print > file }
' "$page"
[ -s "$work/recipe-4.md" ] || fail "docs/bridge.md has fewer than 4 recipes"

# Runs recipe N in a fresh copy of examples/bridge with the doc's port and installed schema path
# replaced; the recipe's background processes are left running, their ids in $work/jobs-N.
run_recipe() {
    local n=$1 dir=$work/ex-$1
    cp -r "$src/examples/bridge" "$dir"
    awk -f "$src/tests/support/doc_blocks.awk" "$work/recipe-$n.md" >"$work/recipe-$n.sh" ||
        { fail "recipe $n: blocks"; return 1; }
    sed -i -e "s/127\.0\.0\.1:8493/127.0.0.1:$port/g" \
        -e "s|/usr/share/cpci/schemas/gm_pmx_client.schema.json|$src/custom_dp/gm_pmx_client.schema.json|g" \
        -e "s/^\(cpci-bridge --config [^&]*\)&$/\1--web.listen-address 127.0.0.1:$port \&/" \
        "$work/recipe-$n.sh"
    sed -i "s/127\.0\.0\.1:8493/127.0.0.1:$port/g" "$dir"/*.yml
    printf 'set -e\n' >"$work/run-$n.sh"
    cat "$work/recipe-$n.sh" >>"$work/run-$n.sh"
    printf 'jobs -p >"%s"\n' "$work/jobs-$n" >>"$work/run-$n.sh"
    echo "== recipe $n: $(cat "$work/recipe-$n.title")"
    (cd "$dir" && bash "$work/run-$n.sh") >"$work/out-$n" 2>"$work/err-$n" </dev/null
    local status=$?
    local pid
    if [ -s "$work/jobs-$n" ]; then
        while read -r pid; do pids+=("$pid"); done <"$work/jobs-$n"
    fi
    if [ "$status" -ne 0 ]; then
        fail "recipe $n ($(cat "$work/recipe-$n.title")) ended with status $status"
        cat "$work/run-$n.sh" "$work/out-$n" "$work/err-$n" >&2
        return 1
    fi
}
stop_recipe() {
    local pid
    [ -s "$work/jobs-$1" ] || return 0
    while read -r pid; do kill "$pid" 2>/dev/null; done <"$work/jobs-$1"
    sleep 0.5
}

# Starts Prometheus on a free port with CONFIG (scraping every second) and waits until QUERY
# gives a series; prints the query's answer.
prometheus_query() {
    local config=$1 query=$2 tag=$3 pport ppid answer i
    pport=$(free_port)
    sed -i -e 's/scrape_interval: .*/scrape_interval: 1s/' -e 's/scrape_timeout: .*/scrape_timeout: 1s/' "$config"
    grep -q scrape_interval "$config" || sed -i '1i global:\n  scrape_interval: 1s\n  scrape_timeout: 1s' "$config"
    prometheus --config.file="$config" --storage.tsdb.path="$work/prom-$tag" \
        --web.listen-address="127.0.0.1:$pport" >"$work/prom-$tag.log" 2>&1 &
    ppid=$!
    pids+=("$ppid")
    for i in $(seq 1 60); do
        answer=$(curl -s "http://127.0.0.1:$pport/api/v1/query" --data-urlencode "query=$query" || true)
        case $answer in *'"result":[{'*) break ;; esac
        sleep 0.5
    done
    kill "$ppid" 2>/dev/null
    wait "$ppid" 2>/dev/null
    printf '%s\n' "$answer"
}

# Recipe 1: cpci-exec's disk table, scraped by Prometheus with examples/bridge/prometheus.yml.
if run_recipe 1; then
    grep -q '^cpci_disk_use_available_bytes{' "$work/out-1" || fail "recipe 1: --once gave no available_bytes"
    grep -q '"columns"' "$work/out-1" && grep -q '"mount"' "$work/out-1" ||
        fail "recipe 1: the JSON table has no columns"
    promtool check config "$work/ex-1/prometheus.yml" >"$work/out" 2>&1 ||
        { fail "recipe 1: promtool check config prometheus.yml"; cat "$work/out" >&2; }
    answer=$(prometheus_query "$work/ex-1/prometheus.yml" 'cpci_disk_use_available_bytes{mount="/"}' disk)
    echo "$answer" | python3 -c '
import json, sys
r = json.load(sys.stdin)["data"]["result"]
assert r, "no series"
m = r[0]["metric"]
assert m["job"] == "cpci-bridge" and m["provider"] == "disk" and m["mount"] == "/", m
assert float(r[0]["value"][1]) >= 0, r
' || fail "recipe 1: Prometheus did not give the disk series back: $answer"
    stop_recipe 1
fi

# The page's scrape configuration blocks are the examples' own.
python3 - "$page" "$src/examples/bridge" <<'EOF' || fail "the page's YAML blocks and the examples differ"
import re, sys, yaml
page = open(sys.argv[1]).read()
blocks = [yaml.safe_load(b) for b in re.findall(r"^```yaml[^\n]*\n(.*?)^```$", page, re.M | re.S)]
prom = yaml.safe_load(open(sys.argv[2] + "/prometheus.yml"))
otel = yaml.safe_load(open(sys.argv[2] + "/otel-collector.yml"))
assert any(b.get("scrape_configs") == prom["scrape_configs"] for b in blocks), "prometheus.yml"
rec = otel["receivers"]["prometheus"]["config"]["scrape_configs"]
shown = [b for b in blocks if "receivers" in b]
assert shown, "no receiver block"
for b in shown:
    for got, want in zip(b["receivers"]["prometheus"]["config"]["scrape_configs"], rec):
        for key, value in got.items():
            assert want[key] == value, key
# What an OpenTelemetry Collector's prometheus receiver needs (the Collector is not run here).
for job in rec:
    assert isinstance(job["job_name"], str)
    assert all(re.fullmatch(r"[^:]+:\d+", t) for s in job["static_configs"] for t in s["targets"])
assert "prometheus" in otel["service"]["pipelines"]["metrics"]["receivers"]
for e in otel["service"]["pipelines"]["metrics"]["exporters"]:
    assert e in otel["exporters"], e
EOF

# Recipe 2: gm_pmx_client over the sample installation. Its cache folder is fixed under /var,
# so the recipe runs in a private mount namespace with an empty /var.
pmx_status=0
if [ -z "${CPCI_DOC_INSIDE:-}" ]; then
    if [ "$(id -u)" -eq 0 ] && unshare --mount --propagation private true 2>/dev/null; then
        ns=(unshare --mount --propagation private)
    elif unshare --user --map-root-user --mount true 2>/dev/null; then
        ns=(unshare --user --map-root-user --mount)
    else
        ns=()
    fi
    if [ ${#ns[@]} -eq 0 ]; then
        echo "SKIP: recipe 2 (gm_pmx_client): no private mount namespace for its /var cache folder"
        pmx_status=77
    else
        cp -r "$src/examples/bridge" "$work/ex-2"
        awk -f "$src/tests/support/doc_blocks.awk" "$work/recipe-2.md" >"$work/recipe-2.sh"
        sed -i "s|/usr/share/cpci/schemas/gm_pmx_client.schema.json|$src/custom_dp/gm_pmx_client.schema.json|g" \
            "$work/recipe-2.sh"
        echo "== recipe 2: $(cat "$work/recipe-2.title")"
        "${ns[@]}" bash -c 'mount -t tmpfs -o mode=0755 doc-var /var &&
            mkdir -p /var/adm/tavon/cache/global_monitor && cd "$1" &&
            TALVENHOME=$2 bash -e "$3"' _ "$work/ex-2" "$src/examples/sample_install" \
            "$work/recipe-2.sh" >"$work/out-2" 2>"$work/err-2" </dev/null ||
            { fail "recipe 2 failed"; cat "$work/recipe-2.sh" "$work/out-2" "$work/err-2" >&2; }
        grep -q '^cpci_epoch_packets{.*provider="pmx"' "$work/out-2" ||
            { fail "recipe 2: no Epoch series"; cat "$work/out-2" >&2; }
        [ "$(grep -c '^cpci_epoch_packets{provider="pmx",family="7f1c0e2a9b3d4c5e8f6a7b8c9d0e1f2a",repository="3c4d5e6f708192a3b4c5d6e7f8091a2b"' "$work/out-2")" -eq 2 ] ||
            fail "recipe 2: the Epoch collection did not give the family's 2 rows"
        [ "$(grep -c '^cpci_epoch_all_packets{provider="pmx_all",' "$work/out-2")" -eq 4 ] ||
            fail "recipe 2: the Epoch_All collection did not give the installation's 4 epochs"
    fi
fi

# Recipe 3: the Python provider.
if run_recipe 3; then
    grep -q '"name": *"Load"' "$work/out-3" || fail "recipe 3: --schema printed no Load group"
    grep -q '^cpci_load_load1{provider="load"} [0-9.]*$' "$work/out-3" ||
        { fail "recipe 3: no load1 sample"; cat "$work/out-3" >&2; }
fi

# Recipe 4: TLS with basic auth.
if run_recipe 4; then
    grep -qx 401 "$work/out-4" || fail "recipe 4: a wrong password did not give 401"
    grep -q '^cpci_disk_use_' "$work/out-4" || fail "recipe 4: the right password gave no metrics"
    code=$(curl -s -o /dev/null -w '%{http_code}' --cacert "$work/ex-4/bridge.crt" -u alice:s3cret \
        "https://127.0.0.1:$port/metrics")
    [ "$code" = 200 ] || fail "recipe 4: the right password gave $code"
    promtool check config "$work/ex-4/prometheus-tls.yml" >"$work/out" 2>&1 ||
        { fail "recipe 4: promtool check config prometheus-tls.yml"; cat "$work/out" >&2; }
    answer=$(prometheus_query "$work/ex-4/prometheus-tls.yml" 'cpci_bridge_build_info' tls)
    case $answer in *'"job":"cpci-bridge"'*) ;; *) fail "recipe 4: Prometheus over TLS got nothing: $answer" ;; esac
    stop_recipe 4
fi

[ "$failures" -eq 0 ] || { echo "$failures failure(s)"; exit 1; }
[ "$pmx_status" -eq 77 ] && exit 77
echo PASS
