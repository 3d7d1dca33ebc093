// What the dashboard's answers cost orvane-host with a full line of 247
// units, each read through the simulated unit's profile: /api/units, a
// unit's trend at its fullest and /metrics, each asked for again and again
// on one kept connection over loopback (the transport's plain session and
// the JSON written); a record's event as the polling thread writes it, and
// events through a page's open stream.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "bench/heap_counter.h"
#include "desk/http_server.h"
#include "desk/json_lines.h"
#include "record/profile.h"

namespace {

using orvane_bench::HeapNow;
using orvane_bench::HeapTally;

constexpr int kUnits = 247;

struct Line {
    kelvra::Profile profile = kelvra::LoadProfile(KELVRA_SOURCE_DIR "/desk/examples/kelvra-sim-profile.json");
    std::vector<desk::UnitCycle> units;
    desk::CycleFacts facts;

    Line()
    {
        const auto bytes = kelvra::MakeRecord(258, 100, {60});
        for (int s = 1; s <= kUnits; ++s) {
            desk::UnitCycle& u = units.emplace_back();
            u.slave = s;
            u.data_id = static_cast<std::uint32_t>(s);
            u.reported.fill(-1);
            u.profile = &profile;
            std::copy(bytes.begin(), bytes.end(), u.published.begin());
            u.record = kelvra::Decode(bytes.data(), bytes.size());
        }
        facts.cycle = 1;
        facts.cycle_ms = 187.5;
        facts.wire_floor_ms = 186.8;
    }

    desk::HttpOptions Options() const
    {
        desk::HttpOptions o;
        o.line = "/dev/ttyUSB0";
        for (const desk::UnitCycle& u : units) {
            o.units.emplace_back(u.slave, u.data_id);
            o.profiles.push_back(&profile);
        }
        return o;
    }
};

// One kept connection to the server on 127.0.0.1.
class Client {
public:
    explicit Client(int port)
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(static_cast<std::uint16_t>(port));
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0)
            throw std::runtime_error("connect to the bench's server");
        host_ = "127.0.0.1:" + std::to_string(port);
    }
    ~Client() { close(fd_); }

    void Send(const std::string& target, const std::string& extra = "")
    {
        const std::string req = "GET " + target + " HTTP/1.1\r\nHost: " + host_ + "\r\n" + extra + "\r\n";
        if (write(fd_, req.data(), req.size()) != static_cast<ssize_t>(req.size()))
            throw std::runtime_error("write");
    }

    // The whole answer to a plain request: its body's size.
    std::size_t Get(const std::string& target, const std::string& extra = "")
    {
        Send(target, extra);
        std::string got;
        std::size_t end = std::string::npos, length = 0;
        char buf[64 * 1024];
        while (true) {
            const ssize_t n = read(fd_, buf, sizeof buf);
            if (n <= 0) throw std::runtime_error("read");
            got.append(buf, static_cast<std::size_t>(n));
            if (end == std::string::npos && (end = got.find("\r\n\r\n")) != std::string::npos) {
                const std::size_t at = got.find("Content-Length: ");
                length = std::stoul(got.substr(at + 16));
                end += 4;
            }
            if (end != std::string::npos && got.size() >= end + length) return length;
        }
    }

    int fd() const { return fd_; }

private:
    int fd_ = -1;
    std::string host_;
};

void Ask(benchmark::State& state, const std::string& target, const std::string& extra, bool trend)
{
    Line line;
    desk::HttpServer server(line.Options());
    server.Start();
    const int port = std::stoi(server.Url().substr(server.Url().rfind(':') + 1));
    // Unit 1's trend at its fullest.
    for (int i = 0; i < (trend ? 4000 : 1); ++i)
        for (const desk::UnitCycle& u : line.units)
            if (trend ? u.slave == 1 : true) server.Record(u, line.facts);
    Client client(port);
    std::size_t bytes = 0;
    const HeapTally start = HeapNow();
    for (auto _ : state) bytes = client.Get(target, extra);
    const HeapTally t = HeapNow() - start;
    state.counters["allocs"] = benchmark::Counter(static_cast<double>(t.allocations), benchmark::Counter::kAvgIterations);
    state.counters["body_bytes"] = static_cast<double>(bytes);
    server.Stop();
}

void BM_Units(benchmark::State& state) { Ask(state, "/api/units", "", false); }
BENCHMARK(BM_Units)->Unit(benchmark::kMicrosecond);

void BM_UnitsGzip(benchmark::State& state) { Ask(state, "/api/units", "Accept-Encoding: gzip\r\n", false); }
BENCHMARK(BM_UnitsGzip)->Unit(benchmark::kMicrosecond);

void BM_Trend(benchmark::State& state) { Ask(state, "/api/trend?unit=1&registers=1,2,26", "", true); }
BENCHMARK(BM_Trend)->Unit(benchmark::kMicrosecond);

void BM_TrendValues(benchmark::State& state)
{
    Ask(state, "/api/trend?unit=1&values=return_air_temperature,supply_air_temperature", "", true);
}
BENCHMARK(BM_TrendValues)->Unit(benchmark::kMicrosecond);

void BM_MetricsGzip(benchmark::State& state) { Ask(state, "/metrics", "Accept-Encoding: gzip\r\n", false); }
BENCHMARK(BM_MetricsGzip)->Unit(benchmark::kMicrosecond);

// A record's event as the polling thread writes it, the unit read through
// its profile: its share of a page's event.
void BM_RecordEventText(benchmark::State& state)
{
    Line line;
    desk::JsonLines json;
    std::size_t i = 0, bytes = 0;
    const HeapTally start = HeapNow();
    for (auto _ : state) {
        bytes = json.Record(line.units[i], line.facts).size();
        i = (i + 1) % line.units.size();
    }
    const HeapTally t = HeapNow() - start;
    state.counters["allocs"] = benchmark::Counter(static_cast<double>(t.allocations), benchmark::Counter::kAvgIterations);
    state.counters["event_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RecordEventText);

// 64 records handed over and every one of their events read by a page's
// stream, one batch after another: the time from the first record to the
// last event read, per event (the transport's event-stream session and
// the loop).
void BM_StreamEvents(benchmark::State& state)
{
    constexpr std::size_t kBatch = 64;
    Line line;
    desk::HttpServer server(line.Options());
    server.Start();
    const int port = std::stoi(server.Url().substr(server.Url().rfind(':') + 1));
    // What each batch sends at the least: its events without the chunks' framing.
    desk::JsonLines json;
    std::uint64_t batch_bytes = 0;
    for (std::size_t k = 0; k < kBatch; ++k)
        batch_bytes += std::strlen("event: record\ndata: ") + json.Record(line.units[k], line.facts).size() + 2;
    Client client(port);
    client.Send("/events");
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> read_bytes{0};
    std::thread reader([&] {
        char buf[64 * 1024];
        while (!stop) {
            const ssize_t n = recv(client.fd(), buf, sizeof buf, 0);
            if (n <= 0) break;
            read_bytes += static_cast<std::uint64_t>(n);
        }
    });
    // The stream is open once its head came.
    while (read_bytes < 100) std::this_thread::yield();
    for (auto _ : state) {
        const std::uint64_t from = read_bytes;
        for (std::size_t k = 0; k < kBatch; ++k) server.Record(line.units[k], line.facts);
        while (read_bytes < from + batch_bytes) std::this_thread::yield();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
    stop = true;
    server.Stop();
    reader.join();
}
BENCHMARK(BM_StreamEvents)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
