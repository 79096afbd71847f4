#!/usr/bin/env bash
# arm_run_test.sh HOST_PI CROSS_PI VAR=VALUE,... EMULATOR...
# Runs the PC's veskel-pi and the cross-built one (under EMULATOR, e.g.
# "qemu-aarch64 -L /usr/aarch64-linux-gnu") in virtual time with the given
# settings, and compares standard output, standard error, exit status, the
# trace and the chip state file byte for byte; of the state file all but the
# wall-clock instant of the save (and the checksum over it).
set -euo pipefail
host_pi=$1 cross_pi=$2 settings=$3
shift 3
emulator=("$@")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

IFS=, read -r -a env <<<"$settings"
run() {  # run NAME PROGRAM...
  local dir=$work/$1
  shift
  mkdir -p "$dir"
  status=0
  env -i PATH=/usr/bin:/bin VESKEL_SIM_CLOCK=virtual VESKEL_SIM_TRACE="$dir/trace" VESKEL_SIM_CHIP="$dir/chip" \
    "${env[@]}" "$@" >"$dir/out" 2>"$dir/err" </dev/null || status=$?
  echo "status $status" >"$dir/status"
  if [ -e "$dir/chip" ]; then grep -v '^realtime-ns \|^checksum ' "$dir/chip" >"$dir/chip-state"; fi
}
run host "$host_pi"
run cross "${emulator[@]}" "$cross_pi"

[ -s "$work/host/trace" ] || { echo "FAIL: the PC's run wrote no trace"; cat "$work/host/err"; exit 1; }
[ -s "$work/host/out" ] || { echo "FAIL: the PC's run printed nothing"; cat "$work/host/err"; exit 1; }
failed=0
for f in status out err trace chip-state; do
  if [ -e "$work/host/$f" ] || [ -e "$work/cross/$f" ]; then
    if ! cmp "$work/host/$f" "$work/cross/$f"; then
      failed=1
      echo "FAIL: $f differs (PC < > ${emulator[0]})"
      diff <(head -c 200000 "$work/host/$f") <(head -c 200000 "$work/cross/$f") | head -20 || true
    fi
  fi
done
[ $failed -eq 0 ] || exit 1
echo "PASS: $(wc -l <"$work/host/out") console lines, $(wc -l <"$work/host/trace") trace lines, $(cat "$work/host/status")"
