#pragma once

#include <cstdio>
#include <cstdlib>

namespace vexora::fuzz {

// Ends the run as a finding when a property of the code under test does not
// hold, naming the property in the report.
inline void check(bool holds, const char* property) {
    if (holds)
        return;
    std::fprintf(stderr, "fuzz: property does not hold: %s\n", property);
    std::abort();
}

}  // namespace vexora::fuzz
