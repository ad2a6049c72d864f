#!/usr/bin/env bash
# Installs the Debian packages that the project needs, when any is missing.
#
#   tools/install-deps.sh [PURPOSE]...     PURPOSE: build, test, python, bench, fuzz, package, ci
#                                          (default: ci)
#
#   build  the libraries, gm_pmx_client, cpci-agent and cpci-exec, and building against the
#          install
#   test   build, plus what the test suite and the demo use
#   python build, plus Python 3 with what the cpci package, its tests and docs/python.md use
#   bench  build, plus the benchmark libraries and the peers that the exec benchmarks run
#   fuzz   build, plus clang and its libFuzzer runtime
#   package  build, plus what building, checking and installing the Debian packages and
#            rendering the manual pages use (tools/package-check.sh)
#   ci     everything .ci/run needs: all of the above and valgrind
set -euo pipefail
build=(cmake make g++ pkg-config libtomlplusplus-dev nlohmann-json3-dev)
python=(python3 python3-pytest python3-venv python3-setuptools python3-wheel)
test=(libgtest-dev libgmock-dev libexpat1-dev util-linux procps groff-base iproute2 "${python[@]}")
bench=(libbenchmark-dev libexpat1-dev libpugixml-dev snmpd snmp zabbix-agent)
fuzz=(clang libclang-rt-14-dev)
package=(dpkg-dev file lintian man-db groff-base python3)
# cpci-bridge's serving side (HTTP with TLS, the web configuration, bcrypt, gzip); its tests
# run Prometheus, promtool, curl and openssl against it; its benchmark runs node_exporter.
build+=(libmicrohttpd-dev libgnutls28-dev libyaml-cpp-dev libcrypt-dev zlib1g-dev)
test+=(prometheus curl openssl)
bench+=(prometheus-node-exporter util-linux)
ci=("${test[@]}" "${bench[@]}" "${fuzz[@]}" "${package[@]}" valgrind)

packages=("${build[@]}")
for purpose in "${@:-ci}"; do
    case $purpose in
        build) ;;
        test) packages+=("${test[@]}") ;;
        python) packages+=("${python[@]}") ;;
        bench) packages+=("${bench[@]}") ;;
        fuzz) packages+=("${fuzz[@]}") ;;
        package) packages+=("${package[@]}") ;;
        ci) packages+=("${ci[@]}") ;;
        *) echo "usage: tools/install-deps.sh [build|test|python|bench|fuzz|package|ci]..." >&2; exit 2 ;;
    esac
done
missing=()
for p in $(printf '%s\n' "${packages[@]}" | sort -u); do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "installing: ${missing[*]}"
    sudo_cmd=""
    [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
    $sudo_cmd apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}"
fi
