// The firmware's formatted output: a small formatter that hands every
// character to a sink as it produces it, with no buffer of its own.
//
// It converts %d (an int) and %% (one '%'); everything else, including other
// conversions, flags, widths and a '%' at the very end, is copied literally
// and consumes no argument. The result is the number of characters produced.
#pragma once

#include <cstdarg>

namespace console {

template <typename Sink>
void put_decimal(Sink& sink, int value, int& count) {
    // Work on the magnitude as unsigned, so INT_MIN needs no special case.
    unsigned magnitude = static_cast<unsigned>(value);
    if (value < 0) {
        sink('-');
        ++count;
        magnitude = 0u - magnitude;
    }
    char digits[10];  // 4294967295 has ten digits
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + magnitude % 10u);
        magnitude /= 10u;
    } while (magnitude != 0u);
    while (n > 0) {
        sink(digits[--n]);
        ++count;
    }
}

template <typename Sink>
int format(Sink&& sink, const char* text, std::va_list args) {
    int count = 0;
    while (*text != '\0') {
        const char c = *text++;
        if (c == '%' && *text == 'd') {
            ++text;
            put_decimal(sink, va_arg(args, int), count);
            continue;
        }
        if (c == '%' && *text == '%') ++text;  // "%%" gives one '%'
        sink(c);
        ++count;
    }
    return count;
}

}  // namespace console
