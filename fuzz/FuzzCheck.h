// What a fuzz target uses to report a broken property: a crash the fuzzer records
// with the input that caused it (and the replay test fails on).
#pragma once

#include <cstdio>
#include <cstdlib>

#define KOVA_FUZZ_CHECK(condition)                                                                \
    do {                                                                                          \
        if (!(condition)) {                                                                       \
            std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                         \
        }                                                                                         \
    } while (false)
