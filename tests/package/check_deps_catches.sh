#!/usr/bin/env bash
# Shows that check_deps.sh catches a package missing from scripts/deps: runs it on a copy of
# the list without <package>, which the build needs, and expects a failure naming that package.
# Listed packages that depend on it, and so would bring it in, are named after it and taken out
# too.
#
#   check_deps_catches.sh <build-dir> <scripts/deps> <package> [<package that brings it in>...]
set -euo pipefail

build=$1
deps_script=$2
package=$3
here=$(cd "$(dirname "$0")" && pwd)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$deps_script" "$work/deps"
for p in "${@:3}"; do
    sed -E "s/(^|[[:space:](])$p([[:space:])]|\$)/\1\2/" "$work/deps" >"$work/deps.new"
    if cmp -s "$work/deps" "$work/deps.new"; then
        echo "$p is not in $deps_script; nothing to take out" >&2
        exit 1
    fi
    mv "$work/deps.new" "$work/deps"
done

status=0
"$here/check_deps.sh" "$build" "$work/deps" >"$work/out" 2>&1 || status=$?
cat "$work/out"
if ((status == 77)); then
    exit 77
fi
if ((status != 1)) || ! grep -q "^missing: $package " "$work/out"; then
    echo "expected the check to fail naming $package (it exited $status)" >&2
    exit 1
fi
echo "caught: $package"
