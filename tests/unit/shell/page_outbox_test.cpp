#include "shell/page_outbox.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

using namespace tolvaren::shell;

namespace {

// One step of the shell's use of the outbox: a message from the core, the page finishing its call,
// or the window closing. After each, the shell hands over the next message if the page is free; an
// answer is given at once, and the next message follows it.
struct Step {
    enum class Op { push, done, close } op;
    PageMessage message {};
};

Step event(std::string json) { return { Step::Op::push, { PageMessage::Kind::event, "client-event", json, {} } }; }
Step job(std::string id, std::string json)
{
    return { Step::Op::push, { PageMessage::Kind::event, "client-event", json, std::move(id) } };
}
Step channel(std::string json) { return { Step::Op::push, { PageMessage::Kind::channel, "7", json, {} } }; }
// The answer's own function tells that it was given.
Step answer(std::string tag)
{
    return { Step::Op::push, { .kind = PageMessage::Kind::answer, .json = tag } };
}
Step done() { return { Step::Op::done }; }
Step closing() { return { Step::Op::close }; }

// Runs the steps the way the shell does, then lets the page finish every call; returns the payloads
// in the order the page received them.
std::vector<std::string> run(std::vector<Step> const& steps)
{
    PageOutbox outbox;
    std::vector<std::string> received;
    auto hand_over = [&] {
        if (auto next = outbox.take_next_call()) {
            received.push_back(next->json);
            EXPECT_FALSE(outbox.take_next()) << "a second call while " << next->json << " is with the page";
        }
    };
    for (auto const& step : steps) {
        switch (step.op) {
        case Step::Op::push: {
            PageMessage message = step.message;
            if (message.kind == PageMessage::Kind::answer)
                message.answer = [&received, tag = message.json] { received.push_back(tag); };
            outbox.push(std::move(message));
            break;
        }
        case Step::Op::done:
            outbox.finished();
            break;
        case Step::Op::close:
            outbox.close();
            break;
        }
        hand_over();
    }
    for (int guard = 0; guard < 100 && (outbox.busy() || outbox.waiting() > 0); ++guard) {
        outbox.finished();
        hand_over();
    }
    EXPECT_EQ(outbox.waiting(), 0u);
    return received;
}

} // namespace

// Each row: what the core sends and when the page finishes, and what the page receives in the end.
TEST(PageOutbox, OneCallAtATimeInOrderAndOnlyTheLastWaitingJobEventIsSuperseded)
{
    struct Row {
        char const* name;
        std::vector<Step> steps;
        std::vector<std::string> received;
    };
    Row const rows[] = {
        { "messages go one at a time in the order sent",
            { event("s1"), event("n1"), channel("c1"), job("a", "a1") }, { "s1", "n1", "c1", "a1" } },
        { "a page that keeps up receives every event", { job("a", "a1"), done(), job("a", "a2"), done(), job("a", "a3") },
            { "a1", "a2", "a3" } },
        { "the event with the page is never replaced", { job("a", "a1"), job("a", "a2") }, { "a1", "a2" } },
        { "waiting events of one job collapse into the latest",
            { job("a", "a1"), job("a", "a2"), job("a", "a3"), job("a", "a4") }, { "a1", "a4" } },
        { "collapsing goes on after each call the page finishes",
            { job("a", "a1"), job("a", "a2"), job("a", "a3"), done(), job("a", "a4"), job("a", "a5") },
            { "a1", "a3", "a5" } },
        { "a snapshot between two events of a job keeps both",
            { event("s0"), job("a", "a1"), event("s1"), job("a", "a2") }, { "s0", "a1", "s1", "a2" } },
        { "a channel message between two events of a job keeps both",
            { event("s0"), job("a", "a1"), channel("c1"), job("a", "a2") }, { "s0", "a1", "c1", "a2" } },
        { "an event of another job between keeps both", { event("s0"), job("a", "a1"), job("b", "b1"), job("a", "a2") },
            { "s0", "a1", "b1", "a2" } },
        { "only the last waiting entry is looked at",
            { event("s0"), job("a", "a1"), job("b", "b1"), job("b", "b2"), job("a", "a2"), job("a", "a3") },
            { "s0", "a1", "b2", "a3" } },
        { "a job event never takes the place of a message without a job",
            { event("s0"), event("x1"), job("a", "a1"), event("x2") }, { "s0", "x1", "a1", "x2" } },
        { "an event that names no job is not superseded", { event("s0"), event("a-record"), job("a", "a1") },
            { "s0", "a-record", "a1" } },
        { "the empty job id is a job of its own", { event("s0"), job("", "e1"), job("", "e2"), job("a", "a1") },
            { "s0", "e2", "a1" } },
        { "events of another name are not superseded",
            { event("s0"),
                { Step::Op::push, { PageMessage::Kind::event, "other-event", "o1", std::string("a") } },
                job("a", "a1") },
            { "s0", "o1", "a1" } },
        { "an answer waits behind what was sent before it",
            { job("a", "a1"), channel("c1"), answer("r1"), job("a", "a2") }, { "a1", "c1", "r1", "a2" } },
        { "an answer between two events of a job keeps both",
            { event("s0"), job("a", "a1"), answer("r1"), job("a", "a2") }, { "s0", "a1", "r1", "a2" } },
        { "an answer to a free page goes at once and leaves it free",
            { answer("r1"), answer("r2"), event("s1"), job("a", "a1") }, { "r1", "r2", "s1", "a1" } },
        { "closing drops the answers still waiting", { event("s1"), answer("r1"), closing(), done() }, { "s1" } },
        { "closing drops what waits and everything after",
            { job("a", "a1"), event("s1"), job("a", "a2"), closing(), done(), event("s2"), job("a", "a3") }, { "a1" } },
        { "nothing goes out once closed, even when the page was free",
            { job("a", "a1"), done(), closing(), event("s1") }, { "a1" } },
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(run(row.steps), row.received);
    }
}

// Random runs: whatever the timing, the page receives what was sent, in order, once each, and an
// entry is left out only when the very next one sent was an event of the same job.
TEST(PageOutbox, NothingButASupersededJobEventIsEverLeftOut)
{
    std::mt19937 random(20261216);
    for (int round = 0; round < 200; ++round) {
        std::vector<Step> steps;
        std::vector<Step> sent;
        for (int i = 0; i < 60; ++i) {
            std::string payload = std::to_string(i);
            switch (random() % 5) {
            case 0:
                steps.push_back(done());
                continue;
            case 1:
                steps.push_back(event(payload));
                break;
            case 2:
                steps.push_back(job("b", payload));
                break;
            default:
                steps.push_back(job("a", payload));
                break;
            }
            sent.push_back(steps.back());
        }
        auto received = run(steps);
        SCOPED_TRACE(testing::Message() << "round " << round);
        std::size_t next = 0;
        for (std::size_t i = 0; i < sent.size(); ++i) {
            auto const& message = sent[i].message;
            if (next < received.size() && received[next] == message.json) {
                ++next;
                continue;
            }
            ASSERT_TRUE(message.job_id) << message.json << " left out";
            ASSERT_LT(i + 1, sent.size()) << "the last message " << message.json << " left out";
            EXPECT_EQ(sent[i + 1].message.job_id, message.job_id) << message.json << " left out";
        }
        EXPECT_EQ(next, received.size()) << "received out of order or twice";
    }
}
