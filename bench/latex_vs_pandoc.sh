#!/usr/bin/env bash
# LaTeX to OMML per formula, ours against pandoc's, on bench/corpus/formulas.txt in one run.
# pandoc writes the formulas as OMML inside a .docx. It reads them from its own JSON, made
# before the clock starts, so its markdown reader is not counted, and the time of a document
# with the same paragraphs in plain text (start-up, reader, the rest of the .docx) is taken off.
# Each document's time is the median of five runs; both sides are compared as the mean time
# of one formula, the one ratio printed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${QBL_BENCH_BUILD_DIR:-$root/build-bench}"
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"${QBL_JOBS:-3}" --target bench_latex_to_omml >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
grep -v -e '^%' -e '^$' "$root/bench/corpus/formulas.txt" |
  sed -e 's/^[[:space:]]*//' -e 's/[[:space:]]*$//' >"$work/formulas"
n=$(wc -l <"$work/formulas")
copies=4
: >"$work/math.md"
: >"$work/plain.md"
for _ in $(seq $copies); do
  sed -e 's/.*/$&$\n/' "$work/formulas" >>"$work/math.md"
  # The same paragraphs as words of the same length, nothing markdown would read as markup.
  sed -e 's/[^A-Za-z0-9 ]/x/g' -e 's/.*/&\n/' "$work/formulas" >>"$work/plain.md"
done
pandoc -f markdown -t json -o "$work/math.json" "$work/math.md"
pandoc -f markdown -t json -o "$work/plain.json" "$work/plain.md"

median_ns() { # file: median of five pandoc runs, in nanoseconds
  local t0 t1
  for _ in 1 2 3 4 5; do
    t0=$(date +%s%N)
    pandoc --quiet -f json -t docx -o "$work/out.docx" "$1"
    t1=$(date +%s%N)
    echo $((t1 - t0))
  done | sort -n | sed -n 3p
}

"$build/bin/bench_latex_to_omml" --benchmark_format=json --benchmark_min_time=2 \
  >"$work/ours.json" 2>/dev/null
math=$(median_ns "$work/math.json")
plain=$(median_ns "$work/plain.json")

# Google Benchmark's JSON: one object per run, fields one per line.
awk -v n="$n" -v copies="$copies" -v math="$math" -v plain="$plain" '
  /"name":/ { threads = 1; if (match($0, /threads:[0-9]+/)) threads = substr($0, RSTART + 8, RLENGTH - 8) + 0 }
  /"real_time":/ { gsub(/[^0-9.e+]/, "", $2); real[threads] = $2 }
  /"p50_us":/ { gsub(/[^0-9.e+]/, "", $2); p50[threads] = $2 }
  /"p99_us":/ { gsub(/[^0-9.e+]/, "", $2); p99[threads] = $2 }
  END {
    pandoc_us = (math - plain) / 1000 / (n * copies)
    mean1 = real[1] / 1000
    printf "corpus: %d formulas\n", n
    printf "ours, 1 thread:  mean %.2f us  p50 %.2f us  p99 %.2f us  %.0f formulas/s\n",
      mean1, p50[1], p99[1], 1e9 / real[1]
    for (t = 2; t <= 8; t *= 2)
      if (t in real)
        printf "ours, %d threads: %.0f formulas/s (%.2fx one thread)\n", t, 1e9 / real[t], real[1] / real[t]
    printf "pandoc %s: mean %.1f us a formula (its plain twin, %.0f ms, taken off)\n", "'"$(pandoc --version | head -1 | cut -d" " -f2)"'", pandoc_us, plain / 1e6
    printf "pandoc / ours, mean per formula: %.1fx\n", pandoc_us / mean1
  }' "$work/ours.json"
