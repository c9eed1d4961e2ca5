#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, and only those
# that are missing. Usage: tools/install-deps.sh [extra-package ...]
set -euo pipefail

# dpkg-dev and file: cpack works out the package's dependencies with
# dpkg-shlibdeps, on the files that file says are programs. debootstrap and
# systemd-container: the package check installs the package in a Debian
# container booted by systemd-nspawn. clang-format: the Format test and
# `make format`. liburing-dev: the io_uring engine of the service's loops
# (and bench/load's uring peer).
packages=(g++ cmake make libgtest-dev libgmock-dev libbenchmark-dev liburing-dev
          clang libclang-rt-14-dev clang-format dpkg-dev file debootstrap systemd-container "$@")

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
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
echo "install-deps: done"
