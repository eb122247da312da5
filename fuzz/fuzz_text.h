#pragma once
// What the fuzz targets share: their checks, and text made from the fuzzer's bytes.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/core/wide_string.h"

// A property that failed: says which, and ends the run as a finding.
#define FUZZ_CHECK(condition)                                                                                          \
    do {                                                                                                               \
        if (!(condition)) {                                                                                            \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition);                         \
            std::abort();                                                                                              \
        }                                                                                                              \
    } while (false)

// UTF-16 units, two bytes each (little-endian), any units at all: unpaired surrogates too.
inline WString UnitsFrom(const std::string& bytes)
{
    WString units(bytes.size() / 2, u'\0');
    for (std::size_t i = 0; i < units.size(); ++i)
        units[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                         (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
    return units;
}

// One piece of text from the provider: UTF-8 decoded as the program decodes what it is
// given (its command line, pages' strings), or, one time in four, raw UTF-16 units.
inline WString TextFrom(FuzzedDataProvider& input, std::size_t maxBytes = 256)
{
    const bool raw = input.ConsumeIntegralInRange(0, 3) == 0;
    const std::string bytes = input.ConsumeRandomLengthString(maxBytes);
    return raw ? UnitsFrom(bytes) : WideFromUtf8(bytes);
}

// Text that is valid UTF-16, as every text that arrives as UTF-8 is.
inline WString ValidTextFrom(FuzzedDataProvider& input, std::size_t maxBytes = 256)
{
    return WideFromUtf8(input.ConsumeRandomLengthString(maxBytes));
}
