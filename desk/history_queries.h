// The web server's history queries, each on a thread of a small pool of
// its own rather than on the server's one event loop: a query over a year
// of rows then holds up neither /metrics nor the page's events. Only a
// few run at once; one asked for beyond them is refused at once, to be
// asked again, rather than queued behind queries that may take seconds.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace desk {

// History queries running at once; more are answered 503 with Retry-After.
constexpr std::size_t kHistoryQueries = 2;
constexpr int kHistoryRetrySeconds = 1;

class QueryPool {
public:
    // Asked often while the query runs: true once it should end (its client
    // has gone, or the pool is stopping). The job says whether it answered.
    using Job = std::function<bool(const std::function<bool()>& stop)>;

    explicit QueryPool(std::size_t threads = kHistoryQueries);
    ~QueryPool();
    QueryPool(const QueryPool&) = delete;
    QueryPool& operator=(const QueryPool&) = delete;

    // Starts the job on a free thread; false, and the job dropped, when
    // every thread has one already or the pool is stopping. `gone` is the
    // client's.
    bool Try(Job job, std::shared_ptr<const std::atomic<bool>> gone);
    // Every running job is told to stop, and its thread waited for.
    void Stop();

    // The pool's lines for /metrics.
    std::string MetricsText() const;

private:
    struct Task {
        Job job;
        std::shared_ptr<const std::atomic<bool>> gone;
    };
    void Work();

    std::size_t threads_;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;  // guards what follows
    std::condition_variable wake_;
    std::deque<Task> tasks_;
    std::size_t busy_ = 0;  // tasks taken or waiting to be
    std::uint64_t answered_ = 0, cancelled_ = 0, refused_ = 0;
    std::vector<std::thread> workers_;
};

}  // namespace desk
