# A throw-away Debian machine booted by systemd, for the package check:
# sourced by check-package.sh, which calls container_can_run, container_lock,
# container_prepare_root, container_boot, in_container and container_stop.
#
# The root file system is made once by debootstrap, with the host's Debian
# release from the archive apt uses, and kept in $container_cache (outside
# any checkout, shared by every work tree). Each boot lays a fresh writable
# layer over it (--volatile=overlay), so every run starts from the same clean
# machine and the cache is never changed. The container has a network of its
# own (--private-network): only its own loopback, never the host's port 8000.
#
# The machine's own PID 1 need not be systemd (on the project's machines it
# is not), so nspawn registers with no machined and asks for no unit: it runs
# in a cgroup of our own in the unified (v2) hierarchy, and commands reach the
# container through nsenter into its PID 1 rather than through machinectl.

container_cache=/var/cache/pricelist-test
# What the cached root holds; a change here makes the next run rebuild it.
# The container has no network, so apt finds there only what the root
# holds: besides what minbase brings (libc6, libstdc++6, libgcc-s1), the
# root has every library the package depends on, liburing2 for the io_uring
# engine.
container_recipe="minbase; systemd systemd-sysv dbus curl liburing2; /etc/hosts; v2"
container_include=systemd,systemd-sysv,dbus,curl,liburing2

container_pid=""      # systemd-nspawn
container_init=""     # the container's PID 1, as the host sees it
container_state=""    # what its systemd said when it had started up
container_cgroup=""
container_log=""

# Prints why a container cannot be had here, and fails; prints nothing where
# it can. Run after tools/install-deps.sh has installed what it can.
container_can_run() {
  if [ "$(id -u)" -ne 0 ]; then echo "booting a container needs root"; return 1; fi
  local tool
  for tool in systemd-nspawn debootstrap nsenter; do
    if ! command -v "$tool" >/dev/null; then
      echo "$tool is missing (Debian packages systemd-container, debootstrap, util-linux)"
      return 1
    fi
  done
  if [ -z "$(container_codename)" ]; then echo "this machine is not Debian"; return 1; fi
  if [ -z "$(container_cgroup_root)" ]; then echo "no cgroup v2 hierarchy is mounted"; return 1; fi
}

container_codename() {
  (. /etc/os-release && [ "${ID:-}" = debian ] && echo "${VERSION_CODENAME:-}")
}

# Where the unified hierarchy is: all of /sys/fs/cgroup, or its "unified"
# part beside the v1 controllers.
container_cgroup_root() {
  local d
  for d in /sys/fs/cgroup /sys/fs/cgroup/unified; do
    if [ "$(stat -fc %T "$d" 2>/dev/null)" = cgroup2fs ]; then echo "$d"; return; fi
  done
}

# The hierarchies nspawn makes the container's cgroups in: the unified one
# and, beside it on a machine that has both, the v1 "name=systemd" one, where
# nspawn mirrors them (empty) and leaves them behind.
container_hierarchies() {
  container_cgroup_root
  if [ "$(container_cgroup_root)" = /sys/fs/cgroup/unified ] &&
      [ "$(stat -fc %T /sys/fs/cgroup/systemd 2>/dev/null)" = cgroupfs ]; then
    echo /sys/fs/cgroup/systemd
  fi
}

# The main archive of the release, as apt on this machine knows it.
container_mirror() {
  apt-get indextargets --format '$(REPO_URI)' 'Identifier: Packages' 'Label: Debian' \
    "Release: $(container_codename)" 2>/dev/null | head -n 1
}

# Waits (up to 5 min) until no other check builds or boots from the cache,
# whichever work tree it runs from, and removes what a killed run left. The
# lock is held on descriptor 9 until the caller exits.
container_lock() {
  mkdir -p "$container_cache"
  exec 9>"$container_cache/lock"
  flock --wait 300 9 || return 1
  container_remove_leftovers
}

# Makes the cached root unless a complete one for this recipe is there. A
# root is complete only once its stamp is written, after debootstrap and the
# additions have finished, so an interrupted build is found and started over.
# Prints the root's path and whether it was made now (and how long that
# took) or by an earlier run.
container_prepare_root() {
  local root=$container_cache/root stamp=$container_cache/root.stamp
  local want
  want="$(container_codename) $container_recipe"
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ] && [ -x "$root/lib/systemd/systemd" ]; then
    echo "$root, made by an earlier run"
    return 0
  fi
  local mirror started
  mirror=$(container_mirror)
  if [ -z "$mirror" ]; then
    echo "apt knows no archive for Debian $(container_codename)" >&2
    return 1
  fi
  started=$(date +%s)
  rm -f "$stamp"
  container_remove_tree "$root"
  container_remove_tree "$root.new"
  if ! debootstrap --variant=minbase --include="$container_include" \
      "$(container_codename)" "$root.new" "$mirror" >"$container_cache/debootstrap.log" 2>&1; then
    tail -n 20 "$container_cache/debootstrap.log" >&2
    echo "debootstrap $(container_codename) from $mirror failed (log: $container_cache/debootstrap.log)" >&2
    return 1
  fi
  # The service looks its listen host up through the system resolver;
  # debootstrap writes no /etc/hosts.
  printf '127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n' >"$root.new/etc/hosts"
  mv "$root.new" "$root"
  echo "$want" >"$stamp"
  echo "$root, made now from $mirror in $(($(date +%s) - started)) s"
}

