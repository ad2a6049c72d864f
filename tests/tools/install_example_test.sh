#!/usr/bin/env bash
# Installs a build into a temporary prefix, checks what was installed, builds the example
# provider against it through CMake (find_package, in a project whose only language is C) and
# through pkg-config (shared and static), and runs every build against the installed cpci-agent.
# usage: install_example_test.sh SOURCE_DIR BUILD_DIR [C_FLAGS [LINKER_FLAGS]]
# (the flags of the build, so that a sanitizer build links its example the same way)
set -euo pipefail
src=$1
build=$2
cflags=${3:-}
ldflags=${4:-}
work=$(mktemp -d "${TMPDIR:-/tmp}/cpci-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
fail() { echo "FAIL: $*"; exit 1; }

echo "== install into $prefix"
cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "cmake --install"; }

pc=$(find "$prefix" -name cpci.pc -path '*/pkgconfig/*')
[ -n "$pc" ] || fail "cpci.pc not installed"
libdir=$(dirname "$(dirname "$pc")")
for f in include/cpci.h include/pxv_runtime.h bin/cpci-agent bin/gm_pmx_client bin/cpci-exec \
    etc/cpci/exec.toml; do
    [ -f "$prefix/$f" ] || fail "$f not installed"
done
for f in libcpci.a libpxvrt.a libpxvrt.so cmake/cpci/cpciConfig.cmake cmake/cpci/cpciConfigVersion.cmake cmake/cpci/cpciTargets.cmake; do
    [ -e "$libdir/$f" ] || fail "${libdir#$prefix/}/$f not installed"
done

[ -d "$prefix/etc/cpci/exec.d" ] || fail "etc/cpci/exec.d not installed"
# The installed cpci-exec finds the prefix's runtime and reads its configuration as shipped.
env -u LD_LIBRARY_PATH "$prefix/bin/cpci-exec" --check --config "$prefix/etc/cpci/exec.toml" \
    >"$work/exec.out" 2>&1 || { cat "$work/exec.out"; fail "the installed cpci-exec --check"; }
grep -q "configuration OK: 1 file(s), 0 table(s), 0 task(s)" "$work/exec.out" ||
    { cat "$work/exec.out"; fail "the installed exec.toml must define nothing"; }

echo "== one version everywhere: cpci.h, cpci.pc, cpci-agent --version"
export PKG_CONFIG_PATH=$(dirname "$pc")
version=$(pkg-config --modversion cpci)
header=$(sed -n 's/^#define CPCI_VERSION_\(MAJOR\|MINOR\|PATCH\) \([0-9]*\)$/\2/p' "$prefix/include/cpci.h" | paste -sd.)
[ "$header" = "$version" ] || fail "cpci.h says '$header', cpci.pc says '$version'"
[ "$("$prefix/bin/cpci-agent" --version)" = "cpci-agent $version" ] || fail "cpci-agent --version is not $version"
if grep -q cpci_warnings "$libdir/cmake/cpci/cpciTargets.cmake"; then
    fail "the exported targets name the internal cpci_warnings"
fi

echo "== manual pages: the project's version, no warning when rendered; the guides they name"
for page in man1/cpci-agent.1 man8/gm_pmx_client.8 man3/libcpci.3; do
    file=$prefix/share/man/$page
    [ -f "$file" ] || fail "share/man/$page not installed"
    grep -q "^\.TH .* \"cpci $version\"" "$file" || fail "$page does not carry version $version"
    # groff prints warnings but exits with 0 all the same: any output fails.
    warnings=$(groff -ww -man -z "$file" 2>&1)
    [ -z "$warnings" ] || fail "$page: $warnings"
    for guide in $(grep -o '^\.I [a-z\\-]*\.md' "$file" | sed 's/^\.I //; s/\\-/-/g'); do
        [ -f "$prefix/share/doc/cpci/$guide" ] || fail "$page names $guide, not installed"
    done
done
cmp -s "$src/LICENSE" "$prefix/share/doc/cpci/LICENSE" || fail "LICENSE not installed"

