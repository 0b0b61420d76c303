/*
 * Drives the shell's command dispatch through name lookup, argument decoding and answers. A
 * command goes either through dispatch_command, which reports whether its name is in the table, or
 * through invoke_handler, which answers even an unknown name. Each answer lands in an AnswerSlot,
 * whose count shows how often its resolver fired. Tests build a fresh test app, or pass a null
 * state to show which commands work without one, and the signed-in fixture adds service jobs and
 * scripted replies. A failure is always expected as its user text quoted as a JSON string.
 */
#include "shell/app_state.h"
#include "shell/dispatch.h"
#include "support/jobs_fixture.h"
#include "support/test_app.h"

#include <gtest/gtest.h>

namespace shell = tolvaren::shell;
namespace util = tolvaren::util;
namespace ts = tolvaren::testing;
using tolvaren::testing::AnswerSlot;

namespace {

// Sends one command through invoke_handler and waits for its answer. It fails the test if no
// answer came or the resolver fired twice, then returns a default Answer so callers still have a
// value to compare.
ts::Answer call(std::shared_ptr<shell::AppState> const& state, std::string command, std::string args = "{}")
{
    AnswerSlot slot;
    shell::invoke_handler(state, shell::CommandMessage { std::move(command), std::move(args), slot.resolver(), {} });
    auto answer = slot.wait();
    EXPECT_TRUE(answer) << "no answer";
    EXPECT_EQ(slot.count(), 1) << "answered more than once";
    return answer.value_or(ts::Answer {});
}

} // namespace

TEST(Dispatch, NamesMatchExactly)
{
    auto app = ts::make_test_app();
    struct Row {
        std::string name;
        bool known;
    };
    Row const rows[] = {
        { "bootstrap", true },
        { "Bootstrap", false }, // case counts
        { "bootstrap ", false }, // so does white space
        { " bootstrap", false },
        { "", false },
        { "list_job", false }, // one byte short of a known name
        { "list_jobsx", false },
        { "update_runtime", true },
        { "normalize_input", true },
        { "check_updatez", false },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        AnswerSlot slot;
        shell::CommandMessage message { row.name, R"({"input":""})", slot.resolver(), {} };
        EXPECT_EQ(shell::dispatch_command(app->state, message), row.known);
        if (!row.known) {
            EXPECT_EQ(slot.count(), 0) << "an unknown name is released unanswered";
            // Reusing the message after dispatch_command relies on a false return leaving it
            // intact; invoke_handler then answers it with the not-found error.
            shell::invoke_handler(app->state, std::move(message));
            auto answer = slot.wait();
            ASSERT_TRUE(answer);
            EXPECT_FALSE(answer->ok);
            // For the empty name the expected text is "Command  not found", with two spaces
            // between the words.
            EXPECT_EQ(answer->json, util::json::quoted("Command " + row.name + " not found"));
        }
    }
}

TEST(Dispatch, EveryCommandOfTheTableIsKnown)
{
    // The fourteen names of the command table. Each is taken by value, so pop_back trims a copy.
    for (std::string name : { "bootstrap", "update_runtime", "normalize_input", "login", "login_remembered", "logout",
             "submit_job", "list_jobs", "refresh_history", "refresh_job", "cancel_queued_job", "download_package",
             "check_update", "install_update" }) {
        EXPECT_TRUE(shell::is_command_name(name)) << name;
        // Dropping the last byte must give an unknown name. For example, "login_remembered"
        // becomes "login_remembere" and "logout" becomes "logou", so a prefix of a known name
        // never matches.
        name.pop_back();
        EXPECT_FALSE(shell::is_command_name(name)) << name;
    }
}

TEST(Dispatch, ArgumentErrorsAreTheShellsOwnTexts)
{
    auto app = ts::make_test_app();
    struct Row {
        std::string command;
        std::string args;
        std::string expected;
    };
    Row const rows[] = {
        { "normalize_input", "{}",
            "invalid args `input` for command `normalize_input`: command normalize_input missing required key input" },
        { "normalize_input", R"({"input":5})",
            "invalid args `input` for command `normalize_input`: invalid type: integer `5`, expected a string" },
        { "normalize_input", R"({"input":null})",
            "invalid args `input` for command `normalize_input`: invalid type: null, expected a string" },
        { "login", R"({"rememberKey":true})",
            "invalid args `apiKey` for command `login`: command login missing required key apiKey" },
        // Arguments are read in the order of the table: apiKey before rememberKey.
        { "login", R"({"apiKey":1})",
            "invalid args `apiKey` for command `login`: invalid type: integer `1`, expected a string" },
        { "login", R"({"apiKey":"k","rememberKey":"yes"})",
            "invalid args `rememberKey` for command `login`: invalid type: string \"yes\", expected a boolean" },
        { "submit_job", R"({"itemIds":["1",2],"parserEdition":"STANDARD"})",
            "invalid args `itemIds` for command `submit_job`: invalid type: integer `2`, expected a string" },
        { "refresh_job", "{}",
            "invalid args `jobId` for command `refresh_job`: command refresh_job missing required key jobId" },
        { "install_update", R"({"expectedVersion":"0.2.0","onEvent":3})",
            "invalid args `onEvent` for command `install_update`: invalid type: integer `3`, expected a channel" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.command + " " + row.args);
        // Each error is the shell's own text (the argument, the command and the decoding reason)
        // quoted as a JSON string.
        auto answer = call(app->state, row.command, row.args);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.json, util::json::quoted(row.expected));
    }
}