# A debootstrap that was killed leaves /proc and /sys mounted in its target;
# they are unmounted before the tree is removed, and the removal never
# crosses into another file system.
container_remove_tree() {
  local mounted
  mounted=$(awk -v d="$1" '$5 == d || index($5, d "/") == 1 {print $5}' /proc/self/mountinfo | sort -r)
  [ -z "$mounted" ] || umount --lazy $mounted
  rm -rf --one-file-system "$1"
}

# Runs a command in the booted container as its root, with a plain
# environment. Each call is bounded, so a hung command cannot hang the check.
in_container() {
  timeout 60 nsenter --target "$container_init" --all --root --wd -- \
    /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 SYSTEMD_COLORS=0 "$@"
}

# Boots the cached root and waits until its systemd has finished starting up.
# $1: a scratch folder for the console log.
container_boot() {
  local root=$container_cache/root
  container_log=$1/console.log
  container_cgroup=$(container_cgroup_root)/pricelist-test.$$
  mkdir "$container_cgroup"
  # The container runs entirely in the unified hierarchy, which is what its
  # systemd needs for the cgroup BPF programs behind IPAddressDeny= and the
  # device lists; bpf() is not among the system calls nspawn allows by
  # default, so it is added, as on a host the service's sandbox uses it.
  # The lock is not passed on: a container that outlives a killed check must
  # not keep the next one from removing it.
  (
    exec 9>&-
    echo "$BASHPID" >"$container_cgroup/cgroup.procs"
    export SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1
    exec systemd-nspawn --quiet --boot --directory="$root" --volatile=overlay \
      --private-network --register=no --keep-unit --machine="pricelist-test-$$" \
      --system-call-filter=bpf --console=read-only
  ) </dev/null >"$container_log" 2>&1 &
  container_pid=$!

  # First the container's PID 1 (nspawn's child once it runs systemd), then
  # the end of its start-up; up to 60 s for both.
  local i
  for i in $(seq 600); do
    if ! kill -0 "$container_pid" 2>/dev/null; then break; fi
    if [ -z "$container_init" ]; then
      local child
      for child in $(ps --ppid "$container_pid" -o pid= 2>/dev/null); do
        case $(readlink "/proc/$child/exe" 2>/dev/null) in
          */systemd) container_init=$child ;;
        esac
      done
    fi
    if [ -n "$container_init" ]; then
      container_state=$(in_container systemctl is-system-running 2>/dev/null || true)
      case $container_state in running | degraded) break ;; esac
    fi
    sleep 0.1
  done
  case $container_state in
    running | degraded) return 0 ;;
  esac
  tail -n 20 "$container_log" >&2
  echo "the container did not finish booting within 60 s (state: '${container_state:-none}')" >&2
  return 1
}

# Ends every process of a cgroup tree of ours, by process id.
container_kill_cgroup() {
  local procs pid
  procs=$(find "$1" -name cgroup.procs -exec cat {} + 2>/dev/null || true)
  for pid in $procs; do kill -KILL "$pid" 2>/dev/null || true; done
}

# Removes a cgroup tree of ours once its processes are gone (up to 10 s).
container_remove_cgroup() {
  local i
  for i in $(seq 100); do
    find "$1" -depth -type d -exec rmdir {} + 2>/dev/null || true
    [ -d "$1" ] || return 0
    container_kill_cgroup "$1"
    sleep 0.1
  done
  echo "cgroup $1 is still there" >&2
  return 1
}

# Asks the container to shut down (nspawn passes SIGTERM on as a halt to its
# systemd), waits up to 20 s, then kills what is left; removes our cgroups.
# Safe to call more than once and before a boot.
container_stop() {
  if [ -n "$container_pid" ] && kill -0 "$container_pid" 2>/dev/null; then
    kill -TERM "$container_pid" 2>/dev/null || true
    local i
    for i in $(seq 200); do
      kill -0 "$container_pid" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$container_pid" 2>/dev/null; then
      echo "the container did not halt within 20 s; killing it" >&2
      container_kill_cgroup "$container_cgroup"
    fi
    wait "$container_pid" 2>/dev/null || true
  fi
  container_pid=""
  container_init=""
  if [ -n "$container_cgroup" ]; then
    local h
    for h in $(container_hierarchies); do
      if [ -d "$h/${container_cgroup##*/}" ]; then container_remove_cgroup "$h/${container_cgroup##*/}"; fi
    done
  fi
}

# Containers of runs that were killed before they could clean up (the caller
# holds the cache lock, so no running check owns them).
container_remove_leftovers() {
  local h cg
  for h in $(container_hierarchies); do
    for cg in "$h"/pricelist-test.*; do
      [ -d "$cg" ] || continue
      if [ "$h" = "$(container_cgroup_root)" ]; then
        echo "package: removing the container of an interrupted run ($cg)"
      fi
      container_kill_cgroup "$cg"
      container_remove_cgroup "$cg"
    done
  done
  # nspawn's own folder for each container, empty once it is gone.
  rmdir /run/systemd/nspawn/propagate/pricelist-test-* 2>/dev/null || true
}
