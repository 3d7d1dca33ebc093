// One connection's plain requests: each read within the limits, checked
// for this server's name, handed to the web state and answered in turn;
// a request for the event stream gives the connection to an
// EventStreamSession instead.
#pragma once

#include <array>
#include <atomic>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desk/http_loop.h"

namespace desk {

class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    enum class Phase { Header, Body, Later, Answer, Closing };

    HttpSession(HttpTransport::Impl& t, tcp::socket socket);
    ~HttpSession();

    Phase phase() const { return phase_; }
    void Start() { ReadHeader(); }
    void Close();

private:
    void OwnHosts(const tcp::endpoint& local);
    void ReadHeader();
    void OnHeader(beast::error_code ec);
    void OnRequest(beast::error_code ec);
    void AwaitLater(WebAnswer a, WebRequest r);
    void WatchGone();
    void Deliver(WebAnswer a, const WebRequest& r);
    void Answer(WebAnswer a, bool keep_alive);
    void Refuse(int status, const std::string& line);
    void Linger();
    void Drain();
    void Fail(beast::error_code ec, const char* part);
    void OpenStream();

    HttpTransport::Impl& t_;
    std::list<HttpSession*>::iterator place_;
    beast::tcp_stream stream_;
    // Large enough for a whole request at its limits, never more.
    beast::flat_buffer buffer_{kMaxHeaderBytes + kMaxBodyBytes + 4096};
    std::optional<http::request_parser<http::string_body>> parser_;
    std::vector<std::string> hosts_;  // "127.0.0.1:8080", ...: the Host values that name this server
    std::array<char, 4096> scratch_{};
    Phase phase_ = Phase::Header;
    bool keep_alive_ = false;
    bool head_only_ = false;

    std::shared_ptr<std::atomic<bool>> gone_;  // while an answer comes later
};

}  // namespace desk
