#!/usr/bin/env bash
# Runs check_deps.sh on made-up builds whose ninja (a stub) reports chosen headers, to pin down
# the cases a real build here may not show: paths reached through symlinks (dpkg lists only
# the target) or "..", files no package provides, and a build with nothing compiled yet.
#
#   check_deps_cases.sh <scripts/deps>
set -euo pipefail

deps_script=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# name | expected exit status | pattern the output must match | headers the build read
cases=(
    # /usr/bin/c++ is an alternatives link; no package lists it, g++'s compiler is its target.
    "symlink and ..|0|^check_deps: 2 files from 2 packages$|/usr/bin/c++ /usr/include/../include/stdio.h"
    "in no package|1|^unowned: /usr/local/include/absent.h |/usr/include/stdio.h /usr/local/include/absent.h"
    "nothing compiled|2|build it first|"
)

failed=0
for entry in "${cases[@]}"; do
    IFS='|' read -r name expected pattern headers <<<"$entry"
    build=$work/${name// /_}
    mkdir -p "$build"
    {
        echo "#!/bin/sh"
        echo "echo 'a.o: #deps 0, deps mtime 1 (VALID)'"
        for h in $headers; do echo "echo '    $h'"; done
    } >"$build/ninja"
    chmod +x "$build/ninja"
    echo "CMAKE_MAKE_PROGRAM:FILEPATH=$build/ninja" >"$build/CMakeCache.txt"

    status=0
    "$here/check_deps.sh" "$build" "$deps_script" >"$build/out" 2>&1 || status=$?
    if ((status == 77)); then
        exit 77
    fi
    if ((status != expected)) || ! grep -q -E "$pattern" "$build/out"; then
        echo "FAIL $name: exit $status (expected $expected), output:"
        sed 's/^/    /' "$build/out"
        failed=1
    else
        echo "ok   $name"
    fi
done
exit "$failed"
