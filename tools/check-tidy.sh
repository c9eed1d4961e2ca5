#!/usr/bin/env bash
# Runs clang-tidy with the tree's .clang-tidy on the sources of protocol/,
# runtime/ and store/, and fails on any finding.
# Usage: tools/check-tidy.sh root build-dir (the build dir holds
# compile_commands.json). CLANG_TIDY names another binary.
set -euo pipefail

root=$1
build=$2
clang_tidy=${CLANG_TIDY:-clang-tidy}
if ! command -v "$clang_tidy" >/dev/null; then
  echo "tidy: $clang_tidy not found; tools/install-deps.sh installs it" >&2
  exit 2
fi
if [ ! -f "$build/compile_commands.json" ]; then
  echo "tidy: no compile_commands.json in $build" >&2
  exit 2
fi
cd "$root"
# One clang-tidy per file, as many at once as there are CPUs; each prints
# its findings, and the run fails when any of them failed.
find protocol runtime store -name '*.cpp' -print0 | sort -z |
  xargs -0 -n 1 -P "$(nproc)" "$clang_tidy" -p "$build" --quiet 2>/dev/null
echo "tidy: no findings"
