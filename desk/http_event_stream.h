// One browser's event stream, on a connection a plain session handed over:
// the stream's head, then each event Publish queued for it, a heartbeat in
// silence, until the browser goes, falls too far behind or stops reading.
#pragma once

#include <array>
#include <chrono>
#include <deque>
#include <list>
#include <memory>
#include <string>

#include "desk/http_loop.h"

namespace desk {

class EventStreamSession : public std::enable_shared_from_this<EventStreamSession> {
public:
    EventStreamSession(HttpTransport::Impl& t, tcp::socket socket);
    ~EventStreamSession();

    // Takes a place among the streams (the plain session saw there was one)
    // and writes the stream's head.
    void Start();
    void Close();
    // From Publish, through the loop: events are waiting.
    void Wake();

private:
    using Events = std::deque<std::shared_ptr<const std::string>>;

    void Pump();
    void Finish();
    void WriteEvents(Events events);
    void WatchForClose();
    void WatchPeer();
    void EndStream(bool stalled);

    HttpTransport::Impl& t_;
    std::list<EventStreamSession*>::iterator place_;
    beast::tcp_stream stream_;
    std::array<char, 4096> scratch_{};
    bool closing_ = false;
    std::shared_ptr<StreamQueue> queue_;
    net::steady_timer timer_;
    net::steady_timer watch_;  // WatchPeer's
    StallWatch stall_;
    bool writing_ = false;
    std::chrono::steady_clock::time_point written_{};
};

}  // namespace desk
