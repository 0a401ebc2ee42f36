#!/bin/sh
# The benchmark's tables in docs/performance.md, taken whole from the
# results files of one run of ./dev bench, so that the document shows that
# run's figures and no other: each block
#   <!-- bench: FILE -->
#   ...
#   <!-- /bench -->
# holds bench/results/FILE as it stands.
#   bench/tables.sh write   rewrite the blocks from bench/results/
#   bench/tables.sh check   fail when a block differs from its file
# Run from the root of the tree.
set -eu
mode=${1:-check}
doc=docs/performance.md
results=bench/results
made=$(mktemp)
trap 'rm -f "$made"' EXIT
awk -v results="$results" '
/^<!-- bench: [^ ]+ -->$/ {
    print
    file = $3
    path = results "/" file
    # The file as it stands, less the blank lines it begins with.
    started = 0
    while ((getline line < path) > 0) {
        if (!started && line == "")
            continue
        started = 1
        print line
    }
    if (!started) {
        printf "%s: %s is missing or empty\n", FILENAME, path > "/dev/stderr"
        failed = 1
    }
    close(path)
    inside = 1
    next
}
/^<!-- \/bench -->$/ { inside = 0 }
!inside { print }
END { exit failed }
' "$doc" >"$made"
case "$mode" in
write)
    cp "$made" "$doc"
    echo "$doc: tables from $results/"
    ;;
check)
    if ! cmp -s "$made" "$doc"; then
        diff -u "$doc" "$made" | head -n 40 >&2
        echo "$doc: its tables differ from $results/; run bench/tables.sh write after ./dev bench" >&2
        exit 1
    fi
    echo "$doc: its tables are those of $results/"
    ;;
*)
    echo "usage: bench/tables.sh write|check" >&2
    exit 2
    ;;
esac
