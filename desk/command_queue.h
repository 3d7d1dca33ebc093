// Commands from the web page on their way to the polling thread, which owns
// the drivers and the wire: the server's threads put them in, the runner
// takes a unit's share after that unit's cycle.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "desk/command.h"

namespace desk {

class CommandQueue {
public:
    explicit CommandQueue(std::size_t capacity) : capacity_(capacity) {}

    // False when the queue is full: the page is sending faster than the
    // units are polled.
    bool Put(int slave, Command command)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (pending_.size() >= capacity_) return false;
        pending_.emplace_back(slave, std::move(command));
        return true;
    }

    // The commands for this unit, oldest first.
    std::vector<Command> Take(int slave)
    {
        std::vector<Command> taken;
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = pending_.begin(); it != pending_.end();) {
            if (it->first == slave) {
                taken.push_back(std::move(it->second));
                it = pending_.erase(it);
            } else {
                ++it;
            }
        }
        return taken;
    }

private:
    std::mutex mutex_;
    std::deque<std::pair<int, Command>> pending_;
    std::size_t capacity_;
};

}  // namespace desk