TEST(Dispatch, InlineCommandsAnswerBeforeDispatchReturns)
{
    auto app = ts::make_test_app();
    // These three commands answer inside dispatch_command itself, so the count is checked at once
    // with no wait. All three are given the same args.
    for (std::string name : { "bootstrap", "update_runtime", "normalize_input" }) {
        SCOPED_TRACE(name);
        AnswerSlot slot;
        shell::CommandMessage message { name, R"({"input":"12345"})", slot.resolver(), {} };
        ASSERT_TRUE(shell::dispatch_command(app->state, message));
        EXPECT_EQ(slot.count(), 1);
    }
}

TEST(Dispatch, UpdateRuntimeAndNormalizeNeedNoState)
{
    // With a null state, update_runtime and normalize_input still answer, while bootstrap fails
    // because it needs the state.
    auto runtime = call(nullptr, "update_runtime");
    ASSERT_TRUE(runtime.ok);
    auto info = util::json::parse(runtime.json);
    ASSERT_TRUE(info);
    // Member order is checked too: currentVersion comes first and configured second.
    ASSERT_EQ(info->members.size(), 2u);
    EXPECT_EQ(info->members[0].key, "currentVersion");
    EXPECT_EQ(info->members[0].value.text, "0.1.4");
    EXPECT_EQ(info->members[1].key, "configured");
    EXPECT_TRUE(info->members[1].value.is_bool());

    // Empty input normalizes to empty lists and zero duplicates rather than to an error.
    auto normalized = call(nullptr, "normalize_input", R"({"input":""})");
    EXPECT_TRUE(normalized.ok);
    EXPECT_EQ(normalized.json, R"({"itemIds":[],"rejected":[],"duplicateCount":0})");

    auto bootstrap = call(nullptr, "bootstrap");
    EXPECT_FALSE(bootstrap.ok);
    EXPECT_EQ(bootstrap.json,
        util::json::quoted("state not managed for field `state` on command `bootstrap`. You must call `.manage()` "
                           "before using this command"));
}

TEST(Dispatch, TaskCommandsAnswerFromTheRuntime)
{
    auto app = ts::make_test_app();
    // Several tasks at once each answer exactly once.
    std::vector<AnswerSlot> slots(16);
    // All sixteen commands are sent before any answer is awaited, so the tasks are in flight
    // together. Even indices send refresh_history and odd ones send list_jobs.
    for (std::size_t i = 0; i < slots.size(); ++i)
        shell::invoke_handler(app->state,
            shell::CommandMessage { i % 2 ? "list_jobs" : "refresh_history", "{}", slots[i].resolver(), {} });
    for (std::size_t i = 0; i < slots.size(); ++i) {
        auto answer = slots[i].wait();
        ASSERT_TRUE(answer);
        // Signed out: the list is empty and the refresh asks for a sign-in.
        EXPECT_EQ(answer->ok, i % 2 == 1);
        EXPECT_EQ(answer->json, i % 2 ? "[]" : util::json::quoted("请先登录"));
        EXPECT_EQ(slots[i].count(), 1);
    }
}

// An empty subclass, so these tests run as a suite of their own over the signed-in fixture.
class DispatchSignedIn : public ts::SignedInApp { };

// A failed command's answer is its user message as a JSON string, also for the failure the page acts
// on: a withdrawal the service refuses as started, which the page knows by its text alone. Each row is
// one way the service says so.
TEST_F(DispatchSignedIn, EveryFailureIsItsTextAsAJsonString)
{
    struct Row {
        std::string_view name;
        unsigned status; // 0: the service's own answer, no script
        std::string body;
    };
    Row const rows[] = {
        { "a started job, answered by the service itself", 0, "" },
        { "the code in an envelope of status 200", 200,
            R"({"ok":false,"error":{"code":"COLLECTION_QUEUE_ALREADY_STARTED"}})" },
        { "the code beside the service's own words, quotes and all", 409,
            R"({"ok":false,"error":{"code":"COLLECTION_QUEUE_ALREADY_STARTED","message":"say \"no\""}})" },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row adds its own running job, so a reply scripted for one job id never reaches
        // another row.
        auto job_id = add_service_job(R"({"status":"RUNNING"})");
        // Status 0 leaves the queue-cancel path unscripted, so the service's own refusal is what
        // the shell sees. The other rows script that path with the row's status and body.
        if (row.status != 0)
            service->script(R"({"path":"/api/collection-jobs/)" + job_id + R"(/queue-cancel","status":)"
                + std::to_string(row.status) + R"(,"json":)" + row.body + "}");
        auto answer = call(app->state, "cancel_queued_job", R"({"jobId":")" + job_id + R"("})");
        EXPECT_FALSE(answer.ok);
        // All three rows expect the same shell text. The service's own message in the third row is
        // not passed through.
        EXPECT_EQ(answer.json, util::json::quoted("任务已经开始下发，不能再撤销排队"));
    }
}