echo "== the build's own pages, to read before installing: clean, naming the guides in the source"
for page in man1/cpci-agent.1 man8/gm_pmx_client.8 man3/libcpci.3; do
    file=$build/man/$page
    [ -f "$file" ] || fail "the build has no $page"
    warnings=$(groff -ww -man -z "$file" 2>&1)
    [ -z "$warnings" ] || fail "$file: $warnings"
    ! grep -q '@[A-Z_]*@' "$file" || fail "$file has a placeholder left: $(grep '@[A-Z_]*@' "$file")"
    grep -qxF ".IR $src/docs ." "$file" || fail "$file does not name $src/docs"
done

echo "== installed paths name the prefix installed to, not the configured one"
# The build was configured for another prefix (/usr/local by default); each page names the doc
# folder under $prefix, and cpci.pc gives clean paths there (a run path built from libdir).
for page in man1/cpci-agent.1 man8/gm_pmx_client.8 man3/libcpci.3; do
    grep -qxF ".IR $prefix/share/doc/cpci ." "$prefix/share/man/$page" ||
        fail "$page does not name $prefix/share/doc/cpci: $(grep -A1 'share/doc' "$prefix/share/man/$page")"
done
[ "$(pkg-config --variable=libdir cpci)" = "$libdir" ] ||
    fail "cpci.pc's libdir is '$(pkg-config --variable=libdir cpci)', not $libdir"
[ "$(pkg-config --variable=includedir cpci)" = "$prefix/include" ] ||
    fail "cpci.pc's includedir is '$(pkg-config --variable=includedir cpci)'"

echo "== the installed guides' references resolve in the doc folder"
"$src/tools/doc-refs-check.sh" "$prefix/share/doc/cpci" || fail "a guide refers to a file not installed"
for guide in writing-a-provider.md tutorial.md protocol.md tracing.md agent-simulator.md \
    wrapper-contract.md examples/minimal_provider.c examples/sample_install/pf4471/zq/bin/unix_wrap; do
    [ -f "$prefix/share/doc/cpci/$guide" ] || fail "share/doc/cpci/$guide not installed"
done

echo "== shared library: versioned soname, only cp_* exported"
soname=$(readelf -d "$libdir/libcpci.so" | sed -n 's/.*Library soname: \[\(.*\)\].*/\1/p')
[ "$soname" = "libcpci.so.${version%%.*}" ] || fail "soname is '$soname', expected libcpci.so.${version%%.*}"
[ -f "$libdir/libcpci.so.$version" ] || fail "libcpci.so.$version not installed"
[ -e "$libdir/$soname" ] || fail "$soname not installed"
exported=$(nm -D --defined-only "$libdir/libcpci.so" | awk '{print $3}')
[ -n "$exported" ] || fail "no symbols exported"
others=$(printf '%s\n' "$exported" | grep -v '^cp_' || true)
[ -z "$others" ] || fail "symbols other than cp_* exported: $(echo $others)"
for f in cp_OpenConnection cp_WaitForRequest cp_SendData cp_SendTaskRCWithOutput cp_GetSubnodeConfigurationProperty; do
    grep -qx "$f" <<<"$exported" || fail "$f not exported"
done

echo "== the installed gm_pmx_client and libcpci.so.1 load libpxvrt.so.1 from the prefix"
for f in "$prefix/bin/gm_pmx_client" "$libdir/libcpci.so.1"; do
    libs=$(env -u LD_LIBRARY_PATH ldd "$f")
    # (-ef: the run path names the folder relative to the program, bin/../lib)
    [ "$(awk '$1 == "libpxvrt.so.1" {print $3}' <<<"$libs")" -ef "$libdir/libpxvrt.so.1" ] ||
        { echo "$libs"; fail "${f#$prefix/} does not load $libdir/libpxvrt.so.1"; }
done

echo "== installed gm_pmx_client runs (without CP_PORT it ends with status 255)"
status=0
env -u CP_PORT PXV_TRACE=none "$prefix/bin/gm_pmx_client" >/dev/null 2>&1 || status=$?
[ "$status" -eq 255 ] || fail "gm_pmx_client exited with $status"

