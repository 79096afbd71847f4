#!/usr/bin/env bash
# pi_preset_cross_test.sh SOURCE_DIR TOOLCHAIN_FILE CROSS_SIM_PI HOST_PI EMULATOR...
# CROSS_SIM_PI's folder holds the cross build's libwiringPi.so (the simulated
# wiringPi as a shared library).
set -euo pipefail
src=$1 toolchain=$2 cross_pi=$3 host_pi=$4
shift 4
emulator=("$@")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

prefix=$work/wiringpi
mkdir -p "$prefix/include" "$prefix/lib"
cp "$src/sim/wiringpi/wiringPi.h" "$src/sim/wiringpi/wiringPiI2C.h" "$prefix/include/"
cp "$(dirname "$cross_pi")/libwiringPi.so" "$prefix/lib/"

cd "$src"
# Without the prefix: the configure stops and says what is missing.
if cmake --preset pi -B "$work/no-prefix" --toolchain "$toolchain" >"$work/no-prefix.log" 2>&1; then
  fail "configured without a wiringPi"
fi
grep -q "veskel-pi needs the wiringPi library" "$work/no-prefix.log" || { cat "$work/no-prefix.log"; fail "no message"; }

# With it: found there, linked against it.
cmake --preset pi -B "$work/pi" --toolchain "$toolchain" -DCMAKE_PREFIX_PATH="$prefix" >"$work/pi.log" 2>&1 ||
  { cat "$work/pi.log"; fail "configure with CMAKE_PREFIX_PATH"; }
grep -qx "WIRINGPI_LIBRARY:FILEPATH=$prefix/lib/libwiringPi.so" "$work/pi/CMakeCache.txt" ||
  fail "library not taken from the prefix: $(grep WIRINGPI_ "$work/pi/CMakeCache.txt")"
grep -qx "WIRINGPI_INCLUDE_DIR:PATH=$prefix/include" "$work/pi/CMakeCache.txt" ||
  fail "header not taken from the prefix: $(grep WIRINGPI_ "$work/pi/CMakeCache.txt")"
cmake --build "$work/pi" >"$work/build.log" 2>&1 || { cat "$work/build.log"; fail "build"; }
readelf -dW "$work/pi/veskel-pi" | grep -q 'NEEDED.*\[libwiringPi.so\]' || fail "not linked against libwiringPi.so"
want=$(readelf -h "$cross_pi" | awk -F: '/Machine:/ { gsub(/^ +/, "", $2); print $2 }')
have=$(readelf -h "$work/pi/veskel-pi" | awk -F: '/Machine:/ { gsub(/^ +/, "", $2); print $2 }')
[ "$want" = "$have" ] || fail "built for $have, not for $want"
echo "pi preset: veskel-pi for $have against $prefix/lib/libwiringPi.so"

# And it runs as the PC's build does.
exec "$(dirname "$0")/arm_run_test.sh" "$host_pi" "$work/pi/veskel-pi" VESKEL_SIM_STOP_MS=12000 \
  "${emulator[@]}" -E LD_LIBRARY_PATH="$prefix/lib"
