#!/usr/bin/env bash
# One whole CARAVEL call on this machine: builds caravel and the bundled host
# simulator, starts the simulator on a loopback port, writes a sample order
# file if there is none, and lets caravel dial it through the built-in soft
# modem (CARAVEL_COM1=modem): dial, login, order upload, UPDATES.ZIP
# download, hang-up, ORDERS.LOG.
#
# Everything happens in demo/ (or $CARAVEL_DEMO_DIR). The call runs in real
# time at 9600 bit/s, as through a real modem: the dial takes a real call's
# 17 seconds to CONNECT (dial tone, digits, two rings, carrier training),
# and the simulator, like a real board, sends its banner once right after.
# CARAVEL_TIME_SCALE=N runs the whole call N times faster.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${CARAVEL_BUILD_DIR:-$root/build}

echo "== building caravel and hostsim"
cmake -S . -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc)" --target caravel hostsim >/dev/null

work=${CARAVEL_DEMO_DIR:-$root/demo}
mkdir -p "$work/host/upload"
cd "$work"
if [ ! -s ORDER.TXT ]; then
  echo "== writing a sample order file, ORDER.TXT"
  {
    echo "QUORVANE ONLINE MAGAZINE - WEEKLY ORDER"
    echo "Customer: Ada Lovelace, account 000042"
    echo "ITEM 1001  Back issue, March          QTY 2"
    echo "ITEM 2040  Subscription renewal       QTY 1"
    echo "ITEM 3300  Reader disk, volume 7      QTY 1"
  } > ORDER.TXT
fi
if [ ! -s host/UPDATES.ZIP ]; then
  head -c 6000 /dev/urandom > host/UPDATES.ZIP
fi

export HOSTSIM_PASSWORD=demo-password
rm -f host/port
"$build/hostsim" --port-file host/port --upload-dir host/upload --updates host/UPDATES.ZIP \
  --name "Ada Lovelace" --max-calls 1 > host/hostsim.log 2>&1 &
host_pid=$!
trap 'kill "$host_pid" 2>/dev/null || true' EXIT
for _ in $(seq 100); do [ -s host/port ] && break; sleep 0.1; done
port=$(cat host/port)
echo "== host simulator listening on 127.0.0.1:$port"

echo "== caravel 1 4 9600 127.0.0.1:$port Ada Lovelace - ORDER.TXT 1"
status=0
CARAVEL_COM1=modem CARAVEL_PASSWORD=$HOSTSIM_PASSWORD \
  "$build/caravel" 1 4 9600 "127.0.0.1:$port" Ada Lovelace - ORDER.TXT 1 || status=$?
echo
echo "== ORDERS.LOG (last lines)"
tail -n 7 ORDERS.LOG | tr -d '\r'
echo "== host simulator"
cat host/hostsim.log
echo "== files in $work"
ls -l ORDER.TXT ORDEROLD UPDATES.ZIP host/upload 2>/dev/null || true
if [ "$status" -eq 0 ] && cmp -s UPDATES.ZIP host/UPDATES.ZIP && cmp -s ORDEROLD host/upload/ORDER.TXT; then
  echo "== the order reached the host and UPDATES.ZIP came back intact"
else
  echo "== the call did not complete (caravel exit status $status)"
  exit 1
fi
