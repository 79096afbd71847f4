#!/usr/bin/env bash
# configure_gaps_test.sh CASE SOURCE_DIR
#   ci-no-unicorn      CI=true, pkg-config finds neither unicorn nor fuse3: configure fails naming both
#   local-no-unicorn   the same without CI: configure passes with one line naming both
#   ci-no-test-folder  CI=true, a copy of the tree without tests/kernel/CMakeLists.txt: fails naming it
#   old-unicorn        pkg-config finds Unicorn 2.0.1 only: configure fails (also without CI), saying how
#                      to get 2.1
#   project-unicorn    a 2.1 in the project's folder (as scripts/install-deps leaves it) is taken before
#                      the system's 2.0.1
# The project's Unicorn folder (.deps/unicorn) is hidden unless a case provides one.
set -euo pipefail
case=$1 src=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; cat "$work/log"; exit 1; }
mkdir "$work/no-pkgconfig"

configure() {  # configure SOURCE ENV...
  local tree=$1
  shift
  env "$@" cmake -S "$tree" -B "$work/build" -G Ninja -DVESKEL_TARGET=host \
    -DVESKEL_UNICORN_DIR="${unicorn_dir:-$work/no-unicorn}" >"$work/log" 2>&1
}
fake_unicorn() {  # fake_unicorn PKGCONFIG_DIR VERSION: a unicorn.pc of that version (no library behind it)
  mkdir -p "$1" "$work/absent"
  printf 'libdir=%s\nincludedir=%s\nName: unicorn\nDescription: stand-in\nVersion: %s\nLibs: -L${libdir} -lunicorn\nCflags: -I${includedir}\n' \
    "$work/absent" "$work/absent" "$2" >"$1/unicorn.pc"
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
    tar -C "$src" --exclude=./build --exclude=./.git --exclude=./.deps -cf - . | tar -C "$work/tree" -xf -
    rm "$work/tree/tests/kernel/CMakeLists.txt"
    if unicorn_dir=$src/.deps/unicorn configure "$work/tree" CI=true; then fail "configured without tests/kernel/CMakeLists.txt"; fi
    grep -q "tests/kernel" "$work/log" || fail "tests/kernel not named"
    ;;
  old-unicorn)
    fake_unicorn "$work/system" 2.0.1
    if configure "$src" CI= PKG_CONFIG_LIBDIR="$work/system"; then fail "configured with Unicorn 2.0.1"; fi
    grep -q "needs Unicorn 2.1 or later; pkg-config found 2.0.1" "$work/log" || fail "the version is not named"
    grep -q "Run scripts/install-deps" "$work/log" || fail "no word on how to get 2.1"
    ;;
  project-unicorn)
    fake_unicorn "$work/system" 2.0.1
    fake_unicorn "$work/project/usr/lib/x86_64-linux-gnu/pkgconfig" 2.1.1
    unicorn_dir=$work/project configure "$src" CI= PKG_CONFIG_LIBDIR="$work/system" || fail "configure failed"
    grep -q "Found unicorn, version 2.1.1" "$work/log" || fail "the project's 2.1.1 not taken"
    ;;
  *) echo "unknown case $case"; exit 2 ;;
esac
echo "PASS: $case"; grep -E "veskel \(host\)|CMake Error|missing|not (an existing|contain)" "$work/log" | head -5
