#!/bin/sh
# Per-core cost of a check at several thread counts, by CPU time: engine_throughput_bench's
# CPU time per message of the checking threads (opening sessions left out) at one thread,
# divided by the same at N threads. Each thread makes the given number of passes, so every
# core does the same work (its warm-up included) at every thread count. The runs of a round
# go one after another, the rounds repeat, and the medians are compared, so that a slow
# spell of a shared machine falls on every thread count alike instead of on one.
#
#   bench/per_core.sh [--build DIR] [--rounds R] [--repeat N] [--threads "1 4 8"]
#                     [--messages DIR]
#
# Defaults: build/release, 11 rounds, 300 passes per thread over the bundled samples,
# threads 1 4 8.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/release
rounds=11
repeat=300
threads="1 4 8"
messages=
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --repeat) repeat=$2; shift 2 ;;
    --threads) threads=$2; shift 2 ;;
    --messages) messages=$2; shift 2 ;;
    *) echo "usage: $0 [--build DIR] [--rounds R] [--repeat N] [--threads \"1 4 8\"] [--messages DIR]" >&2
       exit 2 ;;
  esac
done
bench=$build/bench/engine_throughput_bench
[ -x "$bench" ] || { echo "$0: no $bench (build the release tree first)" >&2; exit 1; }
case " $threads " in *" 1 "*) ;; *) threads="1 $threads" ;; esac

out=$(mktemp)
trap 'rm -f "$out"' EXIT
round=1
while [ "$round" -le "$rounds" ]; do
  for t in $threads; do
    passes=$((repeat * t))
    if [ -n "$messages" ]; then
      line=$("$bench" --threads "$t" --repeat "$passes" --no-floor --messages "$messages" | grep '^cpu time')
    else
      line=$("$bench" --threads "$t" --repeat "$passes" --no-floor | grep '^cpu time')
    fi
    us=$(echo "$line" | awk '{print $3}')
    echo "$round $t $us" >> "$out"
    echo "round $round, $t threads: $us us per message"
  done
  round=$((round + 1))
done

awk '
  { v[$2, ++n[$2]] = $3; r[$1, $2] = $3; if (!($2 in seen)) { seen[$2] = 1; order[++k] = $2 } }
  function median(t,   i, j, m, a, x) {
    m = n[t]
    for (i = 1; i <= m; i++) a[i] = v[t, i]
    for (i = 2; i <= m; i++) { x = a[i]; for (j = i - 1; j >= 1 && a[j] > x; j--) a[j + 1] = a[j]; a[j + 1] = x }
    return m % 2 ? a[(m + 1) / 2] : (a[m / 2] + a[m / 2 + 1]) / 2
  }
  END {
    one = median(1)
    printf "median CPU time per message: 1 thread %.2f us\n", one
    for (i = 1; i <= k; i++) {
      t = order[i]
      if (t == 1) continue
      printf "%s threads: %.2f us, per core %.1f%% of one thread\n", t, median(t), 100 * one / median(t)
    }
  }' "$out"
