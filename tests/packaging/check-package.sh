#!/usr/bin/env bash
# Builds the Debian package from a built tree into a scratch folder (so that
# nothing in the tree is raced) and checks it: the file name, what it holds
# and declares, that systemd accepts its unit, and, as root, how it behaves
# installed in a Debian machine that systemd runs: a container booted for
# the check (debian-container.sh), whatever runs this machine.
# Usage: tests/packaging/check-package.sh <build-dir>
set -euo pipefail

build=$(cd "$1" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fail() {
  echo "package: FAILED: $*" >&2
  exit 1
}
# A command that fails where no check expects it still ends in one line.
trap 'echo "package: FAILED: line $LINENO: $BASH_COMMAND" >&2' ERR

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
# Depends is worked out from the binary's shared libraries; the service
# needs at least the C and C++ runtimes and liburing (its io_uring engine),
# each with a lower version bound.
depends=$(field Depends)
IFS=',' read -ra entries <<<"$depends"
for lib in libc6 libstdc++6 liburing2; do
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

# --- installed in a booted Debian machine ------------------------------------
# A container whose PID 1 is systemd, with a clean root each run: the package
# is installed, started, inspected, killed, upgraded and removed there as an
# administrator would, never on this machine itself.
. "$(dirname "$0")/debian-container.sh"
skip() {
  echo "package: SKIPPED install and start in a container: $*"
  exit 0
}
why=$(container_can_run) || skip "$why"

container_lock || fail "$container_cache/lock: held by another package check for 5 min"
trap 'exit 143' TERM
trap 'exit 130' INT
trap 'container_stop; rm -rf "$scratch"' EXIT

prepared=$(container_prepare_root) || fail "making the container's root in $container_cache"
container_boot "$scratch" || fail "booting the container"
echo "package: container: $(in_container systemctl --version | head -n 1) is PID 1 ($container_state), root $prepared"

unit_name=pricelist.service
ctl() { in_container systemctl "$@" 2>&1; }
property() { in_container systemctl show --property="$1" --value "$unit_name"; }
main_pid() { property MainPID; }
# The body of the price of socks, or nothing when the service does not answer.
price() { in_container curl --silent --max-time 5 'http://127.0.0.1:8000/price?item=socks' || true; }
# Up to 5 s for a (re)started service to answer.
answers() {
  local i
  for i in $(seq 50); do
    [ "$(price)" = '$5.00' ] && return 0
    sleep 0.1
  done
  return 1
}
# Up to 10 s for the service to run under a main process other than $1.
new_main_pid() {
  local i pid
  for i in $(seq 100); do
    pid=$(main_pid)
    if [ -n "$pid" ] && [ "$pid" != 0 ] && [ "$pid" != "$1" ]; then echo "$pid"; return 0; fi
    sleep 0.1
  done
  return 1
}
journal_tail() { in_container journalctl -b -u "$unit_name" --no-pager -n 20 >&2 || true; }
# How systemd last saw the unit, for a failure's line.
unit_state() {
  echo "the unit is $(property ActiveState) (result: $(property Result), main process status $(property ExecMainStatus))"
}
apt_get() {
  in_container env DEBIAN_FRONTEND=noninteractive apt-get -y -q --no-install-recommends "$@" \
    >"$scratch/apt.log" 2>&1 || { cat "$scratch/apt.log" >&2; return 1; }
}
# Paths, kinds, modes, owners and sizes of the root file system, and the
# contents of /etc; less what apt and dpkg keep of their own and the logs.
file_system() {
  in_container sh -c '
    find / -xdev \( -path /var/lib/dpkg -o -path /var/lib/apt -o -path /var/cache/apt \
        -o -path /var/cache/debconf -o -path /var/log \) -prune \
      -o -type d -printf "%y %m %u:%g %p\n" -o -printf "%y %m %u:%g %s %p\n"
    find /etc -xdev -type f -exec md5sum {} +' | sort
}
# Fails naming the first differences when the file system is not as it was
# before installing; $1 names the check.
same_file_system() {
  local what=$1 diffs
  file_system >"$scratch/after"
  if ! diffs=$(diff "$scratch/before" "$scratch/after"); then
    printf '%s\n' "$diffs" >&2
    fail "$what: the file system differs from before installing: $(grep '^[<>]' <<<"$diffs" | head -n 3 | paste -sd ';')"
  fi
}
listening() { in_container awk '$4 == "0A" && $2 ~ /:1F40$/' /proc/net/tcp /proc/net/tcp6; }

file_system >"$scratch/before"
# In /run: a tmpfs, outside the file system compared before and after.
in_container mkdir -p /run/pricelist-test
in_container sh -c 'cat >/run/pricelist-test/pricelist.deb' <"$deb"
pkg=/run/pricelist-test/pricelist.deb

# Installed: neither enabled nor started.
apt_get install "$pkg" || fail "apt-get install"
enabled=$(ctl is-enabled "$unit_name" || true)
active=$(ctl is-active "$unit_name" || true)
[ "$enabled" = disabled ] && [ "$active" = inactive ] ||
  fail "install: after apt-get install the unit is '$enabled' and '$active', not disabled and inactive"
echo "package: install: the unit is disabled and inactive"

# Started, it answers.
ctl start "$unit_name" >/dev/null || { journal_tail; fail "start: systemctl start failed"; }
answers || { journal_tail; fail "start: /price?item=socks answered '$(price)', not \$5.00; $(unit_state)"; }
pid=$(main_pid)
echo "package: start: systemctl start; /price?item=socks answers \$5.00"

# A user made for the service alone: systemd's dynamic users are numbered
# 61184-65519 and are in no user database file.
status=$(in_container cat "/proc/$pid/status")
uid=$(awk '$1 == "Uid:" {print $2}' <<<"$status")
user=$(property User)
[ -n "$uid" ] && [ "$uid" -ge 61184 ] && [ "$uid" -le 65519 ] ||
  fail "user: the service runs as uid '$uid', not as a dynamic user"
! in_container awk -F: -v uid="$uid" '$3 == uid {found = 1} END {exit !found}' /etc/passwd ||
  fail "user: uid $uid is in /etc/passwd"
echo "package: user: runs as the dynamic user $user (uid $uid), not in /etc/passwd"

# The sandbox in effect on the running process.
status_field() { awk -v f="$1:" '$1 == f {print $2}' <<<"$status"; }
[ "$(status_field NoNewPrivs)" = 1 ] || fail "sandbox: NoNewPrivs is '$(status_field NoNewPrivs)'"
[ "$(status_field Seccomp)" = 2 ] || fail "sandbox: no seccomp filter (Seccomp: '$(status_field Seccomp)')"
for set in CapInh CapPrm CapEff CapBnd CapAmb; do
  [ "$(status_field $set)" = 0000000000000000 ] || fail "sandbox: $set is $(status_field $set)"
done
# Even root, in the service's view of the file system, cannot write /etc.
if etc_write=$(in_container nsenter --target "$pid" --mount -- sh -c ': >/etc/pricelist-probe' 2>&1); then
  fail "sandbox: a file could be written to /etc in the service's file system"
fi
[[ $etc_write == *'Read-only file system'* ]] || fail "sandbox: writing /etc: '$etc_write', not a read-only file system"
echo "package: sandbox: no new privileges, a seccomp filter, no capabilities, /etc read-only"

# The loops' engine, told by the descriptors they hold: io_uring rings (and
# the two epoll instances of each: the one its ring watches the listener
# through, the one it sleeps on while it has no connection), or only
# epoll instances where the kernel gives an unprivileged service no ring (a
# kernel without io_uring, its io_uring_disabled setting, the container's
# own filter). Which one is right here a probe says: io_uring_setup (425 on
# every architecture Debian 12 has but mips64el) called by perl, which
# minbase brings, as a transient service of a dynamic user and no other
# sandbox, so that only what the unit adds can set the two apart.
uring_probe() {
  in_container systemd-run --quiet --wait --pipe --collect --property=DynamicUser=yes \
    perl -e 'my $p = "\0" x 120; my $fd = syscall(425, 8, $p); print $fd < 0 ? "$!" : "ring"'
}
fds=$(in_container find "/proc/$pid/fd" -mindepth 1 -printf '%l\n')
rings=$(grep -cxF 'anon_inode:[io_uring]' <<<"$fds" || true)
epolls=$(grep -cxF 'anon_inode:[eventpoll]' <<<"$fds" || true)
probe=$(uring_probe) || fail "engine: the io_uring probe (systemd-run of perl) failed"
if [ "$probe" = ring ]; then
  # A ring for each loop, and its two epoll instances.
  [ "$rings" -gt 0 ] && [ "$epolls" -eq $((2 * rings)) ] ||
    fail "engine: a dynamic user's service gets io_uring rings here, but this one holds $rings rings and $epolls epoll instances"
  echo "package: engine: io_uring ($rings rings, each with its two epoll instances)"
else
  echo "package: engine: io_uring_setup is refused to services in this container ($probe); epoll accepted"
  [ "$epolls" -gt 0 ] && [ "$rings" -eq 0 ] ||
    fail "engine: io_uring refused, yet the service holds $rings rings and $epolls epoll instances"
fi

# How much `systemd-analyze security` still counts against the unit.
exposure=$(in_container systemd-analyze security --no-pager "$unit_name" 2>&1 |
  sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
[ -n "$exposure" ] || fail "exposure: systemd-analyze security printed no overall exposure"
awk -v e="$exposure" 'BEGIN {exit !(e <= 1.5)}' ||
  fail "exposure: $exposure in systemd-analyze security, more than 1.5"
echo "package: exposure: $exposure in systemd-analyze security (at most 1.5)"

# The unit's open-file limit, as far as the container lets systemd give it;
# from a lower soft limit the service raises its own to the hard one, which
# the system call filter must allow.
limit=$(property LimitNOFILE)
[ "$limit" = 524288 ] || fail "open files: LimitNOFILE is '$limit'"
most=$(in_container awk '/^Max open files/ {print $5}' /proc/1/limits)
given=$((limit < most ? limit : most))
limits() { in_container awk '/^Max open files/ {print $4, $5}' "/proc/$(main_pid)/limits"; }
[ "$(limits)" = "$given $given" ] || fail "open files: the service has '$(limits)', not $given $given"
in_container mkdir -p "/run/systemd/system/$unit_name.d"
in_container sh -c "printf '[Service]\nLimitNOFILE=1024:$limit\n' >/run/systemd/system/$unit_name.d/soft.conf"
ctl daemon-reload >/dev/null && ctl restart "$unit_name" >/dev/null && answers ||
  { journal_tail; fail "open files: with a soft limit of 1024 the service does not answer; $(unit_state)"; }
raised=$(limits)
in_container rm -r "/run/systemd/system/$unit_name.d"
ctl daemon-reload >/dev/null && ctl restart "$unit_name" >/dev/null && answers ||
  fail "open files: restarted with the packaged unit, the service does not answer"
[ "$raised" = "$given $given" ] ||
  fail "open files: from a soft limit of 1024 the service has '$raised', not $given $given"
echo "package: open files: LimitNOFILE=$limit, $given here (this container's most); raised by the service from 1024"

# The service's own warning reaches the journal; systemd has none about the
# unit (a setting it does not know, a failed start, a killed process).
in_container curl --silent --max-time 5 'http://127.0.0.1:8000/price?item=socks;x' >/dev/null || true
logged() { in_container journalctl -b -u "$unit_name" --no-pager -o cat | grep -q 'query contains semicolon'; }
for _ in $(seq 50); do
  logged && break
  sleep 0.1
done
logged || fail "journal: the service's warning about a ';' in a query is not in the journal"
warnings=$(in_container journalctl -b -u "$unit_name" -p warning --no-pager -o cat)
[ -z "$warnings" ] || { printf '%s\n' "$warnings" >&2; fail "journal: warnings about the unit: $(head -n 1 <<<"$warnings")"; }
echo "package: journal: the service's own warning is there, and no warning about the unit"

# Killed, it is started again.
pid=$(main_pid)
in_container sh -c 'kill -KILL "$1"' kill "$pid"
restarted=$(new_main_pid "$pid") && answers ||
  { journal_tail; fail "crash: after SIGKILL of $pid the service is not running and answering again; $(unit_state)"; }
echo "package: crash: after SIGKILL the service runs again (pid $pid, then $restarted) and answers"

# Installing the package again restarts a running service, so that the new
# binary serves, and leaves a stopped one stopped.
pid=$restarted
apt_get install --reinstall "$pkg" || fail "upgrade: apt-get install --reinstall"
upgraded=$(new_main_pid "$pid") && answers ||
  fail "upgrade: reinstalling left the running service at pid $(main_pid), not restarted"

# Stopped, nothing is left.
ctl stop "$unit_name" >/dev/null || fail "stop: systemctl stop failed"
[ -z "$(listening)" ] || fail "stop: something listens on port 8000 after systemctl stop"
left=$(in_container sh -c 'grep -lx pricelist /proc/[0-9]*/comm 2>/dev/null' || true)
[ -z "$left" ] || fail "stop: pricelist processes left: $left"
echo "package: stop: no pricelist process and no listener on port 8000 left"

apt_get install --reinstall "$pkg" || fail "upgrade: apt-get install --reinstall"
active=$(ctl is-active "$unit_name" || true)
[ "$active" = inactive ] || fail "upgrade: reinstalling a stopped service made it '$active'"
echo "package: upgrade: reinstalling restarted the running service (pid $pid, then $upgraded), left the stopped one stopped"

# Removed while enabled and running: stopped, and neither its files nor links
# to its unit are left (what a package keeps on removal for a later install,
# such as its configuration, may stay until it is purged). Purged: the file
# system as before installing.
ctl enable --now "$unit_name" >/dev/null && answers || fail "remove: systemctl enable --now"
apt_get remove pricelist || fail "remove: apt-get remove"
[ -z "$(listening)" ] || fail "remove: something listens on port 8000 after apt-get remove"
left=$(in_container sh -c 'ls -d /usr/bin/pricelist /usr/lib/systemd/system/pricelist.service 2>/dev/null
  find /etc/systemd /run/systemd/system -name pricelist.service 2>/dev/null' || true)
[ -z "$left" ] || fail "remove: left behind: $(paste -sd ' ' <<<"$left")"
echo "package: remove: stopped the enabled service; no file of it and no link to its unit left"
apt_get purge pricelist || fail "purge: apt-get purge"
same_file_system purge
echo "package: purge: the file system as before installing"
