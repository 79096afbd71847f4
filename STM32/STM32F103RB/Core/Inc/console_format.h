// The firmware's formatted output: a small formatter that hands every
// character to a sink as it produces it, with no buffer of its own beyond
// the digits of one number.
//
// It converts %d (an int) and %% (one '%'); everything else, including other
// conversions, flags, widths and a '%' at the very end, is copied literally
// and consumes no argument. The result is the number of characters produced.
#pragma once

#include <cstdarg>

namespace console {

template <typename Sink>
int format(Sink&& sink, const char* text, std::va_list args) {
    int count = 0;
    // Each step writes its characters backwards into the end of piece and
    // sends them from there, so there is one place that feeds the sink.
    char piece[11];  // "-2147483648"
    char* const end = piece + sizeof piece;
    while (*text != '\0') {
        char* from = end;
        const char c = *text++;
        if (c == '%' && *text == 'd') {
            ++text;
            const int value = va_arg(args, int);
            // The magnitude as unsigned, so INT_MIN needs no special case.
            unsigned magnitude = static_cast<unsigned>(value);
            if (value < 0) magnitude = 0u - magnitude;
            do {
                *--from = static_cast<char>('0' + magnitude % 10u);
                magnitude /= 10u;
            } while (magnitude != 0u);
            if (value < 0) *--from = '-';
        } else {
            if (c == '%' && *text == '%') ++text;  // "%%" gives one '%'
            *--from = c;
        }
        count += static_cast<int>(end - from);
        while (from != end) sink(*from++);
    }
    return count;
}

}  // namespace console
