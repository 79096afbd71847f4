#!/usr/bin/env bash
# Boots veskel-fw.elf on QEMU's stm32vldiscovery, whose RCC never reports a
# started crystal: the firmware must end in the fatal-error stop inside
# SystemClock_Config with interrupts masked (the tick stands still) and must
# not have written a byte to USART2.
# Usage: qemu_boot.sh IMAGE.elf
set -euo pipefail
elf=$1
nm=arm-none-eabi-nm
gdb=gdb-multiarch

fail() { echo "FAIL: $*" >&2; exit 1; }

# Symbol address and size from the image.
symbol() {
    local line
    line=$($nm -S "$elf" | awk -v n="$1" '$NF == n && !found { print; found = 1 }')
    [[ -n $line ]] || fail "symbol $1 not in the image"
    echo "$line"
}
read -r stop_lo stop_size _ _ < <(symbol _Z18SystemClock_Configv)
read -r reset_addr _ _ _ < <(symbol Reset_Handler)
read -r sp_top _ _ < <(symbol __initial_sp)
read -r tick_addr _ _ _ < <(symbol uwTick)
stop_lo=$((16#$stop_lo)); stop_hi=$((stop_lo + 16#$stop_size))

work=$(mktemp -d)
qemu_pid=
cleanup() {
    if [[ -n $qemu_pid ]]; then kill "$qemu_pid" 2>/dev/null || true; wait "$qemu_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

# One gdb look at the halted guest; further -ex arguments are run after the
# register dump. Attaching halts the guest, detaching lets it run on. A loaded
# machine may hold QEMU off for seconds: GDB waits 30 s for a reply, not its 2 s.
look() {
    "$gdb" -q -nx -batch -ex "set confirm off" -ex "set remotetimeout 30" -ex "file $elf" \
        -ex "target remote 127.0.0.1:$port" \
        -ex 'printf "PC %u\n", $pc' -ex 'printf "SP %u\n", $sp' \
        -ex "printf \"TICK %u\\n\", *(unsigned int *)0x$tick_addr" "$@" 2>&1
}
field() { awk -v k="$1" '$1 == k { print $2; exit }' <<<"$2"; }

# Start halted, on the first free port of a few tried.
for port in $((20000 + $$ % 20000)) $((20000 + RANDOM % 20000)) $((20000 + RANDOM % 20000)); do
    : >"$work/uart2"
    timeout 60 qemu-system-arm -M stm32vldiscovery -kernel "$elf" -nographic -monitor none \
        -serial null -serial "file:$work/uart2" -S -gdb "tcp:127.0.0.1:$port" 2>"$work/qemu.err" &
    qemu_pid=$!
    for _ in $(seq 50); do
        if ! kill -0 "$qemu_pid" 2>/dev/null; then break; fi
        if out=$(look -ex detach) && grep -q '^PC ' <<<"$out"; then break 2; fi
        sleep 0.1
    done
    wait "$qemu_pid" 2>/dev/null || true
    qemu_pid=
done
[[ -n $qemu_pid ]] || fail "QEMU did not start: $(cat "$work/qemu.err")"

# At reset: pc at Reset_Handler, sp from vector word 0.
[[ $(field PC "$out") -eq $((16#$reset_addr & ~1)) ]] || fail "reset pc: $out"
[[ $(field SP "$out") -eq $((16#$sp_top)) ]] || fail "reset sp: $out"

in_stop() { local pc; pc=$(field PC "$1"); [[ -n $pc ]] && ((pc >= stop_lo && pc < stop_hi)); }

# Let it run through the crystal time-out (about 100 ticks) until it sits in
# the stop, giving a loaded machine up to some 10 s; then look again 400 ms later.
for _ in $(seq 20); do
    sleep 0.5
    first=$(look -ex detach) || true
    if in_stop "$first"; then break; fi
done
sleep 0.4
second=$(look -ex kill) || true
echo "first look:  $(tr '\n' ' ' <<<"$first")"
echo "second look: $(tr '\n' ' ' <<<"$second")"

for out in "$first" "$second"; do
    in_stop "$out" || fail "not stopped inside SystemClock_Config: $out"
done
[[ $(field PC "$first") == $(field PC "$second") ]] || fail "pc moved: not in an endless loop"
t1=$(field TICK "$first"); t2=$(field TICK "$second")
((t1 > 0)) || fail "the tick never ran (uwTick 0), so its standstill would prove nothing"
((t1 == t2)) || fail "uwTick still advancing ($t1 -> $t2): interrupts are not masked"

wait "$qemu_pid" 2>/dev/null || true
qemu_pid=
[[ -e $work/uart2 ]] || fail "USART2 file missing"
[[ ! -s $work/uart2 ]] || fail "USART2 received: $(od -c "$work/uart2" | head -3)"
echo "PASS: stopped in SystemClock_Config at tick $t1, USART2 silent"
