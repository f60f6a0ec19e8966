#!/usr/bin/env bash
# Checks that every system file a build read (CMake package files, headers) comes from a Debian
# package that scripts/deps installs, directly or through Depends, so a package missing from its
# list fails here instead of on a fresh machine.
#
#   check_deps.sh <build-dir> <scripts/deps>
#
# Exit status: 0 all covered, 1 a file came from a package outside the list (or from none),
# 2 nothing to check or a broken setup, 77 not a Debian-based machine (no dpkg).
set -euo pipefail

if (($# != 2)); then
    echo "usage: $0 <build-dir> <scripts/deps>" >&2
    exit 2
fi
build=$1
deps_script=$2
die() {
    echo "check_deps: $*" >&2
    exit 2
}

if ! command -v dpkg-query >/dev/null || [ ! -d /var/lib/dpkg/info ]; then
    echo "check_deps: no dpkg here; not a Debian-based machine, nothing to check"
    exit 77
fi
[ -f "$build/CMakeCache.txt" ] || die "no CMakeCache.txt in $build"
[ -f "$deps_script" ] || die "no $deps_script"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The list as scripts/deps has it for this system (the names differ between Debian releases).
bash "$deps_script" --list >"$work/listed" || die "$deps_script --list failed"
[ -s "$work/listed" ] || die "no packages listed by $deps_script --list"
if bad=$(grep -v -E '^[a-z0-9][a-z0-9+.-]+$' "$work/listed"); then
    die "not package names in $deps_script: $bad"
fi

# Allowed: the listed packages, the Essential ones every Debian system has, and everything they
# reach through Depends/Pre-Depends. Taken from dpkg's status rather than apt-cache: it needs no
# package lists (apt-get update) and follows what is actually installed, alternatives included.
dpkg-query -W -f='${db:Status-Abbrev}\t${Package}\t${Essential}\t${Provides}\t${Pre-Depends}, ${Depends}\n' |
    awk -F'\t' -v listed="$work/listed" '
        function name(s) { sub(/\(.*/, "", s); gsub(/[ \t]/, "", s); sub(/:.*/, "", s); return s }
        # Every installed package that satisfies s: itself, and whatever provides it.
        function reach(s,    n, i, ps) {
            s = name(s)
            if (s in installed) visit(s)
            n = split(provided[s], ps, " ")
            for (i = 1; i <= n; i++) visit(ps[i])
        }
        function visit(p) { if (!(p in seen)) { seen[p] = 1; queue[++tail] = p } }
        BEGIN { while ((getline line < listed) > 0) roots[line] = 1 }
        $1 ~ /^ii/ {
            installed[$2] = 1
            depends[$2] = depends[$2] ", " $5
            if ($3 == "yes") roots[$2] = 1
            n = split($4, pv, ",")
            for (i = 1; i <= n; i++) if ((v = name(pv[i])) != "") provided[v] = provided[v] " " $2
        }
        END {
            for (r in roots) if (r in installed) visit(r); else print "!" r
            for (head = 1; head <= tail; head++) {
                n = split(depends[queue[head]], groups, ",")
                for (g = 1; g <= n; g++) {
                    # Of alternatives "a | b", whichever is installed counts.
                    m = split(groups[g], alts, "|")
                    for (a = 1; a <= m; a++) reach(alts[a])
                }
            }
            for (p in seen) print p
        }' >"$work/closure"
if grep -q '^!' "$work/closure"; then
    die "listed in $deps_script but not installed (run scripts/deps):" \
        "$(sed -n 's/^!//p' "$work/closure" | tr '\n' ' ')"
fi

# The files the build read: the config of every CMake package found under /usr, and every
# system header in ninja's dependency log.
make_program=$(sed -n 's/^CMAKE_MAKE_PROGRAM:[A-Z]*=//p' "$build/CMakeCache.txt")
# A package's own config file first, so that is the example a missing package is named with.
sed -n -E 's|^([A-Za-z0-9_.+-]+)_DIR:[A-Z]+=(/usr/.*)$|\1\t\2|p' "$build/CMakeCache.txt" |
    while IFS=$'\t' read -r name dir; do
        [ -d "$dir" ] || continue
        for own in "$dir/${name}Config.cmake" "$dir/${name,,}-config.cmake"; do
            [ -f "$own" ] && echo "$own" >&3
        done
        find "$dir" -maxdepth 1 \( -name '*Config.cmake' -o -name '*-config.cmake' \)
    done >"$work/configs" 3>"$work/own"
"${make_program:-ninja}" -C "$build" -t deps | sed -n 's|^[[:space:]]\{1,\}\(/usr/.*\)$|\1|p' |
    sort -u >"$work/headers"
[ -s "$work/headers" ] || die "no system headers in $build's ninja log; build it first"
cat "$work/own" "$work/configs" "$work/headers" | awk '!seen[$0]++' >"$work/read"

# Each file as read, with its path tidied and with every symlink resolved: dpkg may list either.
xargs -d '\n' realpath -m -s <"$work/read" >"$work/tidy"
xargs -d '\n' realpath -m <"$work/read" >"$work/resolved"
paste "$work/read" "$work/tidy" "$work/resolved" >"$work/variants"

# One pass over dpkg's file lists. With merged /usr, dpkg may list /usr/lib/x as /lib/x.
awk -F'\t' -v allowedf="$work/closure" -v variantsf="$work/variants" '
    function add(v, f) { if (!((v, f) in pair)) { pair[v, f] = 1; files_of[v] = files_of[v] "\t" f } }
    BEGIN {
        while ((getline line < allowedf) > 0) allowed[line] = 1
        while ((getline line < variantsf) > 0) {
            split(line, v, "\t"); file[v[1]] = ++order
            for (i = 1; i <= 3; i++) {
                add(v[i], v[1])
                if (v[i] ~ /^\/usr\/(s?bin|lib|lib32|lib64|libx32)\//) add(substr(v[i], 5), v[1])
            }
        }
    }
    FNR == 1 { pkg = FILENAME; sub(/.*\//, "", pkg); sub(/\.list$/, "", pkg); sub(/:.*/, "", pkg) }
    $0 in files_of {
        n = split(files_of[$0], fs, "\t")
        for (i = 2; i <= n; i++) owned[fs[i]] = 1
        if (!(pkg in used)) { used[pkg] = 1; packages++ }
        if (pkg in allowed) next
        for (i = 2; i <= n; i++)
            if (!(pkg in missing) || file[fs[i]] < file[missing[pkg]]) missing[pkg] = fs[i]
    }
    END {
        for (f in file) { files++; if (!(f in owned)) print "unowned: " f }
        for (p in missing) print "missing: " p " (provided " missing[p] ")"
        print "summary: " files " files from " packages " packages"
    }' /var/lib/dpkg/info/*.list >"$work/result"

if grep -q -E '^(missing|unowned):' "$work/result"; then
    echo "The build read files that the packages in $deps_script do not provide:"
    grep -E '^missing:' "$work/result" | sort || true
    grep -E '^unowned:' "$work/result" | sort | sed 's/$/ (in no Debian package)/' || true
    if grep -q '^missing:' "$work/result"; then
        echo "Add the missing packages to the lists in $deps_script."
    fi
    exit 1
fi
sed -n 's/^summary: /check_deps: /p' "$work/result"
