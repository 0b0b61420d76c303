// `b3sum --no-names FILE`, done by the updater's own blake3_file, so that a benchmark can time the
// first hash in a fresh process against b3sum's process on the same file.
#include "updater/details/digest.h"

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
        return 2;
    }
    auto digest = tolvaren::updater::details::blake3_file(argv[1]);
    if (!digest) {
        std::fprintf(stderr, "%s: cannot be read\n", argv[1]);
        return 1;
    }
    std::printf("%s\n", tolvaren::updater::details::digest_text(digest->blake3).c_str());
    return 0;
}
