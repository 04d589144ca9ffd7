#!/usr/bin/env bash
# Builds everything and runs every test in three builds: a normal build, an
# AddressSanitizer+UndefinedBehaviorSanitizer build and a ThreadSanitizer
# build; then builds the fuzz targets with clang and libFuzzer and runs each
# for a few seconds. Installs the Debian packages it needs when they are
# missing.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake g++ make pkg-config libgtest-dev libgmock-dev lrzsz ckermit gkermit socat picocom tmux ser2net)
packages+=(clang-14 libclang-rt-14-dev)  # the fuzz build
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}"
fi

jobs=$(nproc)
werror=OFF
[ "${CI:-}" = "true" ] && werror=ON

run_config() {
  local dir=$1 sanitize=$2
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCARAVEL_SANITIZE="$sanitize" \
        -DCARAVEL_WERROR="$werror" >/dev/null
  cmake --build "$dir" -j "$jobs"
  # Every test runs once: a failure is a finding. The few that depend on a
  # real-time peer carry their own bounded retry, with the reason, beside
  # the test.
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 600
}

echo "== normal build"
run_config build ""
echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 run_config build-asan address
echo "== ThreadSanitizer build"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" run_config build-tsan thread
echo "== fuzz targets (clang 14, libFuzzer + AddressSanitizer + UndefinedBehaviorSanitizer)"
# One instrumented build; each target runs a few seconds from its corpus
# (scripts/fuzz.sh makes the long runs).
CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCARAVEL_FUZZ=ON \
      -DCARAVEL_WERROR="$werror" >/dev/null
cmake --build build-fuzz -j "$jobs"
ctest --test-dir build-fuzz -j "$jobs" --output-on-failure -L fuzz
