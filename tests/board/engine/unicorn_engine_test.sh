#!/usr/bin/env bash
# unicorn_engine_test.sh CASE EMULATOR IMAGE [SUPPRESSIONS]
#   version  the emulator loads Unicorn 2.1 or later by itself (RUNPATH, no
#            LD_LIBRARY_PATH), the same library ldd finds
#   leak     without the suppressions LeakSanitizer reports exactly Unicorn's own
#            32 bytes in one allocation inside libunicorn.so.2; with them, nothing
set -euo pipefail
case=$1 emu=$2 image=$3 supp=${4:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

case $case in
  version)
    text=$(env -u LD_LIBRARY_PATH "$emu" --version)
    echo "$text"
    [[ $text =~ \(Unicorn\ ([0-9]+)\.([0-9]+)\.([0-9]+)\) ]] || fail "no Unicorn version in: $text"
    major=${BASH_REMATCH[1]} minor=${BASH_REMATCH[2]}
    (( major > 2 || (major == 2 && minor >= 1) )) || fail "loads Unicorn $major.$minor, not 2.1 or later"
    lib=$(env -u LD_LIBRARY_PATH ldd "$emu" | awk '$1 == "libunicorn.so.2" { print $3 }')
    [ -n "$lib" ] || fail "ldd finds no libunicorn.so.2"
    runpath=$(readelf -dW "$emu" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
    case $(dirname "$lib") in
      /usr/lib/* | /lib/*) ;;  # the system's (Debian 13): no RUNPATH needed
      *) [[ ":$runpath:" == *":$(dirname "$lib"):"* ]] || fail "$lib is not found through RUNPATH ($runpath)" ;;
    esac
    echo "PASS: $lib"
    ;;
  leak)
    set +e
    LSAN_OPTIONS= "$emu" --fast --stop-ms 10 "$image" >/dev/null 2>"$work/bare"
    bare=$?
    LSAN_OPTIONS="suppressions=$supp:print_suppressions=0" "$emu" --fast --stop-ms 10 "$image" >/dev/null 2>"$work/supp"
    suppressed=$?
    set -e
    cat "$work/bare"
    [ $bare -ne 0 ] || fail "no leak reported without the suppressions: the library may be fixed, drop the suppression"
    grep -q "SUMMARY: AddressSanitizer: 32 byte(s) leaked in 1 allocation(s)" "$work/bare" || fail "another leak"
    grep -q "Direct leak of 32 byte(s) in 1 object(s)" "$work/bare" || fail "not a direct leak of 32 bytes"
    grep -A2 "Direct leak of 32" "$work/bare" | grep -q "libunicorn.so.2" || fail "not allocated in libunicorn.so.2"
    [ $suppressed -eq 0 ] || { cat "$work/supp"; fail "exit status $suppressed with the suppressions"; }
    ! grep -q LeakSanitizer "$work/supp" || { cat "$work/supp"; fail "a leak report with the suppressions"; }
    echo "PASS: the one leak is Unicorn's own, and the suppressions hide it"
    ;;
  *) echo "unknown case $case"; exit 2 ;;
esac
