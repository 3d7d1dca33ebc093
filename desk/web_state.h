// What the web side knows of the run, shared by its parts: the units'
// state and trend that /api/units and /api/trend read (desk/web_units.cpp,
// desk/web_trend.cpp), the history's answers (desk/web_history.cpp), the
// page's commands, and the events handed to the transport
// (desk/http_server.cpp).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desk/command_queue.h"
#include "desk/history_queries.h"
#include "desk/http_server.h"
#include "desk/http_transport.h"
#include "desk/json_lines.h"
#include "desk/metrics.h"
#include "desk/web_query.h"
#include "desk/web_trend_ring.h"

namespace desk {

// What /api/units tells of a unit.
struct UnitFacts {
    int slave = 0;
    std::uint32_t data_id = 0;
    std::uint64_t completed = 0, missed = 0;
    double cycle_ms = 0, wire_floor_ms = 0;
    std::uint64_t last_missed_cycle = 0;
    std::string last_missed_request;
    Miss last_missed_why;
    // When the last record came, so that a page loaded later tells its age
    // by the host's clock rather than by the unit's stamp.
    std::chrono::steady_clock::time_point last_at;
    // The last record as the runner had it; its JSON object is written only
    // when a browser asks, so a host nobody watches pays nothing for it.
    std::optional<std::pair<UnitCycle, CycleFacts>> last;
};

struct UnitState {
    UnitFacts facts;
    TrendRing trend;
    const kelvra::Profile* profile = nullptr;

    UnitState(int slave, std::uint32_t data_id, std::size_t points, const kelvra::Profile* p)
        : trend(points), profile(p)
    {
        facts.slave = slave;
        facts.data_id = data_id;
    }
};

// Commands from the page waiting for their units' cycles, at most.
constexpr std::size_t kPendingCommands = 16;

// A JSON answer the page reads afresh each time.
inline WebAnswer JsonAnswer(std::string body)
{
    return {200, "application/json", std::move(body), "no-store", false, false};
}

struct HttpServer::Impl {
    HttpOptions options;
    std::size_t trend_points = 0;  // per unit, within the trend's memory
    std::string token;             // "" without commands
    std::string page;              // index.html with the token in
    Metrics metrics{options.units, options.line, options.interval_ms, options.metrics_raw};
    JsonLines json;  // polling thread only
    CommandQueue commands{kPendingCommands};
    QueryPool queries;  // stopped before the transport goes: its answers go through the loop

    std::mutex mutex;  // guards what follows
    std::vector<UnitState> units;
    LineFacts line;                 // up until the runner says otherwise
    std::deque<std::string> notes;  // the latest, oldest first, each as its event's object

    // Last: its thread calls into what is above until it is stopped.
    std::optional<HttpTransport> transport;

    explicit Impl(HttpOptions o);

    UnitState* Find(int slave)
    {
        for (UnitState& u : units)
            if (u.facts.slave == slave) return &u;
        return nullptr;
    }

    // A note for pages that load later; under the mutex.
    void Keep(const std::string& object);

    // Hands one event to every browser. The event is only written once
    // someone is watching: most runs have no browser at all.
    template <typename Write>
    void Publish(const char* kind, Write write)
    {
        if (!transport || !transport->Watched()) return;
        const std::string& object = write();
        // Made once, in one piece, and shared by every stream's queue.
        auto event = std::make_shared<std::string>();
        event->reserve(std::strlen(kind) + object.size() + 16);
        event->append("event: ").append(kind).append("\ndata: ").append(object).append("\n\n");
        transport->Publish(std::move(event));
    }

    WebAnswer Route(const WebRequest& req);
    WebAnswer ServeUnits();
    WebAnswer ServeTrend(const WebQuery& query);
    WebAnswer ServeHistory(const WebQuery& query);
    WebAnswer ServeCommand(const WebRequest& req);
};

}  // namespace desk
