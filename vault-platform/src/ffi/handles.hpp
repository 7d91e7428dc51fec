#pragma once
// Handles of core-held objects handed to the host: even, non-zero ids looked
// up in a table rather than raw addresses, so that a stale, forged or
// already-released handle is refused instead of touching freed memory. Each
// entry keeps an atomic count of the references the host holds; the object
// itself lives in a shared_ptr, so a call that resolved it keeps it alive
// until the call returns even when the last host reference goes meanwhile.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include "vault-core/src/error.hpp"

namespace vault_platform::ffi {

// One counter for every table: 2, 4, 6, ... so ids never repeat across kinds.
std::uint64_t next_even_id();

template <typename T>
class HandleTable {
public:
    // A new handle carrying one reference.
    std::uint64_t insert(std::shared_ptr<T> value) {
        auto holder = std::make_unique<Holder>();
        holder->value = std::move(value);
        const std::uint64_t id = next_even_id();
        std::unique_lock lock(mu_);
        map_.emplace(id, std::move(holder));
        return id;
    }

    // The object behind the handle, or null for a handle this table never
    // issued or whose references are all gone. Takes no reference.
    std::shared_ptr<T> get(std::uint64_t handle) const {
        std::shared_lock lock(mu_);
        auto it = map_.find(handle);
        if (it == map_.end()) return nullptr;
        return it->second->value;
    }

    // One more reference; false for an unknown handle.
    bool clone(std::uint64_t handle) {
        std::shared_lock lock(mu_);
        auto it = map_.find(handle);
        if (it == map_.end()) return false;
        const auto before = it->second->count.fetch_add(1, std::memory_order_relaxed);
        if (before < 0) vault_core::invariant_failure("reference count overflow");
        return true;
    }

    // Drops one reference; the last one removes the entry (the object goes
    // once no running call holds it). False for an unknown handle.
    bool release(std::uint64_t handle) {
        std::shared_ptr<T> last;
        {
            std::shared_lock lock(mu_);
            auto it = map_.find(handle);
            if (it == map_.end()) return false;
            if (it->second->count.fetch_sub(1, std::memory_order_release) != 1) return true;
        }
        std::atomic_thread_fence(std::memory_order_acquire);
        {
            std::unique_lock lock(mu_);
            auto it = map_.find(handle);
            // A clone that raced in (a host bug) keeps the entry.
            if (it != map_.end() && it->second->count.load(std::memory_order_relaxed) <= 0) {
                last = std::move(it->second->value);
                map_.erase(it);
            }
        }
        // Destroyed here, outside the table lock: the object's destructor may
        // call the host (a store proxy's free).
        return true;
    }

    // The resolve-and-consume step of an entry: the object, with the
    // handle's reference released (the returned pointer keeps it alive).
    std::shared_ptr<T> take(std::uint64_t handle) {
        auto obj = get(handle);
        if (obj) release(handle);
        return obj;
    }

private:
    struct Holder {
        std::atomic<std::int64_t> count{1};
        std::shared_ptr<T> value;
    };
    mutable std::shared_mutex mu_;
    std::unordered_map<std::uint64_t, std::unique_ptr<Holder>> map_;
};

}  // namespace vault_platform::ffi
