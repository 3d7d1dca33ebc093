/*
 * Saves the driver's records to the history store in cycle order without letting a locked file
 * hold the poll, and hands each unit's newest row back. Save first drains the queue through
 * SaveWaiting, then writes its own record; a record that meets a lock goes to Keep, stamped with
 * the current time. unsaved_, full_said_ and lock_said_ carry one spell of trouble from its first
 * note to the note that ends it. Finish comes after the last Save, since it counts what still
 * waits as lost and clears it.
 */
#include "desk/history_hooks.h"

#include "record/iso_time.h"

namespace desk {

SaveQueue::SaveQueue(history::Store& store, Observer& view, std::size_t capacity)
    : store_(store), view_(view), capacity_(capacity)
{
    store_.SetBusyTimeout(kSaveWaitMs);
}

void SaveQueue::Save(const UnitCycle& unit, const unsigned char* bytes, std::size_t len)
{
    // A record never goes before one that waits: the rows keep the order
    // the cycles had.
    if (!SaveWaiting(&unit)) {
        Keep(unit, bytes, len, kelvra::LocalIsoNow());
        return;
    }
    try {
        store_.Save(unit.data_id, bytes, len);
        Saved(&unit);
    } catch (const history::Busy&) {
        Keep(unit, bytes, len, kelvra::LocalIsoNow());
    } catch (const history::Error& e) {
        Lost(&unit, e.what());
    }
}

bool SaveQueue::SaveWaiting(const UnitCycle* unit)
{
    const bool waited = !waiting_.empty();
    std::size_t saved = 0;
    while (!waiting_.empty()) {
        // w refers into the queue, so the record is popped only after the store has answered. On
        // Busy it stays at the front for the next try; on another error it is counted as lost and
        // popped, so that it cannot block those behind it.
        const Waiting& w = waiting_.front();
        try {
            store_.Save(w.data_id, w.bytes.data(), w.bytes.size(), w.time);
            ++saved;
        } catch (const history::Busy&) {
            return false;
        } catch (const history::Error& e) {
            Lost(unit, e.what());
        }
        waiting_.pop_front();
    }
    if (waited) Freed(saved);
    return true;
}

void SaveQueue::Keep(const UnitCycle& unit, const unsigned char* bytes, std::size_t len, std::string time)
{
    // The lock is the file's, whichever unit's save met it first.
    if (!lock_said_) {
        lock_said_ = true;
        view_.Note(nullptr, "history",
                   "history " + store_.path() + " locked by another writer; records wait in memory, up to " +
                       std::to_string(capacity_));
    }
    // With the default 3600, the save that brings the queue to 3600 sets the time-out to 0, and
    // the next one that meets the lock only raises unsaved_.
    if (waiting_.size() < capacity_) {
        waiting_.push_back({unit.data_id, std::move(time), std::vector<unsigned char>(bytes, bytes + len)});
        if (waiting_.size() == capacity_) {
            // Nothing more can wait, so no save waits for the file either:
            // each only looks whether it is free, and the round keeps its pace.
            store_.SetBusyTimeout(0);
        }
        return;
    }
    ++unsaved_;
    if (full_said_) return;
    full_said_ = true;
    view_.Note(nullptr, "history",
               "history " + store_.path() + ": still locked with " + std::to_string(capacity_) +
                   (capacity_ == 1 ? " record" : " records") +
                   " waiting; later ones are not saved until it is free");
}

void SaveQueue::Freed(std::size_t saved)
{
    store_.SetBusyTimeout(kSaveWaitMs);
    view_.Note(nullptr, "history",
               "history " + store_.path() + " free again: " + std::to_string(saved) +
                   (saved == 1 ? " record" : " records") + " that waited saved" +
                   (unsaved_ == 0 ? std::string()
                                  : ", " + std::to_string(unsaved_) + " not saved while the queue was full"));
    unsaved_ = 0;
    full_said_ = false;
    lock_said_ = false;
}

void SaveQueue::Saved(const UnitCycle* unit)
{
    if (unsaved_ == 0) return;
    view_.Note(unit, "history",
               "history " + store_.path() + ": saving again after " + std::to_string(unsaved_) +
                   (unsaved_ == 1 ? " record" : " records") + " not saved");
    unsaved_ = 0;
    full_said_ = false;
}

void SaveQueue::Lost(const UnitCycle* unit, const std::string& why)
{
    // The old value is tested: three failures in a row leave unsaved_ at 3 but give one note,
    // until Saved, Freed or Finish sets it back to 0.
    if (unsaved_++ == 0) view_.Note(unit, "history", why + "; records are not being saved");
}

void SaveQueue::Finish(int wait_ms)
{
    if (!waiting_.empty()) {
        store_.SetBusyTimeout(wait_ms);
        SaveWaiting(nullptr);
        store_.SetBusyTimeout(kSaveWaitMs);
    }
    // If the drain above went through, Freed has already told of unsaved_ and zeroed it, so this
    // is 0. If the file stayed locked with 10 waiting and 4 refused, it is 14.
    const std::uint64_t lost = unsaved_ + waiting_.size();
    if (lost == 0) return;
    view_.Note(nullptr, "history",
               "history " + store_.path() + ": " + std::to_string(lost) + (lost == 1 ? " record" : " records") +
                   " of this run not saved" +
                   (waiting_.empty() ? "" : " (the file is still locked by another writer)"));
    unsaved_ = 0;
    waiting_.clear();
}

HistoryHooks HooksFor(history::Store& store, SaveQueue& queue, std::function<void(const std::string&)> warn)
{
    HistoryHooks hooks;
    // warn is copied into the hook, while store is held by reference. No row and an unusable row
    // both give nullopt, and only the second is told through warn.
    hooks.newest = [&store, warn](const UnitCycle& u) -> std::optional<std::vector<unsigned char>> {
        const history::Latest latest = store.Newest(u.data_id);
        if (!latest.problem.empty()) {
            warn(latest.problem);
            return std::nullopt;
        }
        if (!latest.row) return std::nullopt;
        return latest.row->bytes;
    };
    hooks.save = [&queue](const UnitCycle& u, const unsigned char* bytes, std::size_t len) {
        queue.Save(u, bytes, len);
    };
    return hooks;
}

}  // namespace desk
