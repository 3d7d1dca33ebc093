/*
 * Runs history queries on a fixed set of threads and refuses one at once when none is free. Try
 * counts a task as busy when it queues it, and Work takes it, runs it without the lock and counts
 * it off with its outcome. Stop, which the destructor calls too, ends the workers before the
 * members they use go away.
 */
#include "desk/history_queries.h"

namespace desk {

QueryPool::QueryPool(std::size_t threads) : threads_(threads)
{
    // Started at once and kept: a thread waiting costs nothing but its stack.
    for (std::size_t i = 0; i < threads_; ++i) workers_.emplace_back([this] { Work(); });
}

QueryPool::~QueryPool() { Stop(); }

bool QueryPool::Try(Job job, std::shared_ptr<const std::atomic<bool>> gone)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // busy_ includes tasks no worker has picked up yet: with 2 threads, a third query is
        // refused until one of the first two ends.
        if (stopping_ || busy_ >= threads_) {
            ++refused_;
            return false;
        }
        ++busy_;
        tasks_.push_back({std::move(job), std::move(gone)});
    }
    wake_.notify_one();
    return true;
}

void QueryPool::Work()
{
    for (;;) {
        Task task;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
            if (tasks_.empty()) return;  // stopping
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        const auto stop = [this, &task] { return stopping_.load() || (task.gone && task.gone->load()); };
        bool answered = false;
        try {
            answered = task.job(stop);
        } catch (...) {
            // A job answers its own failures; what escapes counts as not answered.
        }
        std::lock_guard<std::mutex> lock(mutex_);
        --busy_;
        ++(answered ? answered_ : cancelled_);
    }
}

void QueryPool::Stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        // Queued tasks will have no worker to count them off. With one running and one queued,
        // busy_ goes from 2 to 1, and Work takes it to 0.
        busy_ -= tasks_.size();
        tasks_.clear();
    }
    wake_.notify_all();
    // joinable() is false after a first Stop, so the destructor may call it again.
    for (std::thread& t : workers_)
        if (t.joinable()) t.join();
}

std::string QueryPool::MetricsText() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const std::size_t running = busy_;
    return "# HELP orvane_history_queries_total History queries of the page's API, by how they ended.\n"
           "# TYPE orvane_history_queries_total counter\n"
           "orvane_history_queries_total{outcome=\"answered\"} " + std::to_string(answered_) + "\n"
           "orvane_history_queries_total{outcome=\"cancelled\"} " + std::to_string(cancelled_) + "\n"
           "orvane_history_queries_total{outcome=\"refused\"} " + std::to_string(refused_) + "\n"
           "# HELP orvane_history_queries_running History queries running now, at most " +
           std::to_string(threads_) + ".\n"
           "# TYPE orvane_history_queries_running gauge\n"
           "orvane_history_queries_running " + std::to_string(running) + "\n";
}

}  // namespace desk
