#!/usr/bin/env bash
# Checks that the guides installed in a doc folder refer only to files that are there too.
# A reference is a name in backquotes that ends in .md or begins with docs/ or examples/: the
# guides are written in the source's layout, where the guides of docs/ sit at the top of the
# doc folder and examples/ keeps its name. A reference resolves when the file exists beside the
# guide that names it or, with docs/ taken off, at the top of the doc folder.
# usage: tools/doc-refs-check.sh DOC_FOLDER...
# Prints each reference that does not resolve and exits with 1 when there is one.
set -euo pipefail
status=0
for top in "$@"; do
    [ -d "$top" ] || { echo "doc-refs-check: no folder $top" >&2; exit 2; }
    guides=$(find "$top" -name '*.md' | sort)
    [ -n "$guides" ] || { echo "doc-refs-check: no guides in $top" >&2; exit 1; }
    while read -r guide; do
        here=$(dirname "$guide")
        # (grep finding nothing is not a failure here)
        refs=$(grep -o '`[^` ]*`' "$guide" | tr -d '`' |
            grep -E '\.md$|^docs/|^examples/' | sort -u || true)
        while read -r ref; do
            [ -n "$ref" ] || continue
            [ -e "$here/$ref" ] || [ -e "$top/${ref#docs/}" ] && continue
            echo "${guide#$top/} refers to $ref, which is not in $top"
            status=1
        done <<<"$refs"
    done <<<"$guides"
done
exit $status
