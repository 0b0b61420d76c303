// Silencing, for the code it names alone, a report of g++ 12 on library code that is not a fault.
// Each macro pair goes around the definitions that draw the report, never around a whole file, and
// says why here; any other warning fails a CI build (cmake/Warnings.cmake).
#pragma once

#if defined(__GNUC__) && !defined(__clang__)
#define TOLVAREN_PRAGMA(text) _Pragma(#text)
// -Wmismatched-new-delete on an Asio coroutine's frame (GCC bug 109224). Asio allocates the frame of
// an `awaitable` through its class operator new, which recycles frames per thread and otherwise calls
// aligned_alloc, and frees it through the matching class operator delete, which recycles it or calls
// free. Once g++ 12 inlines the allocation into the coroutine it pairs aligned_alloc with the class
// operator delete and reports a mismatch that the two functions never make. Which coroutines draw it
// is the inliner's choice and differs between -O1 and -O2: when a build reports it on another
// coroutine, check that its notes name awaitable_frame_base and aligned_alloc, then put that
// coroutine's definition between these two.
#define TOLVAREN_BEGIN_ASIO_FRAME_FALSE_REPORT                                                                         \
    TOLVAREN_PRAGMA(GCC diagnostic push) TOLVAREN_PRAGMA(GCC diagnostic ignored "-Wmismatched-new-delete")
#define TOLVAREN_END_ASIO_FRAME_FALSE_REPORT TOLVAREN_PRAGMA(GCC diagnostic pop)
// -Warray-bounds, -Wstringop-overflow, -Wstringop-overread and -Wrestrict on std::string's inlined
// copies (GCC bug 105329 and its kin). For a string made of short texts of fixed length (an operator+
// of two literals, the assignment of a one-character literal), g++ 12 reports the inlined memcpy with
// bounds that no call there can have: past the end of the string object, more bytes than any object
// holds, or source and target overlapping at a negative offset. Silencing one of the four brings the
// next one up on the same copy, so the four go together.
// clang-format off
#define TOLVAREN_BEGIN_STRING_COPY_FALSE_REPORT                                                                        \
    TOLVAREN_PRAGMA(GCC diagnostic push)                                                                               \
    TOLVAREN_PRAGMA(GCC diagnostic ignored "-Warray-bounds")                                                           \
    TOLVAREN_PRAGMA(GCC diagnostic ignored "-Wstringop-overflow")                                                      \
    TOLVAREN_PRAGMA(GCC diagnostic ignored "-Wstringop-overread")                                                      \
    TOLVAREN_PRAGMA(GCC diagnostic ignored "-Wrestrict")
// clang-format on
#define TOLVAREN_END_STRING_COPY_FALSE_REPORT TOLVAREN_PRAGMA(GCC diagnostic pop)
#else
#define TOLVAREN_BEGIN_ASIO_FRAME_FALSE_REPORT
#define TOLVAREN_END_ASIO_FRAME_FALSE_REPORT
#define TOLVAREN_BEGIN_STRING_COPY_FALSE_REPORT
#define TOLVAREN_END_STRING_COPY_FALSE_REPORT
#endif
