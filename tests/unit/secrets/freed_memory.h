// A look at memory as it is given back: this test binary replaces the global operator new and delete,
// and while a FreedMemoryWatch is alive every block released through operator delete is searched for
// the watched byte patterns just before it is freed. Memory released by malloc/free directly (OpenSSL's
// own) is not seen.
#pragma once

#include <string>
#include <vector>

namespace tolvaren::testing {

class FreedMemoryWatch {
public:
    // Patterns of 16 bytes or more: shorter strings live inside their object, not in a block.
    explicit FreedMemoryWatch(std::vector<std::string> patterns);
    ~FreedMemoryWatch();
    FreedMemoryWatch(FreedMemoryWatch const&) = delete;
    FreedMemoryWatch& operator=(FreedMemoryWatch const&) = delete;

    int blocks() const; // blocks released while watching
    int hits() const; // of those, the blocks that still held a pattern

private:
    std::vector<std::string> m_patterns;
};

} // namespace tolvaren::testing
