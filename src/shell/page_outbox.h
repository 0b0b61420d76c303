// The messages on their way from the core to the page (application events, progress-channel
// messages and the answers to the page's command calls), with at most one of them handed to the page
// at a time. An answer waits its turn like the others, so that it never overtakes what was sent
// before it (a failed installation's answer comes after its last progress message).
//
// Handing a message over only queues a call in the page's process, which then parses and renders
// every call it was given, however many arrived meanwhile: a job that moves faster than the page can
// draw would leave the page seconds behind, still drawing states long superseded. So the next
// message goes out only once the page has finished the one before, and while it waits, a job event
// may take the place of the previous event of the same job: each carries the whole job as stored, and
// the page keeps only the latest one it receives of a job, so the earlier one would change nothing
// the later one does not.
//
// Only the last waiting message is ever replaced, and only by an event of the same name and the same
// job: a job event never overtakes any other message (a snapshot, a notice, a channel message, an
// answer, an event of another job), and nothing is ever dropped, reordered or handed over twice. The message
// already with the page is not replaced. Once the outbox is closed (the window is going away) nothing
// more is handed over and everything waiting is dropped.
//
// Not thread-safe: the shell uses it on its main thread only.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>

namespace tolvaren::shell {

struct PageMessage {
    enum class Kind { event, channel, answer };
    Kind kind { Kind::event };
    std::string name; // the event name, or the channel id in decimal
    std::string json;
    // Set on a job event: the job whose stored record it carries, which a later event of that job may
    // replace while both wait.
    std::optional<std::string> job_id;
    // An answer: finishes the page's command call with its result. It is done once run; the page
    // has nothing to finish for it.
    std::function<void()> answer;
};

class PageOutbox {
public:
    // Queues a message at the end, or puts it in the place of the last waiting one when both are
    // events of the same name for the same job. Ignored once closed.
    void push(PageMessage);

    // The next message to hand to the page, taken out of the queue and counted as with the page until
    // `finished`; nothing while one is with the page, while none waits, or once closed.
    std::optional<PageMessage> take_next();

    // The page is done with the message taken last (or it could not be handed over).
    void finished();

    // The next call to make of the page, as take_next gives it, once every answer ahead of it has
    // been given (each is done as soon as it is given).
    std::optional<PageMessage> take_next_call();

    // Drops everything waiting; from now on nothing is queued or taken.
    void close();

    bool busy() const { return m_in_flight; }
    std::size_t waiting() const { return m_queue.size(); }

private:
    std::deque<PageMessage> m_queue;
    bool m_in_flight { false };
    bool m_closed { false };
};

} // namespace tolvaren::shell
