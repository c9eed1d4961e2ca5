#!/usr/bin/env bash
# Installs the Debian packages a make target needs, and only those that are
# missing, without upgrading any that are there.
# Usage: tools/install-deps.sh run|package|test [extra-package ...]
#   run      building and running the service: the compiler, CMake, make and
#            liburing (the io_uring engine of the service's loops)
#   package  that, and what cpack needs to build the Debian package: dpkg-dev
#            and file (it works out the package's dependencies with
#            dpkg-shlibdeps, on the files that file says are programs)
#   test     that, and the test tools: googletest and Google Benchmark, clang
#            with its runtime (the fuzz targets), clang-format (the Format
#            test), clang-tidy (the Tidy test), debootstrap and
#            systemd-container (the package check installs the package in a
#            Debian container booted by systemd-nspawn)
set -euo pipefail

set_name=${1:-test}
shift || true
run=(g++ cmake make liburing-dev)
package=("${run[@]}" dpkg-dev file)
test=("${package[@]}" libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev clang-format
      clang-tidy debootstrap systemd-container)
case $set_name in
  run) packages=("${run[@]}" "$@") ;;
  package) packages=("${package[@]}" "$@") ;;
  test) packages=("${test[@]}" "$@") ;;
  *) echo "install-deps: unknown set $set_name (run, package or test)" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#packages[@]} packages present, nothing to install"
  exit 0
fi

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
echo "install-deps: installing missing packages with apt-get: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends --no-upgrade "${missing[@]}"
echo "install-deps: done"
