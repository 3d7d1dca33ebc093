/*
 * Follows the host calls of the drivers and gathers, for each unit, what its current cycle
 * published and reported. Units are added first, and OnHostCall then finds the unit by its device
 * pointer. SendSP opens a record and clears the alarm results, CheckThresholdBool fills them in,
 * and SaveDeviceHistory hands the gathered state to the save callback.
 */
#include "desk/cycle_listener.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace desk {

UnitCycle& CycleListener::Add(const void* device, int slave, std::uint32_t data_id)
{
    UnitCycle u;
    u.device = device;
    u.slave = slave;
    u.data_id = data_id;
    u.reported.fill(-1);
    units_.push_back(u);
    // last_ held an address from before units_ grew, so it is dropped; index_ holds positions,
    // which stay right.
    last_ = nullptr;
    const IndexEntry entry{device, units_.size() - 1};
    const auto at = std::lower_bound(index_.begin(), index_.end(), entry, Before);
    index_.insert(at, entry);
    return units_.back();
}

UnitCycle* CycleListener::FindIndexed(const void* device)
{
    const auto at = std::lower_bound(index_.begin(), index_.end(), IndexEntry{device, 0}, Before);
    if (at == index_.end() || at->device != device) return nullptr;
    last_ = &units_[at->unit];
    return last_;
}

void CycleListener::OnHostCall(const hostsim::Event& e)
{
    UnitCycle* u = Find(e.device);
    if (u == nullptr) return;
    const std::string_view op = e.op;
    if (op == "SendSP") {
        // A cycle's completion starts with its publication: what follows up
        // to the save belongs to this record.
        if (e.bytes != nullptr && e.byte_count == u->published.size()) {
            std::memcpy(u->published.data(), e.bytes, e.byte_count);
            kelvra::Decode(u->published.data(), u->published.size(), u->record);
            u->have_published = true;
        }
        u->reported.fill(-1);
        u->reported_count = 0;
    } else if (op == "CheckThresholdBool") {
        // The driver numbers its alarm checks from 1 in table order.
        const long long seq = e.ints[1];
        // Check 1 goes to slot 0; a number outside the table is counted below but stored nowhere.
        if (seq >= 1 && seq <= static_cast<long long>(u->reported.size())) u->reported[seq - 1] = e.flag ? 1 : 0;
        ++u->reported_count;
    } else if (op == "SaveDeviceHistory") {
        if (on_save_) on_save_(*u, e.bytes, e.byte_count);
    }
}

}  // namespace desk
