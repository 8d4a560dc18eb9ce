#!/usr/bin/env bash
# LaTeX to OMML per formula, ours against pandoc's, on bench/corpus/formulas.txt in one run.
# pandoc writes the same formulas as OMML inside a .docx; its start-up (a document with one
# formula) is taken off, and the best of several runs is kept for both documents.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${QBL_BENCH_BUILD_DIR:-$root/build-bench}"
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"${QBL_JOBS:-3}" --target bench_latex_to_omml >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
grep -v -e '^%' -e '^$' "$root/bench/corpus/formulas.txt" >"$work/formulas"
n=$(wc -l <"$work/formulas")
copies=4
: >"$work/all.md"
for _ in $(seq $copies); do
  sed -e 's/^[[:space:]]*//' -e 's/[[:space:]]*$//' -e 's/.*/$&$\n/' "$work/formulas" >>"$work/all.md"
done
printf '$x$\n' >"$work/one.md"

best_ns() { # file: fastest of five pandoc runs, in nanoseconds
  local best=0 t0 t1
  for _ in 1 2 3 4 5; do
    t0=$(date +%s%N)
    pandoc --quiet -f markdown -t docx -o "$work/out.docx" "$1"
    t1=$(date +%s%N)
    if [ "$best" -eq 0 ] || [ $((t1 - t0)) -lt "$best" ]; then best=$((t1 - t0)); fi
  done
  echo "$best"
}

"$build/bin/bench_latex_to_omml" --benchmark_format=json --benchmark_min_time=2 \
  >"$work/ours.json" 2>/dev/null
all=$(best_ns "$work/all.md")
one=$(best_ns "$work/one.md")

# Google Benchmark's JSON: one object per run, fields one per line.
awk -v n="$n" -v copies="$copies" -v all="$all" -v one="$one" '
  /"name":/ { threads = ($0 ~ /threads:8/) ? 8 : 1 }
  /"real_time":/ { gsub(/[^0-9.e+]/, "", $2); real[threads] = $2 }
  /"p50_us":/ { gsub(/[^0-9.e+]/, "", $2); p50[threads] = $2 }
  /"p99_us":/ { gsub(/[^0-9.e+]/, "", $2); p99[threads] = $2 }
  END {
    pandoc_us = (all - one) / 1000 / (n * copies)
    mean1 = real[1] / 1000
    printf "corpus: %d formulas\n", n
    printf "ours, 1 thread:  p50 %.2f us  p99 %.2f us  mean %.2f us  %.0f formulas/s\n",
      p50[1], p99[1], mean1, 1e9 / real[1]
    printf "ours, 8 threads: %.0f formulas/s (%.2fx one thread)\n", 1e9 / real[8], real[1] / real[8]
    printf "pandoc %s: %.1f us a formula (start-up %.0f ms taken off)\n", "'"$(pandoc --version | head -1 | cut -d" " -f2)"'", pandoc_us, one / 1e6
    printf "pandoc / ours (p50): %.1fx   (mean): %.1fx\n", pandoc_us / p50[1], pandoc_us / mean1
  }' "$work/ours.json"
