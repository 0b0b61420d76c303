// How long the last acknowledgement of a burst of job events takes to reach the service.
//
// Method. A WebSocket server of Beast's over TLS on loopback (tests/support/websocket_server.h) stands
// in for the service and is the tap: it writes a burst of 16 event-sized text frames in one write,
// notes the time, and notes when the 16th answer arrives; then it waits 20 ms and sends the next burst.
// Its own socket sends without delay, so that only the client's decides when the answers arrive.
// The client is the program's realtime WebSocket (realtime::details::WebSocket, connected as the
// realtime session connects it): it reads the burst's frames, then writes one acknowledgement-sized
// text frame per event, each write awaited before the next, as the session writes JOB_EVENT_ACK for
// the events its event writer hands back after a commit. No store is involved: the figure is the time
// the acknowledgements spend between the client's writes and the service, which the store's pace
// does not change. The delay of a burst is the time from its write to the arrival of its last
// acknowledgement.
//
// Anchor, in the same run, alternating with the client round by round (5 rounds of 10 bursts each):
// the same client on a connection whose TCP_NODELAY is cleared after connecting, as the realtime
// socket was before it set the option. With Nagle's algorithm on, every acknowledgement behind the
// first waits until the service's kernel acknowledges the first, which at the end of a burst (nothing
// more to send back) it delays, some 40 ms on Linux.
//
// Target: the client's median delay at most 5 ms (a socket without TCP_NODELAY shows the anchor's
// ~40 ms and misses it) and at most a quarter of the anchor's median. When the anchor itself shows no
// stall (under 20 ms), this machine's TCP does not delay its acknowledgements and the ratio says
// nothing; that is printed, and only the 5 ms target is judged.
#include "common/measure.h"
#include "realtime/details/websocket.h"
#include "support/service.h"
#include "support/websocket_server.h"

#include <boost/asio/this_coro.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace net = boost::asio;
using namespace tolvaren;
using bench::Better;

namespace {

constexpr int kRounds = 5;
constexpr int kBurstsPerRound = 10;
constexpr int kEventsPerBurst = 16;
constexpr std::size_t kAckSize = 180; // a JOB_EVENT_ACK envelope is about this long

enum class NoDelay { AsConnected, Cleared };

// One connection's client side of a plan: reads each burst, then acknowledges each of its events.
// False when the connection failed.
net::awaitable<bool> acknowledge_bursts(std::string url, std::uint16_t port, NoDelay no_delay)
{
    auto executor = co_await net::this_coro::executor;
    auto connected = co_await realtime::details::WebSocket::connect(executor, std::move(url));
    if (!connected)
        co_return false;
    auto& socket = **connected;
    if (no_delay == NoDelay::Cleared) {
        int const fd = testing::client_socket_to(port);
        int const off = 0;
        if (fd < 0 || setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &off, sizeof off) != 0)
            co_return false;
    }
    std::string const ack(kAckSize, 'a');
    for (int burst = 0; burst < kBurstsPerRound; ++burst) {
        for (int event = 0; event < kEventsPerBurst; ++event) {
            auto frame = co_await socket.read();
            if (frame.kind != realtime::details::Frame::Kind::Text)
                co_return false;
        }
        for (int event = 0; event < kEventsPerBurst; ++event) {
            auto written = co_await socket.write_text(ack);
            if (!written)
                co_return false;
        }
    }
    // Every acknowledgement has arrived once the server says so; only then does the socket go.
    auto done = co_await socket.read();
    socket.abort();
    co_return done.kind == realtime::details::Frame::Kind::Text&& done.data == "done";
}

// The delays of one round's bursts, in milliseconds; empty on failure.
std::vector<double> run_round(testing::LoopbackWebSocketServer& server, NoDelay no_delay)
{
    testing::BurstPlan plan;
    plan.bursts = kBurstsPerRound;
    plan.events = kEventsPerBurst;
    plan.pause = std::chrono::milliseconds(20);
    auto times = server.serve_bursts(plan);
    if (!testing::run_awaitable(acknowledge_bursts(server.url(), server.port(), no_delay)))
        return {};
    std::vector<double> delays;
    for (auto delay : times.get().last_answer_after)
        delays.push_back(std::chrono::duration<double, std::milli>(delay).count());
    return delays;
}

} // namespace

int main()
{
    testing::trust_development_ca();
    testing::LoopbackWebSocketServer server;
    std::vector<double> ours;
    std::vector<double> anchor;
    for (int round = 0; round < kRounds; ++round) {
        for (auto no_delay : { NoDelay::AsConnected, NoDelay::Cleared }) {
            auto delays = run_round(server, no_delay);
            if (delays.size() != kBurstsPerRound) {
                std::fprintf(stderr, "a round against the loopback server failed\n");
                return 1;
            }
            auto& into = no_delay == NoDelay::AsConnected ? ours : anchor;
            into.insert(into.end(), delays.begin(), delays.end());
        }
    }
    auto const ours_median = bench::median(ours);
    auto const anchor_median = bench::median(anchor);
    std::printf("last acknowledgement of a burst of %d events, median of %d bursts: client %.2f ms "
                "(slowest %.2f), TCP_NODELAY cleared %.2f ms\n",
        kEventsPerBurst, kRounds * kBurstsPerRound, ours_median, *std::max_element(ours.begin(), ours.end()),
        anchor_median);
    bool const within = ours_median <= 5.0;
    std::printf("client median %.2f ms (target <= 5.00 ms) %s\n", ours_median, within ? "met" : "MISSED");
    bench::Verdict verdict;
    verdict.met = within;
    if (anchor_median >= 20.0)
        verdict.line("last acknowledgement of a burst", ours_median, "the same socket with TCP_NODELAY cleared",
            anchor_median, "ms", Better::Lower, 0.25);
    else
        std::printf("the anchor shows no delayed-ACK stall here (%.2f ms): the ratio is not judged\n", anchor_median);
    return verdict.met ? 0 : 2;
}
