#!/usr/bin/env bash
# check_packages_test.sh BUILD_DIR full
# check_packages_test.sh BUILD_DIR drop PACKAGE NAMED
#   full: scripts/check-packages passes on install-deps' list.
#   drop: with PACKAGE left out of the list it fails and names NAMED (by its files in
#         .deps where install-deps unpacked it there, e.g. Debian 13's Unicorn on Debian 12).
set -euo pipefail
build=$1 mode=$2
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$root/scripts/install-deps" --list >"$work/list"

if [ "$mode" = full ]; then
  "$root/scripts/check-packages" --list "$work/list" "$build"
  exit
fi

dropped=$3 named=$4
grep -qx "$dropped" "$work/list" || { echo "FAIL: $dropped is not in install-deps' list"; exit 1; }
if ! dpkg-query -W -f='${Status}' "$dropped" 2>/dev/null | grep -q "ok installed"; then
  echo "SKIP: $dropped is not installed here, so no build can have used it"
  exit 77
fi
grep -vx "$dropped" "$work/list" >"$work/reduced"
if "$root/scripts/check-packages" --list "$work/reduced" "$build" >"$work/out" 2>"$work/err"; then
  echo "FAIL: the check passed without $dropped"
  cat "$work/out"
  exit 1
fi
cat "$work/err"
grep -q "package $named is not asked for" "$work/err" || { echo "FAIL: $named not named"; exit 1; }
# A package that install-deps unpacked into the project (.deps) is named by its files there.
if cat "$root"/.deps/*/files 2>/dev/null | cut -f1 | grep -qx "$named"; then
  grep "package $named is not asked for" "$work/err" | grep -q "e.g. $root/.deps/" ||
    { echo "FAIL: $named not named by its files in .deps"; exit 1; }
fi
echo "PASS: without $dropped the check fails and names $named"
