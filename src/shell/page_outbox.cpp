/*
 * Keeps a deque plus in-flight and closed flags. push may overwrite only the back entry, take_next
 * moves the front out and marks it in flight until finished, and close empties the queue and
 * blocks both.
 */
#include "shell/page_outbox.h"

#include <utility>

namespace tolvaren::shell {

namespace {

bool supersedes(PageMessage const& later, PageMessage const& waiting)
{
    // Both must be events with a job id; an answer or channel message never merges, even one that
    // carries a job id.
    return later.job_id && waiting.job_id && later.kind == PageMessage::Kind::event
        && waiting.kind == PageMessage::Kind::event && later.name == waiting.name && *later.job_id == *waiting.job_id;
}

} // namespace

void PageOutbox::push(PageMessage message)
{
    if (m_closed)
        return;
    if (!m_queue.empty() && supersedes(message, m_queue.back())) {
        m_queue.back() = std::move(message);
        return;
    }
    m_queue.push_back(std::move(message));
}

std::optional<PageMessage> PageOutbox::take_next()
{
    if (m_closed || m_in_flight || m_queue.empty())
        return std::nullopt;
    PageMessage next = std::move(m_queue.front());
    m_queue.pop_front();
    m_in_flight = true;
    return next;
}

void PageOutbox::finished() { m_in_flight = false; }

std::optional<PageMessage> PageOutbox::take_next_call()
{
    // Consecutive answers are run and finished in one pass; the first event or channel message
    // stops the loop and stays in flight.
    while (auto message = take_next()) {
        if (message->kind != PageMessage::Kind::answer)
            return message;
        message->answer();
        finished();
    }
    return std::nullopt;
}

void PageOutbox::close()
{
    m_closed = true;
    m_queue.clear();
}

} // namespace tolvaren::shell
