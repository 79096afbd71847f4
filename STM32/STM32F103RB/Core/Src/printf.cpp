// The firmware's printf: formats straight onto fputc, no C-library stdio.
#include <cstdarg>
#include <cstdio>

#include "console_format.h"

int printf(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    // fputc sends every stream to the console, so no FILE is needed.
    const int count = console::format([](char c) { fputc(static_cast<unsigned char>(c), nullptr); }, format, args);
    va_end(args);
    return count;
}
