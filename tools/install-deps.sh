#!/usr/bin/env bash
# Installs the Debian packages that the project needs, when any is missing.
#
#   tools/install-deps.sh [PURPOSE]...     PURPOSE: build, exec, bridge, test, python, bench, fuzz,
#                                          package, fresh, ci (default: ci)
#
#   build  the libraries, gm_pmx_client and cpci-agent, and building against the install
#   exec   build, plus the libraries cpci-exec is built on
#   bridge build, plus the libraries cpci-bridge is built on
#   test   exec and bridge, plus what the test suite and the demo use (./demo.sh configures the default
#          preset, tests included)
#   python build, plus Python 3 with what the cpci package, its tests and docs/python.md use
#   bench  exec, plus the benchmark libraries, the peers that the exec benchmarks run and the
#          Python peer of the Python pairs
#   fuzz   exec, plus clang and its libFuzzer runtime
#   package  exec, plus what building, checking and installing the Debian packages and
#            rendering the manual pages use (tools/package-check.sh)
#   fresh  what tools/fresh-machine-check.sh uses to make a new Debian root
#   ci     everything .ci/run needs: all of the above and valgrind
#
# It says what it installs and why before it does, as root directly, through sudo otherwise.
set -euo pipefail
build=(cmake make g++ pkg-config)
exec=(libtomlplusplus-dev nlohmann-json3-dev)
python=(python3 python3-pytest python3-venv python3-setuptools python3-wheel)
# cpci-bridge: HTTP with TLS, the web configuration, bcrypt, gzip.
bridge=(libmicrohttpd-dev libgnutls28-dev libyaml-cpp-dev libcrypt-dev zlib1g-dev)
# The tests run Prometheus, promtool, curl and openssl against the bridge; its benchmark runs
# node_exporter.
test=("${exec[@]}" "${bridge[@]}" libgtest-dev libgmock-dev libexpat1-dev util-linux mount procps groff-base iproute2 prometheus curl openssl "${python[@]}" python3-yaml prometheus-node-exporter chromium)
bench=("${exec[@]}" "${bridge[@]}" libbenchmark-dev libexpat1-dev libpugixml-dev snmpd snmp zabbix-agent python3 python3-prometheus-client prometheus-node-exporter util-linux)
fuzz=("${exec[@]}" "${bridge[@]}" clang libclang-rt-14-dev)
package=("${exec[@]}" "${bridge[@]}" dpkg-dev file lintian man-db groff-base python3)
fresh=(mmdebstrap)
ci=("${test[@]}" "${bench[@]}" "${fuzz[@]}" "${package[@]}" "${fresh[@]}" valgrind)

packages=()
why=()
for purpose in "${@:-ci}"; do
    [ "$purpose" = fresh ] || packages+=("${build[@]}")
    case $purpose in
        build) why+=("building the libraries and programs") ;;
        exec) packages+=("${exec[@]}"); why+=("building cpci-exec") ;;
        bridge) packages+=("${bridge[@]}"); why+=("building cpci-bridge") ;;
        test) packages+=("${test[@]}"); why+=("the test suite and the demo") ;;
        python) packages+=("${python[@]}"); why+=("the Python package and its tests") ;;
        bench) packages+=("${bench[@]}"); why+=("the benchmarks") ;;
        fuzz) packages+=("${fuzz[@]}"); why+=("the fuzz targets") ;;
        package) packages+=("${package[@]}"); why+=("the Debian packages and their check") ;;
        fresh) packages+=("${fresh[@]}"); why+=("tools/fresh-machine-check.sh") ;;
        ci) packages+=("${ci[@]}"); why+=("everything .ci/run does") ;;
        *) echo "usage: tools/install-deps.sh [build|exec|bridge|test|python|bench|fuzz|package|fresh|ci]..." >&2; exit 2 ;;
    esac
done
missing=()
for p in $(printf '%s\n' "${packages[@]}" | sort -u); do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -gt 0 ] || exit 0
sudo_cmd=()
how="as root"
if [ "$(id -u)" -ne 0 ]; then
    sudo_cmd=(sudo)
    how="through sudo"
fi
reasons=$(printf '%s; ' "${why[@]}")
echo "tools/install-deps.sh: for ${reasons%; }, these Debian packages are missing:"
echo "  ${missing[*]}"
if ! command -v apt-get >/dev/null; then
    echo "tools/install-deps.sh: there is no apt-get here; install them with the system's own tools." >&2
    exit 1
fi
if [ ${#sudo_cmd[@]} -gt 0 ] && ! command -v sudo >/dev/null; then
    echo "tools/install-deps.sh: there is no sudo; run it as root: tools/install-deps.sh ${*:-ci}" >&2
    exit 1
fi
echo "tools/install-deps.sh: installing them with apt-get, $how"
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
