#pragma once
// Who may change the outbox folders at a time. A sealing writes its
// envelopes into "outbox/<document>" before its row names them, and until
// then a sweep (which removes whatever no row names) would take them for
// leftovers. So a sealing holds its document's lock from its first file to
// its row, and every sweep of that document's folder, every row deleted or
// judged by the pending lists, every move of its envelopes into the cache
// and every download written into or evict of its cache holds the same
// lock. A wipe holds the whole outbox alone, which every holder of a
// document's lock shares, from deleting its user's rows to removing the
// cache: no sealing writes a row of that user in between, and nothing fills
// or empties the cache while it goes.
//
// Lock order: the whole outbox, then one document's lock, then the registry,
// then the database. Nothing takes an outbox lock while it holds the registry
// or database mutex, and no host call (store, screens) runs under one: they
// wait only behind other sealings' and sweeps' file work.

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "vault-core/src/id.hpp"
#include "vault-platform/src/core_mutex.hpp"

namespace vault_platform {

class OutboxLocks {
    struct Entry {
        CoreMutex mu;
        std::size_t users = 0;  // holders and waiters: the entry goes with the last
    };

public:
    OutboxLocks() = default;
    OutboxLocks(const OutboxLocks&) = delete;
    OutboxLocks& operator=(const OutboxLocks&) = delete;

    // One document's folder, held: the whole outbox shared, then the
    // document's own lock. Released when it goes or by `release`.
    class DocumentHold {
    public:
        DocumentHold(DocumentHold&& other) noexcept;
        DocumentHold& operator=(DocumentHold&&) = delete;
        DocumentHold(const DocumentHold&) = delete;
        DocumentHold& operator=(const DocumentHold&) = delete;
        ~DocumentHold() { release(); }

        void release();

    private:
        friend class OutboxLocks;
        DocumentHold(OutboxLocks& locks, const vault_core::Id& document);

        OutboxLocks* locks_;
        vault_core::Id document_;
        Entry* entry_ = nullptr;
        std::shared_lock<CoreSharedMutex> all_;
    };

    DocumentHold document(const vault_core::Id& document) { return DocumentHold(*this, document); }

    // Every folder, held alone: no sealing or sweep of any document runs.
    std::unique_lock<CoreSharedMutex> everything() { return std::unique_lock(all_); }

    // Whether the calling thread holds the document's lock (tests).
    bool held_by_this_thread(const vault_core::Id& document) const;

private:
    CoreSharedMutex all_;
    mutable std::mutex table_mu_;  // held only to find, add or drop an entry
    std::map<vault_core::Id, std::unique_ptr<Entry>> table_;
};

}  // namespace vault_platform
