// The C library's own definition of a call that this library interposes,
// found past it with dlsym(RTLD_NEXT).
#pragma once

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace wiringpisim {

template <class Fn>
Fn next_call(const char* name) {
    auto found = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
    if (found == nullptr) {
        std::fprintf(stderr, "simulated wiringPi: no %s() below this library\n", name);
        std::abort();
    }
    return found;
}

}  // namespace wiringpisim
