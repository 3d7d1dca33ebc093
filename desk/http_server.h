// The desk host's web side: the dashboard page, its live events (/events),
// the JSON API (/api/units, /api/trend, /api/history), the Prometheus
// metrics (/metrics) and, when asked for, commands from the page. It is an
// observer of the same cycles the terminal view shows: the polling thread
// copies each event in under a mutex and goes on, the transport's thread
// (desk/http_transport.h, where the server's limits are) writes to the
// browsers. A browser that stops reading loses its stream; it never holds up
// a cycle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "desk/command.h"
#include "desk/observer.h"

namespace desk {

// The trend's memory, shared over the units: each unit keeps at most
// min(trend_points, trend_bytes / (units * kTrendPointBytes)) records, and
// only as many as it has been given.
constexpr std::size_t kTrendBytes = 16 << 20;
extern const std::size_t kTrendPointBytes;

struct HttpOptions {
    std::string address = "127.0.0.1";
    int port = 0;                                      // 0: any free port
    bool commands = false;                             // the page may send commands
    std::size_t trend_points = 3600;                   // records kept per unit for the trend chart, at most
    std::size_t trend_bytes = kTrendBytes;             // what the trend of all units may take together
    std::vector<std::string> names;                    // Host names this server answers to besides its address
    std::string history_path;                          // the run's --history file, read-only here; "" for none
    std::vector<std::pair<int, std::uint32_t>> units;  // (slave, data id) in polling order
    std::vector<const kelvra::Profile*> profiles;      // per unit as in `units`; null: none
    std::string line;                                  // the line's name: its device or HOST:PORT
    int interval_ms = 1000;                            // the poll rounds' interval
    bool metrics_raw = false;                          // /metrics keeps raw registers of units with a profile
};

// 127.0.0.0/8, ::1 and localhost.
bool IsLoopback(const std::string& address);

class HttpServer final : public Observer {
public:
    explicit HttpServer(HttpOptions options);
    ~HttpServer() override;
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds and serves on threads of its own; throws std::runtime_error
    // naming the address when it cannot listen.
    void Start();
    // Ends every event stream and waits for the server's threads.
    void Stop();
    // "http://127.0.0.1:8080/", once started.
    std::string Url() const;

    // For the runner, after a unit's cycle: what the page asked of it.
    std::vector<desk::Command> TakeCommands(int slave);

    void Record(const UnitCycle& unit, const CycleFacts& facts) override;
    void Missed(const UnitCycle& unit, std::uint64_t cycle, const std::string& request,
                const Miss& why) override;
    void Command(const CommandFacts& facts) override;
    void Summary(const UnitCycle& unit, const RunTally& tally) override;
    void Note(const UnitCycle* unit, const std::string& kind, const std::string& text) override;
    void Line(const LineFacts& facts) override;
    void Round(const RoundFacts& facts) override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace desk
