# Shared by bench/load, bench/idle, bench/biglist, bench/flood and
# bench/profile (sourced, not run). Starts and stops the built service, reads
# the CPU time of processes from /proc, installs missing Debian packages, and
# moves the run into a private network namespace when the service's fixed port
# is already taken on this machine.

bench_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo_dir=$(cd "$bench_dir/.." && pwd)
service_bin=${PRICELIST_BIN:-$repo_dir/build/pricelist}
service_port=8000
clk_tck=$(getconf CLK_TCK)
service_pid=""
# Put in front of every server a script starts (bench/load --cores sets it to
# a taskset holding them to their CPUs); empty, they run wherever they may.
server_prefix=()

bench_log() { printf '%s\n' "$*" >&2; }
bench_die() { bench_log "$(basename "$0"): $*"; exit 1; }

# Installs the named Debian packages that are missing (same logic as
# tools/install-deps.sh, but only for what a benchmark itself needs).
ensure_packages() {
  local missing=() p
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
      missing+=("$p")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  bench_log "installing missing packages with apt-get: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# The clients are Python 3 scripts (standard library only); an interpreter
# already on PATH will do, whichever way it was installed.
ensure_python() { command -v python3 >/dev/null || ensure_packages python3; }

port_busy() { (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null; }

# The service always listens on 127.0.0.1:8000. When something else already
# holds that port (another checkout's service, say), the whole script is run
# again inside a fresh network namespace whose loopback is ours alone; the
# traffic still never leaves loopback. Other ports to keep free may be given.
claim_ports() {
  local busy="" port
  for port in "$service_port" "$@"; do
    if port_busy 127.0.0.1 "$port"; then busy="$busy $port"; fi
  done
  [ -z "$busy" ] && return 0
  if [ -n "${PRICELIST_BENCH_NETNS:-}" ]; then
    bench_die "port(s)$busy busy even inside a private network namespace"
  fi
  command -v unshare >/dev/null || bench_die "port(s)$busy busy and unshare(1) is missing"
  command -v ip >/dev/null || bench_die "port(s)$busy busy and ip(8) is missing (Debian package iproute2)"
  local unshare_args=(--net)
  if [ "$(id -u)" -ne 0 ]; then unshare_args=(--net --map-root-user); fi
  bench_log "note: port(s)$busy already in use on this machine; running in a private network namespace"
  export PRICELIST_BENCH_NETNS=1
  exec unshare "${unshare_args[@]}" bash -c 'ip link set lo up && exec "$@"' bench "$0" "${bench_args[@]}"
}

check_release_build() {
  [ -x "$service_bin" ] || bench_die "no service binary at $service_bin: run 'make bench' (or build Release first)"
  local cache
  cache="$(dirname "$service_bin")/CMakeCache.txt"
  if [ -f "$cache" ] && ! grep -q '^CMAKE_BUILD_TYPE:STRING=Release$' "$cache"; then
    bench_log "warning: $service_bin is not a Release build ($(grep '^CMAKE_BUILD_TYPE:' "$cache"))"
  fi
}

stop_service() {
  if [ -n "$service_pid" ] && kill -0 "$service_pid" 2>/dev/null; then
    kill "$service_pid" 2>/dev/null
    wait "$service_pid" 2>/dev/null || true
  fi
  service_pid=""
}

# await_listening PID PORT LOG NAME: waits (at most 5 s) until something
# accepts connections on 127.0.0.1:PORT; gives up, showing LOG, as soon as
# process PID (the server called NAME) has exited.
await_listening() {
  local pid=$1 port=$2 log=$3 name=$4 i
  for ((i = 0; i < 100; i++)); do
    if port_busy 127.0.0.1 "$port"; then return 0; fi
    kill -0 "$pid" 2>/dev/null || bench_die "$name exited at start: $(cat "$log" 2>/dev/null)"
    sleep 0.05
  done
  bench_die "$name did not accept connections within 5 s"
}

# Starts the service with its log in $1 and waits until it accepts
# connections.
# PRICELIST_ENGINE=epoll starts the service's epoll engine instead
# (bench/serve, the same code with the engine forced, on the same port): the
# shipped binary takes io_uring wherever the kernel allows it.
start_service() {
  local log=$1
  if [ "${PRICELIST_ENGINE:-}" = epoll ]; then
    "${server_prefix[@]}" "$(dirname "$service_bin")/serve" "$service_port" epoll 2>"$log" &
  else
    "${server_prefix[@]}" "$service_bin" 2>"$log" &
  fi
  service_pid=$!
  await_listening "$service_pid" "$service_port" "$log" service
}

# User and system CPU time in clock ticks, each summed over the given
# processes. Field 2 of /proc/PID/stat (the command) may hold spaces, so
# fields are counted after its closing parenthesis: utime and stime are
# fields 14 and 15.
cpu_split() {
  local user=0 sys=0 pid rest
  for pid in "$@"; do
    rest=$(sed 's/.*) //' "/proc/$pid/stat" 2>/dev/null) || continue
    # shellcheck disable=SC2086
    set -- $rest
    user=$((user + ${12}))
    sys=$((sys + ${13}))
  done
  echo "$user $sys"
}