# examples/ is a project of its own whose only language is C: its static build links
# cpci::cpci_static with nothing added, so the imported target must carry the C++ runtime.
echo "== example through CMake: find_package(cpci), a C-only project"
cmake -S "$src/examples" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_C_FLAGS="$cflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" >"$work/cmake.log" 2>&1 ||
    { cat "$work/cmake.log"; fail "configuring the example"; }
cmake --build "$work/cmake" >>"$work/cmake.log" 2>&1 || { cat "$work/cmake.log"; fail "building the example"; }
grep -q "Found cpci $version in $libdir/cmake/cpci" "$work/cmake.log" || { cat "$work/cmake.log"; fail "find_package(cpci) did not find version $version"; }

echo "== example through pkg-config: the Makefile and the one-line cc command"
mkdir "$work/pc"
cp "$src/examples/minimal_provider.c" "$src/examples/Makefile" "$work/pc/"
make -C "$work/pc" CFLAGS="-O2 -Wall -Wextra -Wpedantic -Werror $cflags $ldflags" >"$work/make.log" 2>&1 ||
    { cat "$work/make.log"; fail "make"; }
# shellcheck disable=SC2046,SC2086
cc -std=c99 $cflags "$work/pc/minimal_provider.c" $(pkg-config --cflags --libs cpci) $ldflags \
    -o "$work/pc/one_line" || fail "the one-line cc command"
# The static link from pkg-config alone. A sanitizer runtime cannot be linked into a fully
# static program, so there only the project's and the C++ runtime's archives are static.
if [[ "$cflags $ldflags" == *-fsanitize* ]]; then
    static=(-Wl,-Bstatic $(pkg-config --static --libs cpci) -Wl,-Bdynamic)
else
    static=($(pkg-config --static --libs cpci) -static)
fi
# shellcheck disable=SC2086
cc -std=c99 $cflags "$work/pc/minimal_provider.c" $(pkg-config --cflags cpci) "${static[@]}" $ldflags \
    -o "$work/pc/pkg_static" || fail "the static link with pkg-config --static: ${static[*]}"

# (ldd's output is taken whole first: grep -q closing the pipe early would fail under pipefail)
libs=$(ldd "$work/cmake/minimal_provider")
grep -q "libcpci.so.1 => $libdir" <<<"$libs" || fail "CMake build does not use the installed libcpci.so"
libs=$(ldd "$work/cmake/minimal_provider_static")
if grep -q libcpci <<<"$libs"; then fail "static build needs libcpci.so"; fi
libs=$(ldd "$work/pc/pkg_static" 2>&1 || true)
if grep -q libcpci <<<"$libs"; then fail "the pkg-config static build needs libcpci.so"; fi

run() {  # run NAME PROGRAM [env...]: a session with rows, an error, an event and tasks
    local name=$1 program=$2
    shift 2
    echo "== run $name"
    local out=$work/$name.out
    env "$@" "$prefix/bin/cpci-agent" -t 10 -e 'start Parts SITE=north' -e 'collect Parts expect=rows:2' \
        -e 'start Parts SITE=mars' -e 'collect Parts expect=error:1' -e 'task ping expect=rc:0' \
        -e 'task event expect=rc:0' -- "$program" >"$out" 2>&1 || { cat "$out"; fail "$name: session failed"; }
    grep -qxF "  1  bolt-m6  north  1200" "$out" || { cat "$out"; fail "$name: row missing"; }
    grep -qxF "error response id=2 group=Parts: code 1" "$out" || { cat "$out"; fail "$name: error answer missing"; }
    grep -qxF "event group=Parts: 1 row" "$out" || { cat "$out"; fail "$name: event missing"; }
}
run cmake-shared "$work/cmake/minimal_provider"
run cmake-static "$work/cmake/minimal_provider_static"
run make-shared "$work/pc/minimal_provider"
run make-static "$work/pc/minimal_provider_static"
run one-line "$work/pc/one_line" LD_LIBRARY_PATH="$libdir"
run pkg-static "$work/pc/pkg_static"
echo "PASS"
