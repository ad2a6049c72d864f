#!/usr/bin/env bash
# The one-command demo: gm_pmx_client, the real provider, serves a simulated agent
# (cpci-agent) on the sample installation in examples/sample_install.
#
#   ./demo.sh                         installs what it needs when something is missing
#                                     (tools/install-deps.sh test: it configures the default
#                                     build, tests included; as root or through sudo),
#                                     builds gm_pmx_client and cpci-agent, then runs the session
#   CPCI_BUILD_DIR=build/x ./demo.sh  uses the programs already built in build/x
#
# It may be started in any way (./demo.sh, bash demo.sh, from another folder): it finds the
# project next to itself.
#
# The provider's cache directory is fixed (/var/adm/tavon/cache/global_monitor/). So that the
# host is never touched, the session runs in a private mount namespace with an empty tmpfs on
# /var: as root directly, as a normal user through an unprivileged user namespace.
set -euo pipefail

# The script by its absolute name: it runs itself again inside the private namespace, where
# neither the name it was started by nor the working folder can be relied on.
self=$(readlink -f "${BASH_SOURCE[0]}")
root=$(dirname "$self")
cache_dir=/var/adm/tavon/cache/global_monitor

if [ -z "${CPCI_DEMO_INSIDE:-}" ]; then
    if [ -z "${CPCI_BUILD_DIR:-}" ]; then
        bash "$root/tools/install-deps.sh" test ||
            { echo "demo.sh: the Debian packages it needs could not be installed (above)." >&2; exit 2; }
        echo "== configuring $root/build/default (cmake preset default)"
        configure_log=$(mktemp "${TMPDIR:-/tmp}/cpci-demo-configure.XXXXXX")
        if ! (cd "$root" && cmake --preset default >"$configure_log" 2>&1); then
            cat "$configure_log" >&2
            rm -f "$configure_log"
            echo "demo.sh: configuring failed (output above)." >&2
            exit 2
        fi
        rm -f "$configure_log"
        echo "== building gm_pmx_client and cpci-agent (about a minute the first time)"
        (cd "$root" && cmake --build --preset default --target gm_pmx_client cpci-agent) ||
            { echo "demo.sh: the build failed (output above)." >&2; exit 2; }
        CPCI_BUILD_DIR=$root/build/default
    fi
    CPCI_BUILD_DIR=$(cd "$CPCI_BUILD_DIR" && pwd)
    for dir in "$CPCI_BUILD_DIR" "$root"; do
        case $dir/ in /var/*)
            echo "demo.sh: $dir is under /var, which the demo hides behind a tmpfs; use another place." >&2
            exit 2 ;;
        esac
    done
    export CPCI_BUILD_DIR CPCI_DEMO_INSIDE=1
    if [ "$(id -u)" -eq 0 ] && unshare --mount --propagation private true 2>/dev/null; then
        exec unshare --mount --propagation private "$BASH" "$self" "$@"
    elif unshare --user --map-root-user --mount true 2>/dev/null; then
        exec unshare --user --map-root-user --mount "$BASH" "$self" "$@"
    fi
    if [ "$(id -u)" -eq 0 ]; then
        echo "demo.sh: this system allows no private mount namespace (unshare --mount fails, as in a container without CAP_SYS_ADMIN); run the demo on a host or in a privileged container." >&2
    else
        echo "demo.sh: this system allows no private mount namespace for you; run it as root (sudo ./demo.sh) or enable unprivileged user namespaces (on Debian: sysctl kernel.unprivileged_userns_clone=1)." >&2
    fi
    exit 3
fi

# Inside the private namespace: an empty /var that only this session sees.
mount -t tmpfs -o mode=0755 demo-var /var
mkdir -p "$cache_dir"

agent=$CPCI_BUILD_DIR/tools/cpci-agent
provider=$CPCI_BUILD_DIR/custom_dp/gm_pmx_client
for program in "$agent" "$provider"; do
    [ -x "$program" ] || { echo "demo.sh: $program is missing; build it first." >&2; exit 2; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/cpci-demo.XXXXXX")
export TALVENHOME=$root/examples/sample_install
export PXV_TRACE=${PXV_TRACE:-error,detail} PXV_TRACE_FILE=${PXV_TRACE_FILE:-$work/provider.trace}

family=7f1c0e2a9b3d4c5e8f6a7b8c9d0e1f2a
east=3c4d5e6f708192a3b4c5d6e7f8091a2b
cat > "$work/session.steps" <<EOF
# The column names of the three groups, for the tables (the sample installation's unix_wrap
# writes its cache file columns in this order; Packet_References rows end in a status).
columns Epoch family repository epoch state packets errors started closed owner
columns Epoch_All family repository epoch previous state packets errors started closed owner label status
columns Packet_References name path kind md5 family epoch host created modified owner description location status
# Epoch: one family, one repository
start Epoch FAMUUID=$family REPUUID=$east
collect Epoch expect=rows:2
# Epoch_All: every epoch of the installation
start Epoch_All
collect Epoch_All expect=rows:4
# Packet_References: the packets named in CONCAT, one of them unknown
start Packet_References CONCAT=pkt-0001,pkt-0107,pkt-0999
collect Packet_References expect=rows:3
# A refused input: an Epoch start notice without FAMUUID (code 6, the script is not run)
start Epoch REPUUID=$east
collect Epoch expect=error:6
shutdown
EOF

echo "== sample installation: TALVENHOME=$TALVENHOME"
echo "== session steps: $work/session.steps"
status=0
"$agent" --timeout 20 --width 34 --script "$work/session.steps" -- "$provider" || status=$?

left=$(ls -A "$cache_dir")
echo "== cache directory after the session: ${left:-empty}"
echo "== provider trace: $PXV_TRACE_FILE"
exit "$status"
