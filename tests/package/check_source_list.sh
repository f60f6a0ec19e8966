#!/usr/bin/env bash
# scripts/build-qt-windows fetches Qt's sources with a source list made from the system's binary
# entries: every one of them, in both of apt's formats, options kept, nothing else; files apt
# does not read are not read either.
#
#   check_source_list.sh <scripts/build-qt-windows>
set -euo pipefail
script=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/etc/parts" "$work/want/sources.list.d"

cat >"$work/etc/sources.list" <<'LIST'
# deb http://commented.invalid/debian bookworm main
deb [arch=amd64 signed-by=/usr/share/keyrings/a.gpg] http://one.invalid/debian bookworm main contrib
deb-src http://one.invalid/debian bookworm main
  deb http://indented.invalid/debian bookworm-updates main
LIST
echo 'deb http://two.invalid/debian bookworm main' >"$work/etc/parts/two.list"
echo 'deb http://disabled.invalid/debian bookworm main' >"$work/etc/parts/three.list.disabled"
cat >"$work/etc/parts/four.sources" <<'SOURCES'
Types: deb deb-src
URIs: http://four.invalid/debian
Suites: bookworm
Components: main

types: deb
URIs: http://five.invalid/debian
Suites: bookworm
Components: main
Enabled: no
SOURCES

cat >"$work/want/sources.list" <<'LIST'
deb-src [arch=amd64 signed-by=/usr/share/keyrings/a.gpg] http://one.invalid/debian bookworm main contrib
deb-src http://indented.invalid/debian bookworm-updates main
LIST
echo 'deb-src http://two.invalid/debian bookworm main' >"$work/want/sources.list.d/two.list"
cat >"$work/want/sources.list.d/four.sources" <<'SOURCES'
Types: deb-src
URIs: http://four.invalid/debian
Suites: bookworm
Components: main

Types: deb-src
URIs: http://five.invalid/debian
Suites: bookworm
Components: main
Enabled: no
SOURCES

"$script" --derive-sources "$work/etc/sources.list" "$work/etc/parts" "$work/got"
diff -r "$work/want" "$work/got"
echo "check_source_list: the source list holds what it should"
