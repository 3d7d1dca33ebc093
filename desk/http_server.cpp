/*
 * Turns each event of the run into metrics, per-unit state and JSON published to open pages, and
 * answers web requests from that state. The observer methods update the metrics and, under the
 * mutex, what later requests read, then publish after the lock is released. Requests come in
 * through Route, which Start gives the transport as its handler. A command travels the other way:
 * ServeCommand checks and queues it, and TakeCommands hands it out for its unit. Start prepares
 * the token and the page before the transport runs; Stop ends the transport before the queries.
 */
#include "desk/http_server.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>

#include "desk/command.h"
#include "desk/json_writer.h"
#include "desk/web_assets.h"
#include "desk/web_coding.h"
#include "desk/web_state.h"
#include "record/address.h"

namespace desk {
namespace {

// The host's notes a page that loads late still sees; older ones are in the
// terminal's log.
constexpr std::size_t kNotesKept = 20;

const char* const kTokenMark = "__ORVANE_TOKEN__";

// Four 32-bit draws, each printed as eight hex digits with leading zeros kept, so the token is
// always 32 characters; buf's ninth byte holds the terminating zero.
std::string NewToken()
{
    std::random_device random;
    std::string token;
    char buf[9];
    for (int i = 0; i < 4; ++i) {
        std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(random()));
        token += buf;
    }
    return token;
}

// Every byte is compared even after a difference, so the time taken does not tell how much of a
// guess was right: "ab" against "ad" leaves 0x06 in diff and nothing clears it. Only a wrong
// length returns early. Two empty strings count as equal, so the caller has to rule out an empty
// token first.
bool SameSecret(const std::string& a, const std::string& b)
{
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

}  // namespace

bool IsLoopback(const std::string& address)
{
    return address == "localhost" || address == "::1" || address.rfind("127.", 0) == 0;
}

// Defined here because TrendRing is not visible to those who include the header, which only
// declares the constant.
const std::size_t kTrendPointBytes = sizeof(TrendRing::Point);

HttpServer::Impl::Impl(HttpOptions o) : options(std::move(o))
{
    line.where = options.line;
    line.up = true;
    // The budget is split evenly over the units, the inner max keeping an empty unit list from
    // dividing by zero. With 100 units and, say, 64-byte points, 16 MiB leaves 2621 points each,
    // which then undercuts the default 3600. However small the share, a unit keeps at least one
    // point.
    const std::size_t share = options.trend_bytes / std::max<std::size_t>(options.units.size(), 1) / kTrendPointBytes;
    trend_points = std::max<std::size_t>(std::min(options.trend_points, share), 1);
    units.reserve(options.units.size());
    for (std::size_t i = 0; i < options.units.size(); ++i)
        units.emplace_back(options.units[i].first, options.units[i].second, trend_points,
                           i < options.profiles.size() ? options.profiles[i] : nullptr);
}

// The caller holds the mutex. The oldest note goes once the limit is passed, so the list never
// outgrows it.
void HttpServer::Impl::Keep(const std::string& object)
{
    notes.push_back(object);
    if (notes.size() > kNotesKept) notes.pop_front();
}

WebAnswer HttpServer::Impl::Route(const WebRequest& req)
{
    const WebQuery query(req.query);
    if (req.method == "POST") {
        if (req.path == "/api/command") return ServeCommand(req);
        return WebAnswer::Line(404, "not found");
    }
    if (req.method != "GET") return WebAnswer::Line(405, "only GET, and POST to /api/command");
    // The page carries the run's token when commands are on, so no browser or proxy is to store
    // it.
    if (req.path == "/") return {200, "text/html; charset=utf-8", page, "no-store", false, true};
    // The body stays empty: the flag set here and on no other route marks the answer as the event
    // stream.
    if (req.path == "/events") return {200, "", "", "", true, false};
    if (req.path == "/api/units") return ServeUnits();
    if (req.path == "/api/trend") return ServeTrend(query);
    if (req.path == "/api/history") return ServeHistory(query);
    if (req.path == "/metrics")
        return {200, "text/plain; version=0.0.4; charset=utf-8", metrics.Text() + queries.MetricsText(), "", false, false};
    // Reached by GET only, since POST was dealt with above; it says how to send a command instead
    // of a bare 404.
    if (req.path == "/api/command") return WebAnswer::Line(403, "commands are sent with POST from the page");
    if (req.path == "/app.js" || req.path == "/style.css" || req.path == "/chart.min.js") {
        if (const WebAsset* a = FindWebAsset(req.path)) {
            CodedBody coded = AssetBody(*a, req.accept_encoding);
            WebAnswer answer{200, a->type, std::move(coded.body), "no-cache", false, true};
            answer.encoding = std::move(coded.encoding);
            return answer;
        }
    }
    return WebAnswer::Line(404, "not found");
}

WebAnswer HttpServer::Impl::ServeCommand(const WebRequest& req)
{
    // This has to come before the token comparison: with commands off the run's token is empty,
    // and an empty one sent would match it.
    if (token.empty())
        return WebAnswer::Line(403, "commands from the page are off (start the host with --http-commands)");
    // Only the page this server sent may command a unit: the transport let
    // through only requests that name this server as their host; the
    // request must also come from its origin, which a page of another site
    // cannot forge, and carry the run's token in its body. A token in the
    // address would stay in logs and histories.
    const auto& own = req.own_origins;
    if (std::find(own.begin(), own.end(), req.origin) == own.end())
        return WebAnswer::Line(403, "Origin \"" + req.origin + "\" is not this server");
    if (WebQuery(req.query).Has("token")) return WebAnswer::Line(403, "token: send it in the body, not the address");
    const WebQuery form(req.body);
    if (!SameSecret(form.Get("token"), token)) return WebAnswer::Line(403, "token: not this run's");

    const std::string unit = form.Get("unit");
    bool known = false;
    // Compared as text with the polled ids, so "01" or "+1" is refused for unit 1, and std::stoi
    // below only meets text that std::to_string wrote.
    for (const auto& u : options.units) known = known || std::to_string(u.first) == unit;
    if (!known) return WebAnswer::Line(400, "unit: \"" + unit + "\" is not a polled unit");
    desk::Command command;
    try {
        command = ParseCommand(form.Get("command"));
    } catch (const CommandError& e) {
        return WebAnswer::Line(400, e.what());
    }
    // Copied before the command is moved into the queue, since the answer quotes it.
    const std::string given = command.given;
    if (!commands.Put(std::stoi(unit), std::move(command)))
        return WebAnswer::Line(503, "too many commands waiting for their units' cycles");
    AnswerWriter w;
    w.StartObject();
    w.Key("queued");
    w.String(given);
    w.Key("unit");
    w.Int(std::stoi(unit));
    w.EndObject();
    // 202 and not 200: the command is only waiting here until TakeCommands collects it for its
    // unit, so its outcome is not yet known.
    return {202, "application/json", w.Text(), "", false, false};
}

HttpServer::HttpServer(HttpOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

// The transport's handlers hold a reference to Impl, so it is stopped while Impl still exists.
HttpServer::~HttpServer() { Stop(); }

void HttpServer::Start()
{
    Impl& m = *impl_;
    // Token and page are settled before the transport starts, because requests read both without a
    // lock.
    if (m.options.commands) m.token = NewToken();
    const WebAsset* index = FindWebAsset("/index.html");
    m.page.assign(reinterpret_cast<const char*>(index->data), index->size);
    const auto mark = m.page.find(kTokenMark);
    // With commands off the token is empty and the mark simply disappears from the page. Only the
    // first mark is replaced.
    if (mark != std::string::npos) m.page.replace(mark, std::strlen(kTokenMark), m.token);

    TransportOptions t;
    t.address = m.options.address;
    t.port = m.options.port;
    t.names = m.options.names;
    t.handle = [&m](const WebRequest& req) { return m.Route(req); };
    t.streams = [&m](int open) { m.metrics.EventClients(open); };
    t.dropped = [&m] { m.metrics.EventClientDropped(); };
    m.transport.emplace(std::move(t));
    m.transport->Start();
}

void HttpServer::Stop()
{
    // The transport's stop closes every connection, which tells each query
    // its client has gone; the pool then waits only for their next look.
    if (impl_->transport) impl_->transport->Stop();
    impl_->queries.Stop();
}

std::string HttpServer::Url() const
{
    // A wildcard bind is no address to browse to: the first name given, or
    // the loopback address, which the server answers on every bind.
    std::string address = impl_->options.address;
    if (address == "0.0.0.0" || address == "::")
        address = !impl_->options.names.empty() ? impl_->options.names.front() : address == "::" ? "::1" : "127.0.0.1";
    // Before Start there is no transport, and the port reads 0.
    return "http://" + kelvra::JoinHostPort(address, impl_->transport ? impl_->transport->Port() : 0) + "/";
}

std::vector<desk::Command> HttpServer::TakeCommands(int slave) { return impl_->commands.Take(slave); }

void HttpServer::Record(const UnitCycle& u, const CycleFacts& f)
{
    Impl& m = *impl_;
    const kelvra::Record& r = u.record;
    m.metrics.Record(u, f, r);
    {
        std::lock_guard<std::mutex> lock(m.mutex);
        // A slave that is not among the units given at construction changes no state here, though
        // its record is still counted and published.
        if (UnitState* s = m.Find(u.slave)) {
            s->facts.last.emplace(u, f);
            s->facts.last_at = std::chrono::steady_clock::now();
            // A record with cycle 0 becomes the unit's latest and joins the trend, but neither
            // counts as a completed cycle nor replaces the last timings.
            if (f.cycle > 0) {
                ++s->facts.completed;
                s->facts.cycle_ms = f.cycle_ms;
                s->facts.wire_floor_ms = f.wire_floor_ms;
            }
            s->trend.Add(r);
        }
    }
    m.Publish("record", [&]() -> const std::string& { return m.json.Record(u, f); });
}

void HttpServer::Missed(const UnitCycle& u, std::uint64_t cycle, const std::string& request, const Miss& why)
{
    Impl& m = *impl_;
    m.metrics.Missed(u, why.fault);
    {
        std::lock_guard<std::mutex> lock(m.mutex);
        // The last good record and its timings stay as they were, so a page can show them beside
        // the miss.
        if (UnitState* s = m.Find(u.slave)) {
            ++s->facts.missed;
            s->facts.last_missed_cycle = cycle;
            s->facts.last_missed_request = request;
            s->facts.last_missed_why = why;
        }
    }
    m.Publish("missed", [&]() -> const std::string& { return m.json.Missed(u, cycle, request, why); });
}

void HttpServer::Round(const RoundFacts& f) { impl_->metrics.Round(f); }

void HttpServer::Line(const LineFacts& f)
{
    Impl& m = *impl_;
    m.metrics.Line(f);
    // Built before the lock is taken, as the same text is both kept for late pages and published.
    const std::string& object = m.json.Line(f);
    {
        std::lock_guard<std::mutex> lock(m.mutex);
        m.line = f;
        m.Keep(object);
    }
    m.Publish("line", [&]() -> const std::string& { return object; });
}

// Published only: nothing is kept, so a page opened later does not find it among the notes.
void HttpServer::Command(const CommandFacts& f)
{
    impl_->Publish("command", [&]() -> const std::string& { return impl_->json.Command(f); });
}

void HttpServer::Summary(const UnitCycle& u, const RunTally& t)
{
    impl_->Publish("summary", [&]() -> const std::string& { return impl_->json.Summary(u, t); });
}

void HttpServer::Note(const UnitCycle* u, const std::string& kind, const std::string& text)
{
    Impl& m = *impl_;
    const std::string& object = m.json.Note(u, kind, text);
    {
        std::lock_guard<std::mutex> lock(m.mutex);
        m.Keep(object);
    }
    m.Publish("note", [&]() -> const std::string& { return object; });
}

}  // namespace desk
