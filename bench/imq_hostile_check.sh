#!/bin/sh
# The hostile-image messages of imq_hostile_bench through the loaded engine: zaq-check with
# the image check asked on every message, under a 2 GB address-space limit, one message at a
# time; per message the verdict line, the wall time and the peak resident size.
#
#   bench/imq_hostile_check.sh [BUILD_DIR]     (default build/rel)
set -eu
build=${1:-build/rel}
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$build/bench/imq_hostile_bench" --messages "$dir" > /dev/null
for message in "$dir"/*.eml; do
  (
    ulimit -v 2097152
    /usr/bin/time -f '%e s %M KiB' -o "$dir/time" "$build/host/cli/zaq-check" \
      --rules "$root/bench/rules/content_checks" --check use_IMQ=1 "$message" > "$dir/out" 2>/dev/null
  ) && code=0 || code=$?
  printf '%-44s exit %d  %-14s %s\n' "$(basename "$message" .eml)" "$code" "$(cat "$dir/time" | tail -n 1)" \
    "$(sed -n 's/.*: \(status [^,]*\).*/\1/p' "$dir/out" | head -n 1)"
done
