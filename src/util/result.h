// What every fallible function returns: the value, or the fixed user message that explains the failure.
// The library error behind a failure is dropped where it happens; it is never logged or shown.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <type_traits>
#include <utility>

namespace tolvaren {

// What code may branch on; the text is for people, and no code compares it. Most failures are Plain:
// only the outcomes some caller treats differently have a kind of their own.
enum class FailureKind : std::uint8_t {
    Plain,
    Database, // the local store failed, or is not open
    SessionExpired, // the service ended the session: the client signs out
};

// The text the page shows, and its kind. Owns its string, so it can never dangle.
struct UserMessage {
    std::string text;
    FailureKind kind { FailureKind::Plain };

    friend bool operator==(UserMessage const&, UserMessage const&) = default;
};

// Not an alias: libstdc++ 12 would let an unchecked std::expected be dropped silently.
template<typename T>
struct [[nodiscard]] Result : std::expected<T, UserMessage> {
    using std::expected<T, UserMessage>::expected;
    Result(std::expected<T, UserMessage>&& other)
        : std::expected<T, UserMessage>(std::move(other))
    {
    }
};

inline std::unexpected<UserMessage> fail(std::string text, FailureKind kind = FailureKind::Plain)
{
    return std::unexpected(UserMessage { std::move(text), kind });
}
inline std::unexpected<UserMessage> fail(UserMessage message) { return std::unexpected(std::move(message)); }

} // namespace tolvaren

// Returns the error early, else yields the value (GNU statement expression; g++ and clang only).
// Never write co_await inside TRY or CO_TRY: g++ 12 crashes. Await into a local first.
#define TRY(expression)                                                                                              \
    __extension__({                                                                                                  \
        auto&& try_result_ = (expression);                                                                           \
        static_assert(!std::is_lvalue_reference_v<decltype(try_result_)>, "TRY takes a temporary: std::move a named " \
                                                                          "result");                                 \
        if (!try_result_) [[unlikely]]                                                                               \
            return std::unexpected(std::move(try_result_).error());                                                  \
        std::move(try_result_).value();                                                                              \
    })

#define CO_TRY(expression)                                                                                           \
    __extension__({                                                                                                  \
        auto&& try_result_ = (expression);                                                                           \
        static_assert(!std::is_lvalue_reference_v<decltype(try_result_)>, "CO_TRY takes a temporary: std::move a "   \
                                                                          "named result");                           \
        if (!try_result_) [[unlikely]]                                                                               \
            co_return std::unexpected(std::move(try_result_).error());                                               \
        std::move(try_result_).value();                                                                              \
    })

// For calls that cannot fail: a failure is an invariant broken, and ends the process at once.
#define MUST(expression)                                                                                             \
    __extension__({                                                                                                  \
        auto&& must_result_ = (expression);                                                                          \
        if (!must_result_) [[unlikely]]                                                                              \
            ::tolvaren::details::must_failed(#expression, __FILE__, __LINE__);                                       \
        std::move(must_result_).value();                                                                             \
    })

namespace tolvaren::details {
[[noreturn]] void must_failed(char const* expression, char const* file, int line);
}
