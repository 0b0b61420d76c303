#include "util/result.h"

#include <cstdio>
#include <cstdlib>

namespace tolvaren::details {

void must_failed(char const* expression, char const* file, int line)
{
    // An invariant failed: there is no recovery, and the process ends before anything else can run.
    std::fprintf(stderr, "invariant failed: %s (%s:%d)\n", expression, file, line);
    std::abort();
}

} // namespace tolvaren::details
