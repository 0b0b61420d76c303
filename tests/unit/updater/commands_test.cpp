/*
 * Runs the install_update command body directly, with a null first argument and a message whose
 * answer callback fulfils a promise, then checks the answer. A missing or mistyped argument must
 * be refused with the shell's own "invalid args `key` for command `install_update`: " text, naming
 * the offending key.
 */
#include "shell/commands.h"

#include "util/json.h"

#include <future>
#include <gtest/gtest.h>

namespace tolvaren::shell {
namespace {

struct Answer {
    bool ok;
    std::string json;
};

Answer call(TaskBody body, std::string command, std::string args)
{
    std::promise<Answer> promise;
    auto future = promise.get_future();
    CommandMessage message { std::move(command), std::move(args),
        [&promise](bool ok, std::string json) {
            promise.set_value({ ok, std::move(json) });
        },
        [](std::uint64_t, std::string) {} };
    // The body may answer on another thread, so the future is waited on for up to 60 seconds
    // before the answer is read.
    body(nullptr, std::move(message));
    EXPECT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    return future.get();
}

TEST(UpdateCommands, ArgumentErrorsAreTheShellsOwn)
{
    struct Row {
        std::string args;
        std::string key;
    };
    // Missing expectedVersion, expectedVersion given as a number, and missing onEvent; each row
    // names the key the refusal must mention.
    Row const rows[] = {
        { R"({"onEvent":{"__channel__":1}})", "expectedVersion" },
        { R"({"expectedVersion":1,"onEvent":{"__channel__":1}})", "expectedVersion" },
        { R"({"expectedVersion":"0.2.0"})", "onEvent" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.args);
        auto answer = call(commands::install_update, "install_update", row.args);
        EXPECT_FALSE(answer.ok);
        auto text = util::json::parse(answer.json);
        ASSERT_TRUE(text && text->is_string());
        EXPECT_TRUE(text->text.starts_with("invalid args `" + row.key + "` for command `install_update`: "))
            << text->text;
    }
}

} // namespace
} // namespace tolvaren::shell
