#!/usr/bin/env bash
# harkwell-scan throughput and memory on a long generated recording with 50
# tone sets. The recording is made in a temporary directory and removed.
#
#   bench/scan_throughput.sh [BUILD_DIR] [MINUTES]     (defaults: build-bench, 60)
#   FIVETONE_SETS=5 bench/scan_throughput.sh           also 5 five-tone sets (ZVEI1) to decode for
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build-bench}" && pwd)"
minutes="${2:-60}"
scan="$build/harkwell-scan"
[ -x "$scan" ] || { echo "no $scan (run: make bench)" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
/usr/bin/python3 "$root/bench/make_recording.py" "$work" --minutes "$minutes"
cd "$work"
for i in $(seq 1 "${FIVETONE_SETS:-0}"); do
  printf '\n[FiveTone%d]\ndescription = Five-tone %d\ncode = %05d\n' "$i" "$i" $((12345 * i % 100000)) >> tones.cfg
done
[ "${FIVETONE_SETS:-0}" -gt 0 ] && echo "tone_format = ZVEI1" >> config.cfg
# One core, as the target says.
/usr/bin/time -f "%e %M" -o time.txt taskset -c 0 "$scan" recording.wav > found.txt
read -r wall rss_kb < time.txt
found=$(wc -l < found.txt)
expected=$(wc -l < expected.txt)
# Every expected page found within a frame of its time, and nothing else.
matched=$(/usr/bin/python3 - <<'PY'
import re
exp = [l.split("  ", 1) for l in open("expected.txt").read().splitlines() if l]
got = [l.split(" s  ", 1) for l in open("found.txt").read().splitlines() if l]
ok = sum(1 for (t, m), (g, n) in zip(exp, got) if m == n and abs(float(t) - float(g)) < 0.45)
print(ok if len(exp) == len(got) else -1)
PY
)
awk -v w="$wall" -v m="$minutes" -v r="$rss_kb" -v f="$found" -v e="$expected" -v ok="$matched" 'BEGIN {
  printf "recording: %g min at 11025 Hz, 50 tone sets\n", m
  printf "wall time: %.2f s  (%.0fx real time)\n", w, (m * 60) / (w > 0 ? w : 0.01)
  printf "peak RSS:  %.1f MB\n", r / 1024
  printf "pages:     %d found, %d expected, %d at the right time\n", f, e, ok
}'
