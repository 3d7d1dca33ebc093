// The last records of one unit for its trend chart, kept in a fixed share
// of the trend's memory (desk/http_server.h).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "record/kelvra_record.h"

namespace desk {

// The last `capacity` records of one unit: when each was stamped and its
// registers. It grows as records come, up to its capacity, and then stays
// flat however long the run.
class TrendRing {
public:
    struct Point {
        std::uint16_t year = 0;
        std::uint8_t month = 0, day = 0, hour = 0, minute = 0, second = 0;
        std::array<std::uint16_t, kelvra::kRecordRegisterCount> values{};

        std::string Iso() const
        {
            kelvra::Stamp s;
            s.year = year, s.month = month, s.day = day, s.hour = hour, s.minute = minute, s.second = second;
            return s.Iso();
        }
    };

    explicit TrendRing(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

    void Add(const kelvra::Record& r)
    {
        if (points_.size() < capacity_) {
            // Grown by hand, so that a full ring holds exactly its capacity.
            if (points_.size() == points_.capacity())
                points_.reserve(std::min(capacity_, std::max<std::size_t>(16, points_.size() * 2)));
            points_.emplace_back();
        }
        Point& p = points_[next_];
        p.year = static_cast<std::uint16_t>(r.stamp.year);
        p.month = static_cast<std::uint8_t>(r.stamp.month);
        p.day = static_cast<std::uint8_t>(r.stamp.day);
        p.hour = static_cast<std::uint8_t>(r.stamp.hour);
        p.minute = static_cast<std::uint8_t>(r.stamp.minute);
        p.second = static_cast<std::uint8_t>(r.stamp.second);
        for (std::size_t i = 0; i < r.registers.size() && i < p.values.size(); ++i) p.values[i] = r.registers[i].second;
        next_ = (next_ + 1) % capacity_;
    }

    std::size_t size() const { return points_.size(); }

    // Oldest first.
    template <typename Visit>
    void ForEach(Visit visit) const
    {
        const std::size_t first = points_.size() < capacity_ ? 0 : next_;
        for (std::size_t i = 0; i < points_.size(); ++i) visit(points_[(first + i) % points_.size()]);
    }

private:
    std::size_t capacity_;
    std::vector<Point> points_;
    std::size_t next_ = 0;
};

// The memory formula in docs/dashboard-and-metrics.md counts on it.
static_assert(sizeof(TrendRing::Point) == 82, "a trend point: a packed stamp and 37 registers");

}  // namespace desk
