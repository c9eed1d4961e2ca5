#!/usr/bin/env bash
# Builds the Debian package from a built tree into a scratch folder (so that
# nothing in the tree is raced) and checks it: the file name, what it holds
# and declares, that systemd accepts its unit, and, where systemd runs this
# machine and we are root, that the installed unit starts a working service.
# Usage: tests/packaging/check-package.sh <build-dir>
set -euo pipefail

build=$(cd "$1" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fail() {
  echo "package: FAILED: $*" >&2
  exit 1
}

# --- build -------------------------------------------------------------------
if ! (cd "$build" && cpack -G DEB -B "$scratch/out") >"$scratch/cpack.log" 2>&1; then
  cat "$scratch/cpack.log" >&2
  fail "cpack"
fi
shopt -s nullglob
debs=("$scratch"/out/*.deb)
[ ${#debs[@]} -eq 1 ] || fail "expected one .deb, cpack wrote: $(cd "$scratch/out" && ls)"
deb=${debs[0]}
field() { dpkg-deb --field "$deb" "$1"; }

name=$(basename "$deb")
want="pricelist_$(field Version)_$(dpkg --print-architecture).deb"
[ "$name" = "$want" ] || fail "file name $name, expected $want"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture: $(field Architecture)"
[ "$(field Package)" = pricelist ] || fail "Package: $(field Package)"

# --- contents ----------------------------------------------------------------
# Exactly the service and its unit: no test, benchmark or library files.
files=$(dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ {print $1, $2, $NF}' | sort)
expected=$(printf '%s\n' \
  "-rw-r--r-- root/root ./usr/lib/systemd/system/pricelist.service" \
  "-rwxr-xr-x root/root ./usr/bin/pricelist" | sort)
if [ "$files" != "$expected" ]; then
  printf 'package: holds:\n%s\npackage: expected:\n%s\n' "$files" "$expected" >&2
  fail "contents"
fi

# --- control fields ----------------------------------------------------------
# Depends is worked out from the binary's shared libraries; a C++ program
# needs at least the C and C++ runtimes, each with a lower version bound.
depends=$(field Depends)
IFS=',' read -ra entries <<<"$depends"
for lib in libc6 libstdc++6; do
  found=no
  for entry in "${entries[@]}"; do
    if [[ "$entry" =~ ^\ ?([^ ]+)\ \(\>=\ [^\)]+\)$ && "${BASH_REMATCH[1]}" == "$lib" ]]; then found=yes; fi
  done
  [ $found = yes ] || fail "Depends lacks a versioned $lib: '$depends'"
done
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
description=$(field Description)
[ "$(wc -l <<<"$description")" -ge 2 ] || fail "Description has no long text: '$description'"

# Installing must neither enable nor start the unit.
dpkg-deb --control "$deb" "$scratch/control"
for script in "$scratch"/control/{preinst,postinst}; do
  [ -f "$script" ] || continue
  if grep -En 'systemctl[^#]*[[:space:]](enable|start|restart|reenable)([[:space:]]|$)|--now' "$script"; then
    fail "$(basename "$script") enables or starts the unit"
  fi
done

# --- the unit ----------------------------------------------------------------
root="$scratch/root"
dpkg-deb --extract "$deb" "$root"
unit=/usr/lib/systemd/system/pricelist.service
exec_start=$(sed -n 's/^ExecStart=//p' "$root$unit")
[ -x "$root$exec_start" ] || fail "ExecStart=$exec_start is not the packaged binary"

if command -v systemd-analyze >/dev/null 2>&1; then
  # The scratch root holds only this package, so the targets every service is
  # ordered after (sysinit.target, ...) are missing from it; errors of those
  # other units are not counted, every error of this one is.
  if ! out=$(systemd-analyze verify --man=no --recursive-errors=no --root="$root" pricelist.service 2>&1) ||
      [ -n "$out" ]; then
    printf '%s\n' "$out" >&2
    fail "systemd-analyze verify"
  fi
  echo "package: systemd-analyze verify: clean"
else
  echo "package: SKIPPED systemd-analyze verify: systemd-analyze is not installed (Debian package systemd)"
fi

echo "package: $name: holds $(wc -l <<<"$files") files, Depends: $depends"

# --- installed and started -----------------------------------------------------
skip() {
  echo "package: SKIPPED install and start: $*"
  exit 0
}
[ -d /run/systemd/system ] || skip "systemd is not running this machine"
[ "$(id -u)" -eq 0 ] || skip "installing a package needs root"
if [[ $(dpkg-query -W -f='${Status}' pricelist 2>/dev/null) == *' installed' ]]; then
  skip "a pricelist package is installed already; it is left alone"
fi
if (exec 3<>/dev/tcp/127.0.0.1/8000) 2>/dev/null; then
  skip "something listens on 127.0.0.1:8000 already"
fi

cleanup() {
  systemctl stop pricelist.service >/dev/null 2>&1 || true
  DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq pricelist >/dev/null 2>&1 || true
  rm -rf "$scratch"
}
trap cleanup EXIT
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$deb" >"$scratch/apt.log" 2>&1 ||
  { cat "$scratch/apt.log" >&2; fail "apt-get install"; }
enabled=$(systemctl is-enabled pricelist.service 2>&1 || true)
[ "$enabled" = disabled ] || fail "after installing, systemctl is-enabled says: $enabled"
active=$(systemctl is-active pricelist.service 2>&1 || true)
[ "$active" = inactive ] || fail "after installing, systemctl is-active says: $active"

since=$(date '+%Y-%m-%d %H:%M:%S')
systemctl start pricelist.service || { journalctl -u pricelist --no-pager -n 20 >&2; fail "systemctl start"; }

# One HTTP/1.0 request; the service closes after the answer.
ask() {
  exec 3<>/dev/tcp/127.0.0.1/8000 || return 1
  printf 'GET %s HTTP/1.0\r\n\r\n' "$1" >&3
  cat <&3
  exec 3<&-
}
answer=""
for _ in $(seq 50); do  # up to 5 s for the listener to appear
  answer=$(ask '/price?item=socks' 2>/dev/null) && break
  sleep 0.1
done
[[ "$answer" == *$'\r\n\r\n$5.00' ]] ||
  { journalctl -u pricelist --no-pager -n 20 >&2; fail "/price?item=socks answered: '$answer'"; }

pid=$(systemctl show -p MainPID --value pricelist.service)
[ "$(stat -c %u "/proc/$pid")" -ne 0 ] || fail "the service runs as root"
grep -Eq '^Max open files +524288 +524288 ' "/proc/$pid/limits" ||
  fail "open-file limit: $(grep 'open files' "/proc/$pid/limits")"

# A query piece holding ';' makes the service log a warning on standard error.
ask '/price?item=socks;x' >/dev/null
logged() { [[ $(journalctl -u pricelist --since "$since" --no-pager -o cat) == *'query contains semicolon'* ]]; }
for _ in $(seq 50); do
  logged && break
  sleep 0.1
done
logged || fail "the service's warning is not in the journal"
echo "package: installed, started, answered as a non-root user, logged to the journal"
