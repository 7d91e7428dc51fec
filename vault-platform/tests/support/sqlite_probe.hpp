#pragma once
// Looks at a database file from outside the code under test: the sqlite3
// command-line tool for a full dump, and a second connection for raw reads
// and for planting values the library would never write.

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>

#include "vault-core/src/id.hpp"
#include "vault-platform/src/uuid.hpp"

namespace vault_test {

// What `sqlite3 <file> <command>` prints (standard error included).
std::string sqlite_cli(const std::filesystem::path& db, const std::string& command);

// The whole database as `.dump` writes it: schema and every row.
std::string sqlite_dump(const std::filesystem::path& db);

class SideDb {
public:
    explicit SideDb(const std::filesystem::path& file);
    SideDb(const SideDb&) = delete;
    SideDb& operator=(const SideDb&) = delete;
    ~SideDb();

    // The SQLite result code of running `sql`.
    int exec(const std::string& sql);
    // The first column of the first row as an integer (-1 when no row),
    // with the ids bound to ?1, ?2, ... as 16-byte blobs.
    std::int64_t scalar(const std::string& sql, std::initializer_list<vault_core::Id> ids = {});
    sqlite3* raw() { return db_; }

private:
    sqlite3* db_ = nullptr;
};

}  // namespace vault_test
