#!/usr/bin/env bash
# Builds the benchmarks and runs them one after another, each printing its
# figures as ratios (to the line's capacity, to a peer in the same run).
# The line, ZMODEM, XMODEM, Kermit and B Plus benchmarks run at the true 115200 bit/s and take
# minutes; name benchmarks to run only those: bash scripts/bench.sh chario
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" >/dev/null
names=("$@")
((${#names[@]})) || names=(chario xfer_buffer interrupt_path idle_cpu vpc_line line_cpu zmodem zmodem_noisy ascii kermit bplus xmodem)
for n in "${names[@]}"; do
  echo "== ${n}_bench"
  "build/bench/${n}_bench"
done
