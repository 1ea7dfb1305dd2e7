# Shell functions for the Debian 13 roots the test desktops and the build check run in.
# shellcheck shell=bash

# The folder of the root of one flavour (desktop, build).
debian_root_path() {
  echo "${XDG_CACHE_HOME:-$HOME/.cache}/brinvo-test/debian13-$1"
}

# The first Debian archive this machine's apt reads (not its security or updates suites), from
# deb822 .sources files or one-line lists.
debian_mirror() {
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk '
      BEGIN { IGNORECASE = 1 }
      /^[[:space:]]*$/ { if (uri != "" && suite_ok && deb) { print uri; exit } uri = ""; suite_ok = 0; deb = 0; next }
      /^Types:/ { for (i = 2; i <= NF; i++) if ($i == "deb") deb = 1 }
      /^URIs:/ { uri = $2 }
      /^Suites:/ { for (i = 2; i <= NF; i++) if ($i !~ /-(security|updates|backports)$/) suite_ok = 1 }
      END { if (uri != "" && suite_ok && deb) print uri }
    ' "$f" | head -n 1
  done | grep -m 1 . && return 0
  cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
    sed -e 's/#.*//' -e 's/\[[^]]*\]//' |
    awk '$1 == "deb" && $3 !~ /-(security|updates|backports)$/ && $2 ~ /debian/ { print $2; exit }' | grep -m 1 .
}

# Sets DEBIAN_ROOT_COMMAND to the words that run the command after them inside root $1, in a mount
# namespace of its own holding the host's /dev, /proc, /sys and /tmp, and the host folders named in
# $DEBIAN_ROOT_BINDS (separated by colons) at their own paths: a process there and one on the host
# see one /tmp, so sockets and X display locks in it are shared. Each step execs the next, so a
# command started as "${DEBIAN_ROOT_COMMAND[@]}" cmd & has $! as its own pid. The mounts end with
# the namespace.
# With --mounts-only the command runs in that namespace on the host instead.
debian_root_command() {
  local into=chroot
  [ "${2:-}" = --mounts-only ] && into=host
  DEBIAN_ROOT_COMMAND=(unshare -m --propagation private -- sh -c '
    root=$1 binds=$2 into=$3; shift 3
    mount --rbind /dev "$root/dev" && mount -t proc proc "$root/proc" && mount --rbind /sys "$root/sys" &&
      mount --rbind /tmp "$root/tmp" || exit 125
    IFS=:
    for d in $binds; do
      case "$d" in /tmp/*|"") continue ;; esac
      mkdir -p "$root$d" && mount --rbind "$d" "$root$d" || exit 125
    done
    unset IFS
    [ "$into" = host ] && exec "$@"
    exec chroot "$root" "$@"' sh "$1" "${DEBIAN_ROOT_BINDS:-}" "$into")
}

# Runs a command inside root $1 (see debian_root_command).
debian_root_run() {
  debian_root_command "$1"
  shift
  "${DEBIAN_ROOT_COMMAND[@]}" "$@"
}

# Mounts of the root that a killed run left in this namespace (none with debian_root_run).
debian_root_unmount_all() {
  local root=$1 m
  for m in $(awk -v r="$root/" 'index($2, r) == 1 { print $2 }' /proc/self/mounts | sort -r); do
    umount -l "$m" 2>/dev/null || true
  done
}

# For the test desktop scripts, run as debian_root_enter "$0" "$@" near their start: with
# $TEST_DESKTOP_ROOT naming a root from scripts/debian-root, the script runs again in a mount
# namespace of its own where the root holds the host's /dev, /proc, /sys, /tmp and the program's
# folders (see debian_root_command); IN_ROOT is then the words that run a command inside the root
# ("${IN_ROOT[@]}" cmd), and none without a root. Every process of the run shares that one
# namespace: a compositor in the root reads its clients' executables at the paths they have there
# (KWin 6 grants its restricted interfaces by the path's desktop entry). The program under test is
# reachable at its own path there too.
debian_root_enter() {
  IN_ROOT=()
  [ -n "${TEST_DESKTOP_ROOT:-}" ] || return 0
  if [ "${DEBIAN_ROOT_ENTERED:-}" != "$TEST_DESKTOP_ROOT" ]; then
    DEBIAN_ROOT_BINDS=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
    [ -n "${BRINVO_PROGRAM:-}" ] && DEBIAN_ROOT_BINDS="$DEBIAN_ROOT_BINDS:$(dirname "$(realpath "$BRINVO_PROGRAM")")"
    debian_root_command "$TEST_DESKTOP_ROOT" --mounts-only
    DEBIAN_ROOT_ENTERED=$TEST_DESKTOP_ROOT exec "${DEBIAN_ROOT_COMMAND[@]}" bash "$@"
  fi
  IN_ROOT=(chroot "$TEST_DESKTOP_ROOT")
}

# The upstream version's first number of a package installed where "${IN_ROOT[@]}" runs (0 if none).
root_package_major() {
  local v
  v=$(dpkg-query --admindir="${TEST_DESKTOP_ROOT:-}/var/lib/dpkg" -W -f='${Version}' "$1" 2>/dev/null) || v=
  v=${v#*:}
  echo "${v%%[!0-9]*}" | grep . || echo 0
}
