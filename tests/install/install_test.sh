#!/usr/bin/env bash
# Installs this build into a temporary prefix and uses it as another project
# would: a consumer program built with find_package(Caravel) and one built
# with pkg-config, both run; the installed programs, man pages and preload
# library are where they belong, and installed xfer preloads the installed
# library into an exec: peer.
#   install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

fail() { echo "install test: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "cmake --install failed"; }

for f in bin/caravel bin/xfer bin/softmodem include/caravel/caravel.h include/caravel/port/port.h \
         include/caravel/vpc/machine/machine.h share/man/man1/caravel.1 share/man/man1/xfer.1 \
         share/man/man1/softmodem.1; do
  [ -e "$prefix/$f" ] || fail "$f not installed"
done
shim=$(find "$prefix" -name libcaravel_pty_shim.so | head -n1)
[ -n "$shim" ] || fail "preload library not installed"
pcdir=$(dirname "$(find "$prefix" -name caravel.pc | head -n1)")
[ -d "$pcdir" ] || fail "caravel.pc not installed"

# find_package(Caravel)
cmake -S "$source/tests/install/consumer" -B "$work/consumer-build" -DCMAKE_PREFIX_PATH="$prefix" \
      >"$work/consumer.log" 2>&1 || { cat "$work/consumer.log"; fail "consumer does not configure"; }
cmake --build "$work/consumer-build" >>"$work/consumer.log" 2>&1 || { cat "$work/consumer.log"; fail "consumer does not build"; }
out=$("$work/consumer-build/consumer") || fail "consumer (CMake) failed: $out"
[ "$out" = "consumer: echo received" ] || fail "consumer (CMake) said: $out"

# pkg-config
flags=$(PKG_CONFIG_PATH=$pcdir pkg-config --cflags --libs caravel) || fail "pkg-config does not know caravel"
# shellcheck disable=SC2086
g++ "$source/tests/install/consumer/consumer.cpp" -o "$work/consumer-pc" $flags || fail "consumer (pkg-config) does not build"
out=$("$work/consumer-pc") || fail "consumer (pkg-config) failed: $out"
[ "$out" = "consumer: echo received" ] || fail "consumer (pkg-config) said: $out"

# The installed xfer finds the installed preload library: its exec: peer
# records LD_PRELOAD and ends (the receive then fails with carrier lost).
cd "$work"
CARAVEL_TIME_SCALE=20 "$prefix/bin/xfer" receive --line 'exec:printf %s "$LD_PRELOAD" > preload.txt' \
    --protocol zmodem >/dev/null 2>&1 || true
preload=$(cat preload.txt 2>/dev/null || true)
[ "$(realpath -m "${preload%%:*}")" = "$(realpath "$shim")" ] || fail "installed xfer preloaded '${preload}', not $shim"

"$prefix/bin/xfer" --version | grep -q '^xfer [0-9]' || fail "installed xfer --version"
echo "install test: passed"
