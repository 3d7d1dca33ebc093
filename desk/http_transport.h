// The dashboard's HTTP transport: one event loop on one thread of its own
// (Boost.Beast on Boost.Asio) that reads requests within fixed limits,
// answers only requests addressed to this server by name, and keeps the
// browsers' event streams. What is served comes from a handler given by the
// web state (desk/http_server.cpp); the transport knows nothing of units.
//
// The limits are the server's interface: a client that breaks one gets a
// one-line answer and loses its connection, and what it costs the host stays
// bounded whatever it sends or however slowly.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// A stream whose browser stops reading is dropped by its rule.
#include "desk/http_stall.h"

namespace desk {

// The whole header block (request line and fields) and its number of fields:
// beyond either, 431 before more is read.
constexpr std::size_t kMaxHeaderBytes = 16 * 1024;
constexpr std::size_t kMaxHeaderFields = 100;
// The largest body, chunked or not, on any path: beyond it, 413.
constexpr std::size_t kMaxBodyBytes = 64 * 1024;
// From a connection's first byte (or the end of its last answer) to the end
// of the next request's header: a client that trickles is closed.
constexpr auto kHeaderDeadline = std::chrono::seconds(5);
// The body, once its header is in, and an answer's whole write.
constexpr auto kBodyDeadline = std::chrono::seconds(5);
constexpr auto kAnswerDeadline = std::chrono::seconds(10);
// Connections kept at once, well inside the default limit of 1024 open
// files. When all are taken, a new one closes the oldest that has yet to
// finish a request's header or body; when none has, the new one is closed.
constexpr std::size_t kMaxConnections = 128;
// Event streams open at once; beyond it, 503 with Retry-After.
constexpr std::size_t kMaxEventStreams = 8;
constexpr int kStreamRetrySeconds = 2;
// What a stream's browser may fall behind by before it is dropped (it
// reconnects by itself and starts over from /api/units).
constexpr std::size_t kMaxQueuedEvents = 1024;
constexpr std::size_t kMaxQueuedBytes = 1 << 20;

// One request, as the web state needs it.
struct WebRequest {
    std::string method;  // "GET", "POST", ...
    std::string path;    // without the query
    std::string query;   // after '?', still encoded
    std::string body;
    std::string content_type;
    std::string origin;                    // "" when none
    std::string accept_encoding;
    std::vector<std::string> own_origins;  // "http://127.0.0.1:8080", ...: this server's
};

struct WebAnswer;
// An answer that another thread works out (a history query), so that the
// loop goes on serving everyone else meanwhile.
struct LaterAnswer {
    // Once, from any thread; an answer whose client has gone is dropped.
    std::function<void(WebAnswer)> done;
    // True once the client has closed its connection or the server stops:
    // the work behind the answer may end there.
    std::shared_ptr<const std::atomic<bool>> gone;
};

struct WebAnswer {
    int status = 200;
    std::string type = "text/plain; charset=utf-8";
    std::string body;
    std::string cache;    // Cache-Control, "" for none
    bool stream = false;  // open an event stream instead of answering
    bool fixed = false;   // the same body for this path all run long: compressed once
    int retry_after = 0;  // seconds, for a Retry-After; 0 for none
    // Set: the answer comes later instead, through this (on the loop's thread).
    std::function<void(LaterAnswer)> later{};
    std::string encoding = "";  // Content-Encoding of a body the handler coded itself, "" for none

    static WebAnswer Line(int status, const std::string& line)
    {
        return {status, "text/plain; charset=utf-8", line + "\n", "", false, false};
    }
};

struct TransportOptions {
    std::string address = "127.0.0.1";
    int port = 0;                    // 0: any free port
    std::vector<std::string> names;  // more Host names this server answers to, for a bind off loopback
    std::function<WebAnswer(const WebRequest&)> handle;  // on the transport's thread
    std::function<void(int open)> streams;               // the number of event streams, when it changes
    std::function<void()> dropped;                       // a stream dropped for not keeping up
};

class HttpTransport {
public:
    explicit HttpTransport(TransportOptions options);
    ~HttpTransport();
    HttpTransport(const HttpTransport&) = delete;
    HttpTransport& operator=(const HttpTransport&) = delete;

    // Binds and runs the loop on its own thread; throws std::runtime_error
    // "listen on ADDR:PORT: REASON" when it cannot listen.
    void Start();
    // Closes every connection and ends the loop, whatever the clients do.
    void Stop();
    int Port() const;

    // Any thread: whether an event stream is open, so that an event is only
    // written when someone is watching.
    bool Watched() const;
    // Any thread: one event for every open stream; a stream whose backlog is
    // full is dropped instead of waited for.
    void Publish(std::shared_ptr<const std::string> event);

private:
    friend class HttpSession;
    friend class EventStreamSession;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace desk
