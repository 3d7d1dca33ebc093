// A host killed outright in the middle of a run: the file it leaves opens,
// passes SQLite's own check and holds only whole rows, each exactly as saved.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "history/history_store.h"
#include "record/kelvra_record.h"

namespace fs = std::filesystem;

namespace {

// Forks a writer that saves numbered rows, kills it with SIGKILL once enough rows are committed,
// then reopens the file and compares every row. The two processes share nothing but the file:
// RecordOf gives both the same bytes for a row number, so the parent can check content without
// being told what was written. This cap on saves ends the writer even if no kill arrives.
constexpr unsigned kMaxSaves = 100000;
constexpr long kRowsBeforeKill = 1000;
constexpr auto kWaitForRows = std::chrono::seconds(120);
constexpr std::uint32_t kDataId = 258;

// Row n (ids start at 1 in a fresh file) carries content only n gives.
std::vector<unsigned char> RecordOf(std::int64_t n)
{
    std::vector<unsigned char> b(kelvra::kRecordSize);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<unsigned char>(((n * 2654435761u) >> (i % 24)) ^ i);
    return b;
}

// Leaves through _exit on both paths, so the child never returns into the test runner or flushes
// output buffers inherited from the parent. Code 3 marks an exception.
[[noreturn]] void Writer(const std::string& path)
{
    try {
        history::Store store = history::Store::Open(path);
        for (unsigned n = 1; n <= kMaxSaves; ++n) {
            auto b = RecordOf(n);
            store.Save(kDataId, b.data(), b.size());
        }
    } catch (...) {
        _exit(3);
    }
    _exit(0);
}

long Count(sqlite3* db)
{
    sqlite3_stmt* s = nullptr;
    // -1 stands for a failed query, for instance before the table exists, and stays distinct from
    // an empty table.
    long n = -1;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM records", -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW)
        n = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
    return n;
}

TEST(HistoryCrash, KilledWriterLeavesOnlyWholeRows)
{
    std::string tmpl = (fs::temp_directory_path() / "history-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    const fs::path dir = tmpl;
    const std::string path = (dir / "h.db").string();

    // Fork before the parent opens the database, because an SQLite connection must not be carried
    // across a fork.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) Writer(path);

    // Wait until the writer is well into its run, bounded in time.
    long seen = -1;
    auto deadline = std::chrono::steady_clock::now() + kWaitForRows;
    while (std::chrono::steady_clock::now() < deadline) {
        sqlite3* db = nullptr;
        if (fs::exists(path) && sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_busy_timeout(db, 1000);
            seen = Count(db);
        }
        sqlite3_close(db);
        if (seen >= kRowsBeforeKill) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Kill and reap come before the check on seen, since a failed ASSERT leaves the test and would
    // otherwise leave the child running.
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_GE(seen, kRowsBeforeKill) << "writer too slow or failed";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "writer ended before the kill: " << status;

    history::Store store = history::Store::Open(path);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &s, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), "ok");
    sqlite3_finalize(s);
    sqlite3_close(db);

    auto rows = store.Query({});
    // More rows may have been committed between the last count and the kill, but none that was
    // counted may be lost.
    ASSERT_GE(static_cast<long>(rows.size()), seen);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        ASSERT_EQ(rows[i].id, static_cast<std::int64_t>(i + 1));
        ASSERT_EQ(rows[i].data_id, kDataId);
        ASSERT_EQ(rows[i].bytes, RecordOf(rows[i].id)) << "row " << rows[i].id;
    }
    EXPECT_EQ(store.Newest(kDataId).row->bytes, RecordOf(static_cast<std::int64_t>(rows.size())));
    fs::remove_all(dir);
}

}  // namespace
