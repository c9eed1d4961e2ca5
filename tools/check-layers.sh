#!/usr/bin/env bash
# Fails when a source file includes a header from a folder above its own.
# The folders, lowest first: base knows only itself; store, text and the
# protocol know themselves and base; the runtime drives the protocol and never
# the reverse; handlers speak the protocol and know nothing of the runtime;
# app may use everything.
# Usage: tools/check-layers.sh [root]
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

declare -A allowed=(
  [base]="base"
  [store]="store base"
  [text]="text base"
  [protocol]="protocol base"
  [runtime]="runtime protocol base"
  [handlers]="handlers protocol store text base"
  [app]="app handlers runtime protocol store text base"
)

status=0
for folder in "${!allowed[@]}"; do
  [ -d "$folder" ] || continue
  while IFS= read -r line; do
    file=${line%%:*}
    header=$(sed -E 's/.*#include "([^"]+)".*/\1/' <<<"${line#*:}")
    top=${header%%/*}
    [ "$top" = "$header" ] && continue  # a header beside the file or from a system path
    if [[ " ${allowed[$folder]} " != *" $top "* ]]; then
      echo "layers: $file includes $header, but $folder may only include from: ${allowed[$folder]}"
      status=1
    fi
  done < <(grep -rHE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$folder" --include='*.cpp' --include='*.hpp' --include='*.h' || true)
done

# The protocol makes no system call, so that all of it can be tried in
# memory: none of the headers that declare them may appear in protocol/.
while IFS= read -r line; do
  echo "layers: ${line%%:*} includes ${line#*:#include }, but the protocol makes no system calls"
  status=1
done < <(grep -rHoE '^[[:space:]]*#[[:space:]]*include[[:space:]]*<(sys/[a-z_]+|unistd|fcntl|poll|netdb|netinet/[a-z_]+|arpa/[a-z_]+|execinfo|signal|pthread|sched)\.h>' protocol --include='*.cpp' --include='*.hpp' || true)

[ $status -eq 0 ] && echo "layers: every include runs downward; the protocol makes no system calls"
exit $status
