// The checks of the Qt-free tests (the service's rules, the schedule alone), which also run for
// Windows under Wine: a failed check is reported with its place and counted, and the test goes
// on. Internal (test).
#pragma once

#include <cstdio>
#include <string>

namespace platform::testing {

inline int g_failures = 0;

inline void fail(const char *file, int line, const std::string &what)
{
    ++g_failures;
    std::fprintf(stderr, "%s:%d: FAIL: %s\n", file, line, what.c_str());
}

} // namespace platform::testing

#define CHECK(condition)                                                                           \
    do {                                                                                           \
        if (!(condition))                                                                          \
            ::platform::testing::fail(__FILE__, __LINE__, #condition);                             \
    } while (false)
#define CHECK_EQ(actual, expected)                                                                 \
    do {                                                                                           \
        const auto a_ = (actual);                                                                  \
        const auto e_ = (expected);                                                                \
        if (!(a_ == e_))                                                                           \
            ::platform::testing::fail(__FILE__, __LINE__,                                          \
                                      std::string(#actual " == " #expected ": got ") +             \
                                          std::to_string(a_) + ", expected " +                     \
                                          std::to_string(e_));                                     \
    } while (false)
