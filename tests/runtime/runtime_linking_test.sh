#!/usr/bin/env bash
# How the runtime's ten operations are bound, read from the binaries with nm and readelf:
# - libcpci.so.1 and gm_pmx_client need libpxvrt.so.1, define none of the operations (no copy
#   of their own, not even a hidden one) and leave the ones they call undefined, unversioned,
#   for the loader; their run paths are RUNPATH entries, which LD_LIBRARY_PATH comes before;
# - gm_pmx_client does not need libcpci.so.1 (the library is linked in);
# - cpci-agent calls none of them and needs no runtime;
# - a program linked against libcpci.a has all ten bound at link time and needs no libpxvrt.
# usage: runtime_linking_test.sh NM READELF LIBCPCI_SO GM_PMX_CLIENT CPCI_AGENT STATIC_PROGRAM
set -euo pipefail
nm=$1 readelf=$2 shared=$3 program=$4 agent=$5 static=$6
fail() { echo "FAIL: $*"; exit 1; }
ops=$(printf '%s\n' TRC1_Sync TRC1_Event TRC1_Printf TRC1_Dump OSL1_GetEnv OSL1_PutEnv \
    OSL1_GetLock OSL1_ReleaseLock OSL1_DestroyLock OSL1_Sleep | sort)

needed() { "$readelf" -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'; }
# The operations a file defines, global or local, from its full symbol table.
defines() { "$nm" "$1" | awk 'NF == 3 && $2 ~ /^[TtWi]$/ { print $3 }' | sort -u |
    comm -12 - <(echo "$ops"); }
# The operations a file leaves to the loader, as the dynamic symbol table names them.
imports() { "$nm" -D --undefined-only "$1" | awk '{ print $2 }' | sort -u |
    grep -E '^(TRC1|OSL1)_' || true; }

for f in "$shared" "$program"; do
    name=$(basename "$f")
    grep -qx libpxvrt.so.1 <<<"$(needed "$f")" || fail "$name does not need libpxvrt.so.1"
    [ -z "$(defines "$f")" ] || fail "$name defines runtime operations: $(defines "$f" | xargs)"
    used=$(imports "$f")
    [ -n "$used" ] || fail "$name imports no runtime operation"
    # A version (name@VER) would tie the operations to this stand-in's build.
    unknown=$(comm -23 <(echo "$used") <(echo "$ops"))
    [ -z "$unknown" ] || fail "$name imports other runtime symbols: $(echo $unknown)"
    for op in TRC1_Sync TRC1_Printf OSL1_GetEnv; do
        grep -qx "$op" <<<"$used" || fail "$name does not import $op"
    done
    dynamic=$("$readelf" -d "$f")
    if grep -q '(RPATH)' <<<"$dynamic"; then fail "$name has an RPATH, which LD_LIBRARY_PATH cannot override"; fi
    echo "$name: needs libpxvrt.so.1, imports" $used
done
if grep -qx libcpci.so.1 <<<"$(needed "$program")"; then fail "gm_pmx_client needs libcpci.so.1"; fi

if grep -qx libpxvrt.so.1 <<<"$(needed "$agent")"; then fail "cpci-agent needs libpxvrt.so.1"; fi
[ -z "$(imports "$agent")$(defines "$agent")" ] || fail "cpci-agent uses runtime operations"

if grep -qx libpxvrt.so.1 <<<"$(needed "$static")"; then
    fail "$(basename "$static") needs libpxvrt.so.1"
fi
[ "$(defines "$static")" = "$ops" ] ||
    fail "$(basename "$static") does not define the ten operations: $(defines "$static" | xargs)"
[ -z "$(imports "$static")" ] || fail "$(basename "$static") imports runtime operations"
echo "$(basename "$static"): the ten operations bound at link time"
echo "PASS"
