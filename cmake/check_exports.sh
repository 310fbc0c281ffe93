#!/usr/bin/env bash
# Usage: check_exports.sh <library.so> <sym1,sym2,...>
# Fails when the library defines a dynamic symbol outside the list, or lacks one of the list.
set -euo pipefail
lib=$1
IFS=, read -r -a wanted <<<"${2:-}"

# Linker-made markers that every shared object may carry.
allowed_extra='^(_init|_fini|_edata|_end|__bss_start)$'

mapfile -t defined < <(nm -D --defined-only "$lib" | awk '{print $NF}' | sed 's/@.*//' | sort -u)

status=0
for sym in "${defined[@]}"; do
  [[ $sym =~ $allowed_extra ]] && continue
  found=0
  for w in "${wanted[@]}"; do [[ $sym == "$w" ]] && found=1 && break; done
  if [[ $found -eq 0 ]]; then
    echo "unexpected export: $sym"
    status=1
  fi
done
for w in "${wanted[@]}"; do
  found=0
  for sym in "${defined[@]}"; do [[ $sym == "$w" ]] && found=1 && break; done
  if [[ $found -eq 0 ]]; then
    echo "missing export: $w"
    status=1
  fi
done
[[ $status -eq 0 ]] && echo "$(basename "$lib"): exports match (${#wanted[@]})"
exit $status
