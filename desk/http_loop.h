// What the transport's parts share on its loop's thread: the loop itself,
// the connections open, the event streams' queues that Publish fills from
// other threads, and the few things every answer carries. The transport
// (desk/http_transport.cpp) accepts and ends connections; a plain session
// (desk/http_session.h) reads requests and answers them, and hands its
// socket to an event-stream session (desk/http_event_stream.h) when a
// request asks for the stream.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "desk/http_transport.h"
#include "desk/web_coding.h"

namespace desk {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

class HttpSession;
class EventStreamSession;

// One browser's event stream: what it has yet to be sent. Guarded by the
// transport's stream mutex.
struct StreamQueue {
    std::deque<std::shared_ptr<const std::string>> events;
    std::size_t bytes = 0;
    bool dropped = false;
    bool woken = false;  // a wake-up is already on its way to the loop
};

struct HttpTransport::Impl {
    TransportOptions options;
    // Declared before the loop, so that they outlive it: destroying the
    // loop ends the sessions its handlers still hold, and each leaves its
    // list. Both the loop's own, oldest first.
    std::list<HttpSession*> sessions;
    std::list<EventStreamSession*> stream_sessions;
    bool closing = false;
    net::io_context loop{1};
    tcp::acceptor acceptor{loop};
    net::steady_timer accept_pause{loop};
    std::thread thread;
    int port = 0;

    mutable std::mutex stream_mutex;  // guards what follows
    std::list<std::pair<std::shared_ptr<StreamQueue>, std::weak_ptr<EventStreamSession>>> streams;
    bool stopping = false;

    // The loop's own: the fixed answers, each path's body once compressed.
    FixedGzip compressed;

    std::mutex done_mutex;
    std::condition_variable done_wake;
    bool done = false;

    explicit Impl(TransportOptions o) : options(std::move(o)) {}

    void Accept();
    void Admit(tcp::socket socket);
    void CloseAll();
};

// The fields every answer carries, a stream's head as much as a page.
template <typename Message>
void SetCommonHeaders(Message& m)
{
    m.set(http::field::server, "orvane-host");
    m.set("X-Content-Type-Options", "nosniff");
    m.set("Content-Security-Policy",
          "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'; form-action 'self'");
}

// The status line and the fields, as Beast's serializer writes them. An
// answer goes out as this text and its body through the plain write the
// event stream's chunks take: Beast's message writer, instantiated for each
// kind of message, cost the gateway's binary some 40 KB for the same bytes.
std::string HeaderText(const http::response_header<>& h);

}  // namespace desk
