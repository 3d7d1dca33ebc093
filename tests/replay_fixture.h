// Recordings for the replay suites: histories of records whose every value is
// known, written through the real Store, and their rows read back with plain
// SQLite for comparing.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include "history/history_store.h"
#include "record/kelvra_record.h"

namespace orvane_test {

using Bytes = std::vector<unsigned char>;

// A record as the plug-in lays it out: register a holds base + a, and the
// given inputs are on.
inline Bytes RecordBytes(std::uint32_t data_id, unsigned base, std::initializer_list<int> inputs_on = {})
{
    return kelvra::MakeRecord(data_id, base, inputs_on);
}

struct StoredRow {
    std::uint32_t data_id;
    std::string time;
    Bytes bytes;
};

inline void WriteHistory(const std::string& path, const std::vector<StoredRow>& rows)
{
    history::Store store = history::Store::Open(path);
    for (const StoredRow& r : rows) store.Save(r.data_id, r.bytes.data(), r.bytes.size(), r.time);
}

inline void WriteText(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// The part of each record a replay plays (registers and inputs, bytes
// 4..142), in the order saved, of one data id or of all.
inline std::vector<Bytes> PlayedParts(const std::string& path, std::int64_t data_id = -1)
{
    std::vector<Bytes> parts;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return parts;
    }
    sqlite3_stmt* q = nullptr;
    sqlite3_prepare_v2(db, "SELECT record FROM records WHERE ?1 < 0 OR data_id = ?1 ORDER BY id", -1, &q, nullptr);
    sqlite3_bind_int64(q, 1, data_id);
    while (sqlite3_step(q) == SQLITE_ROW) {
        auto p = static_cast<const unsigned char*>(sqlite3_column_blob(q, 0));
        const int n = sqlite3_column_bytes(q, 0);
        if (n == static_cast<int>(kelvra::kRecordSize)) parts.emplace_back(p + 4, p + kelvra::kStampOffset);
    }
    sqlite3_finalize(q);
    sqlite3_close(db);
    return parts;
}

}  // namespace orvane_test
