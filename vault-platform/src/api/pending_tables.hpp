#pragma once
// The core object's in-process tables of pending work: first-device
// enrolments, opened invitation links, accepted device activations and
// prepared recovery activations. None is persisted; they vanish with the
// process.
//
// Each table has its own mutex, held only for the map access itself (values
// that leave a table are destroyed after the mutex is released), and its own
// randomly keyed hash.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vault-core/src/crypto/random.hpp"
#include "vault-core/src/crypto/secret.hpp"
#include "vault-core/src/id.hpp"
#include "vault-core/src/identity/pins.hpp"
#include "vault-core/src/identity/public_keys.hpp"
#include "vault-core/src/invitation.hpp"
#include "vault-core/src/session.hpp"
#include "vault-platform/src/api/bootstrap_entry.hpp"
#include "vault-platform/src/core_mutex.hpp"
#include "vault-platform/src/registry.hpp"
#include "vault-platform/src/uuid.hpp"

namespace vault_platform::api {

// A hash of handles and 16-byte ids under a key drawn when the table is made,
// so that the bucket of a key cannot be chosen from outside.
class KeyedHash {
public:
    KeyedHash() {
        const auto r = vault_core::crypto::random::bytes32();
        std::memcpy(&key_, r.data(), sizeof key_);
    }

    std::size_t operator()(std::uint64_t v) const { return mix(v ^ key_); }
    std::size_t operator()(const vault_core::Id& id) const {
        std::uint64_t a = 0;
        std::uint64_t b = 0;
        std::memcpy(&a, id.data(), 8);
        std::memcpy(&b, id.data() + 8, 8);
        return mix(mix(a ^ key_) ^ b);
    }

private:
    // The splitmix64 finaliser.
    static std::uint64_t mix(std::uint64_t z) {
        z += 0x9E3779B97F4A7C15ULL;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }

    std::uint64_t key_ = 0;
};

template <class K, class V>
class GuardedMap {
public:
    // Inserts or replaces; a replaced value is destroyed outside the mutex.
    void put(const K& key, V value) {
        std::optional<V> old;
        {
            std::lock_guard guard(mu_);
            auto it = map_.find(key);
            if (it == map_.end()) {
                map_.emplace(key, std::move(value));
            } else {
                old.emplace(std::move(it->second));
                it->second = std::move(value);
            }
        }
    }

    // Removes and returns the value of `key`.
    std::optional<V> take(const K& key) {
        std::lock_guard guard(mu_);
        auto node = map_.extract(key);
        if (node.empty()) return std::nullopt;
        return std::move(node.mapped());
    }

    bool contains(const K& key) const {
        std::lock_guard guard(mu_);
        return map_.contains(key);
    }

    // Runs `f(value)` on the value of `key` under the mutex; nothing when the
    // key is absent. `f` must return a value and must not call the host.
    template <class F>
    auto with(const K& key, F&& f) -> std::optional<std::invoke_result_t<F, V&>> {
        std::lock_guard guard(mu_);
        auto it = map_.find(key);
        if (it == map_.end()) return std::nullopt;
        return std::invoke(std::forward<F>(f), it->second);
    }

    // Removes every entry for which `pred(key, value)` holds; returns how many.
    template <class Pred>
    std::size_t erase_if(Pred pred) {
        std::vector<typename Map::node_type> gone;
        {
            std::lock_guard guard(mu_);
            for (auto it = map_.begin(); it != map_.end();) {
                auto next = std::next(it);
                if (pred(std::as_const(it->first), std::as_const(it->second))) gone.push_back(map_.extract(it));
                it = next;
            }
        }
        return gone.size();
    }

    std::size_t size() const {
        std::lock_guard guard(mu_);
        return map_.size();
    }

    bool held_by_this_thread() const { return mu_.held_by_this_thread(); }

private:
    using Map = std::unordered_map<K, V, KeyedHash>;
    mutable CoreMutex mu_;
    Map map_;
};

template <class K>
class GuardedSet {
public:
    void insert(const K& key) {
        std::lock_guard guard(mu_);
        set_.insert(key);
    }
    bool contains(const K& key) const {
        std::lock_guard guard(mu_);
        return set_.contains(key);
    }
    void erase(const K& key) {
        std::lock_guard guard(mu_);
        set_.erase(key);
    }
    std::size_t size() const {
        std::lock_guard guard(mu_);
        return set_.size();
    }

    bool held_by_this_thread() const { return mu_.held_by_this_thread(); }

private:
    mutable CoreMutex mu_;
    std::unordered_set<K, KeyedHash> set_;
};

// A device activation accepted and not yet committed, under its device id:
// what the acceptance opened, wiped when the entry is dropped.
struct AcceptedDevice {
    vault_core::Key32 cc;
    vault_core::identity::IdentityKeys keys;
    vault_core::TofuPins pins;
    std::uint32_t bundle_version = 0;
    vault_core::Id user_id{};
};

// A recovery activation prepared and not yet committed, under its handle:
// the session the recovery unlocked.
struct PendingRecovery {
    vault_core::CoreSession session;
    vault_core::Id user_id{};
    vault_core::Id device_id{};
};

}  // namespace vault_platform::api
