/*
 * Builds the two callbacks that tie the polling loop to the history store: one fetches a unit's
 * newest record, the other saves a record. Store errors while saving become notes instead of
 * exceptions.
 */
#include "desk/history_hooks.h"

#include <memory>

namespace desk {

HistoryHooks HooksFor(history::Store& store, Observer& view, std::function<void(const std::string&)> warn)
{
    HistoryHooks hooks;
    hooks.newest = [&store, warn](const UnitCycle& u) -> std::optional<std::vector<unsigned char>> {
        const history::Latest latest = store.Newest(u.data_id);
        if (!latest.problem.empty()) {
            warn(latest.problem);
            return std::nullopt;
        }
        if (!latest.row) return std::nullopt;
        return latest.row->bytes;
    };
    // Shared, because std::function may copy the lambda and the copies must count together.
    auto unsaved = std::make_shared<std::uint64_t>(0);
    hooks.save = [&store, &view, unsaved](const UnitCycle& u, const unsigned char* bytes, std::size_t len) {
        try {
            store.Save(u.data_id, bytes, len);
            if (*unsaved != 0) {
                view.Note(&u, "history",
                          "history " + store.path() + ": saving again after " + std::to_string(*unsaved) +
                              (*unsaved == 1 ? " record" : " records") + " not saved");
                *unsaved = 0;
            }
        } catch (const history::Error& e) {
            // Only the first failure in a row is noted; after three, the next success reports "3
            // records not saved".
            if ((*unsaved)++ == 0) view.Note(&u, "history", std::string(e.what()) + "; records are not being saved");
        }
    };
    return hooks;
}

}  // namespace desk
