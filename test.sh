#!/usr/bin/env bash
# The README's test command: installs what the tests need when something is missing
# (tools/install-deps.sh test, as root or through sudo; it says what and why first), then
# configures, builds and runs every test: cmake --workflow --preset default. Arguments go to
# cmake --workflow (./test.sh --fresh configures from scratch).
set -euo pipefail
root=$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")
cd "$root"
bash tools/install-deps.sh test
exec cmake --workflow --preset default "$@"
