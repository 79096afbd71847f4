#!/usr/bin/env bash
# configure_gaps_test.sh CASE SOURCE_DIR
#   ci-no-unicorn      CI=true, pkg-config finds neither unicorn nor fuse3: configure fails naming both
#   local-no-unicorn   the same without CI: configure passes with one line naming both
#   ci-no-test-folder  CI=true, a copy of the tree without tests/kernel/CMakeLists.txt: fails naming it
set -euo pipefail
case=$1 src=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; cat "$work/log"; exit 1; }
mkdir "$work/no-pkgconfig"

configure() {  # configure SOURCE ENV...
  local tree=$1
  shift
  env "$@" cmake -S "$tree" -B "$work/build" -G Ninja -DVESKEL_TARGET=host >"$work/log" 2>&1
}

case $case in
  ci-no-unicorn)
    if configure "$src" CI=true PKG_CONFIG_LIBDIR="$work/no-pkgconfig"; then fail "configured under CI=true"; fi
    grep -q "CI=true and parts of the build are missing" "$work/log" || fail "no CI error"
    grep -q "veskel-fw-emu and its tests: libunicorn-dev" "$work/log" || fail "libunicorn-dev not named"
    grep -q "FUSE device: libfuse3-dev" "$work/log" || fail "libfuse3-dev not named"
    ;;
  local-no-unicorn)
    configure "$src" CI= PKG_CONFIG_LIBDIR="$work/no-pkgconfig" || fail "configure failed"
    line=$(grep -- "-- veskel (host): " "$work/log") || fail "no summary line"
    [ "$(wc -l <<<"$line")" -eq 1 ] || fail "more than one summary line"
    grep -q "left out: .*libunicorn-dev.*libfuse3-dev" <<<"$line" || fail "summary without both: $line"
    ;;
  ci-no-test-folder)
    mkdir "$work/tree"
    tar -C "$src" --exclude=./build --exclude=./.git -cf - . | tar -C "$work/tree" -xf -
    rm "$work/tree/tests/kernel/CMakeLists.txt"
    if configure "$work/tree" CI=true; then fail "configured without tests/kernel/CMakeLists.txt"; fi
    grep -q "tests/kernel" "$work/log" || fail "tests/kernel not named"
    ;;
  *) echo "unknown case $case"; exit 2 ;;
esac
echo "PASS: $case"; grep -E "veskel \(host\)|CMake Error|missing|not (an existing|contain)" "$work/log" | head -5
