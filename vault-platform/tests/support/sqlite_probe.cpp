/*
 * Runs the sqlite3 command-line tool on a database file through a shell pipe, and reads or writes
 * a database through a second connection of its own. sqlite_cli quotes the path and the command,
 * merges standard error into the output and fails the test on a nonzero exit. SideDb opens an
 * existing file read-write, and its exec and prepare report SQLite failures as non-fatal test
 * failures.
 */
#include "vault-platform/tests/support/sqlite_probe.hpp"

#include <gtest/gtest.h>

#include <cstdio>

namespace vault_test {
namespace {

// Wraps s in single quotes for the shell and turns each embedded quote into '\'' (close, escaped
// quote, reopen), so it's becomes 'it'\''s' and stays one word with nothing expanded.
std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

}  // namespace

std::string sqlite_cli(const std::filesystem::path& db, const std::string& command) {
    std::string cmd = "sqlite3 -batch " + shell_quote(db.string()) + " " + shell_quote(command) + " 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return "<popen failed>";
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    // A nonzero exit status still returns the output, so the caller also sees what the tool
    // printed.
    if (::pclose(p) != 0) ADD_FAILURE() << "sqlite3 failed: " << out;
    return out;
}

std::string sqlite_dump(const std::filesystem::path& db) { return sqlite_cli(db, ".dump"); }

SideDb::SideDb(const std::filesystem::path& file) {
    // Without a create flag, a file that does not exist is a failure, not a new empty database.
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << "side connection: " << sqlite3_errmsg(db_);
    }
}

SideDb::~SideDb() { sqlite3_close_v2(db_); }

int SideDb::exec(const std::string& sql) {
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
    EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << sqlite3_errmsg(db_);
    return rc;
}

std::int64_t SideDb::scalar(const std::string& sql, std::initializer_list<vault_core::Id> ids) {
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
    int i = 1;
    // Parameters are numbered from 1, and each id is copied (SQLITE_TRANSIENT) as exactly 16
    // bytes.
    for (const auto& id : ids) sqlite3_bind_blob(st, i++, id.data(), 16, SQLITE_TRANSIENT);
    std::int64_t v = -1;
    // Only the first row is read; a statement that yields no row leaves the -1.
    if (sqlite3_step(st) == SQLITE_ROW) v = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return v;
}

}  // namespace vault_test
