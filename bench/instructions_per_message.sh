#!/bin/sh
# Instructions per message of a whole check, counted by cachegrind (the wall clock of a shared
# machine swings; instruction counts do not), beside the GMime floor's for the same messages.
# engine_throughput_bench runs with one thread twice, with two numbers of passes; the slope of
# the two counts is the cost of one message with the start-up (loading the engine, writing
# the rule base, the session) taken out.
#
#   bench/instructions_per_message.sh [--build DIR] [--messages DIR] [--rules DIR]
#                                     [--passes LOW,HIGH] [--no-floor]
#   bench/instructions_per_message.sh --fixed [--build DIR] [--rules DIR]
#
# --fixed checks one small message (212 bytes) many times: the fixed cost of a check.
# Defaults: build/release, the bundled samples and sample rules, passes 2,6 (--fixed 20,120).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/release
messages=
rules=
passes=
floor=1
fixed=0
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$2; shift 2 ;;
    --messages) messages=$2; shift 2 ;;
    --rules) rules=$2; shift 2 ;;
    --passes) passes=$2; shift 2 ;;
    --no-floor) floor=0; shift ;;
    --fixed) fixed=1; shift ;;
    *) echo "usage: $0 [--fixed] [--build DIR] [--messages DIR] [--rules DIR] [--passes LOW,HIGH] [--no-floor]" >&2
       exit 2 ;;
  esac
done
bench=$build/bench/engine_throughput_bench
[ -x "$bench" ] || { echo "$0: no $bench (build the release tree first)" >&2; exit 1; }
command -v valgrind > /dev/null || { echo "$0: valgrind is missing" >&2; exit 1; }

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
if [ "$fixed" = 1 ]; then
  messages=$dir/one
  mkdir "$messages"
  printf '%s\r\n' "From: Alice Example <alice@example.org>" "To: bobby@example.net" \
    "Subject: lunch on friday" "Date: Fri, 25 Dec 2026 10:00:00 +0000" \
    "Message-ID: <fixed-cost@example.org>" "" "Shall we meet at noon at the usual place?" \
    > "$messages/small.eml"
  passes=${passes:-20,120}
fi
passes=${passes:-2,6}
low=${passes%,*}
high=${passes#*,}
args=
[ -n "$messages" ] && args="$args --messages $messages"
[ -n "$rules" ] && args="$args --rules $rules"
count=$(find "${messages:-$root/samples/messages}" -maxdepth 1 -name '*.eml' | wc -l)

# Instructions of one run: engine_throughput_bench with the given mode and passes.
instructions() {
  # shellcheck disable=SC2086
  valgrind --tool=cachegrind --cache-sim=no --cachegrind-out-file="$dir/out" \
    "$bench" --threads 1 --repeat "$2" $args "$1" > "$dir/stdout" 2> "$dir/stderr" ||
    { cat "$dir/stdout" "$dir/stderr" >&2; exit 1; }
  sed -n 's/^==[0-9]*== I *refs: *//p' "$dir/stderr" | tr -d ,
}

# Prints the label, the instructions per message and the start-up left over.
slope() {
  a=$(instructions "$2" "$low")
  b=$(instructions "$2" "$high")
  awk -v a="$a" -v b="$b" -v lo="$low" -v hi="$high" -v n="$count" -v label="$1" 'BEGIN {
    per = (b - a) / ((hi - lo) * n)
    printf "%-14s %12.0f instructions per message  (start-up %.0f)\n", label, per, a - per * lo * n
  }'
}

echo "$count message(s), passes $low and $high, one thread"
slope engine --no-floor
[ "$floor" = 1 ] && slope "gmime floor" --floor-only
exit 0
