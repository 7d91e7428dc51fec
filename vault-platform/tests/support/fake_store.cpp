/*
 * Implements the in-memory store: every operation takes the recursive mutex and passes a StoreCall
 * to enter, which runs the hook, logs the call and decides on an injected fault or a queued
 * authentication result, and only then touches the maps. Map keys are lower-cased while the log
 * keeps ids as received, so a test can see the host's casing and still find items in either case.
 * Loads answer an empty optional, not an error, when nothing is stored. The log accessors read
 * under the same lock, so a test may read the log while another thread calls the store.
 */
#include "vault-platform/tests/support/fake_store.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace vault_test {
namespace {

using vault_platform::PResult;
using vault_platform::PStatus;
using vault_platform::SecureBuf;

// Lower-cases byte by byte; the cast to unsigned char keeps bytes above 127 out of the negative
// range that std::tolower does not accept, and "ABC-1" becomes "abc-1".
std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Null means the item is absent and becomes an empty optional; otherwise the stored vector is
// turned into a SecureBuf.
std::optional<SecureBuf> secure_copy(const std::vector<std::uint8_t>* bytes) {
    if (bytes == nullptr) return std::nullopt;
    return SecureBuf::from_bytes(*bytes);
}

// Returns a pointer into the map, or null, so callers tell absence apart without a second lookup;
// the pointer is valid only while that entry stays in the map.
template <typename Map, typename Key>
const typename Map::mapped_type* find(const Map& map, const Key& key) {
    auto it = map.find(key);
    return it == map.end() ? nullptr : &it->second;
}

}  // namespace

// Indexes the names by the enum's numeric value, so the array must follow the enum's order with
// one entry per member: StoreOp::LoadDk, value 5, gives "load_dk".
std::string_view op_name(StoreOp op) {
    static constexpr std::array<std::string_view, 15> kNames = {
        "has_cc",         "store_cc",          "load_cc",           "delete_cc",
        "store_dk",       "load_dk",           "delete_dk",         "store_pending_device",
        "load_pending_device", "delete_pending_device", "store_local_state", "load_local_state",
        "delete_local_state",  "clear_temp",      "authenticate",
    };
    return kNames[static_cast<std::size_t>(op)];
}

// Replaces any earlier fault for the same operation instead of stacking it.
void FakeStore::fail(StoreOp op, PlatformError error, int times) {
    std::lock_guard lock(mu_);
    faults_.insert_or_assign(op, std::make_pair(std::move(error), times));
}

// An empty optional queues a success that still uses up one turn of the queue.
void FakeStore::queue_auth(std::optional<PlatformError> outcome) {
    std::lock_guard lock(mu_);
    auth_.push_back(std::move(outcome));
}

std::vector<StoreCall> FakeStore::calls() const {
    std::lock_guard lock(mu_);
    return log_;
}

std::vector<StoreOp> FakeStore::ops() const {
    std::lock_guard lock(mu_);
    std::vector<StoreOp> out;
    for (const auto& c : log_) out.push_back(c.op);
    return out;
}

std::size_t FakeStore::count(StoreOp op) const {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(
        std::count_if(log_.begin(), log_.end(), [op](const StoreCall& c) { return c.op == op; }));
}

void FakeStore::clear_log() {
    std::lock_guard lock(mu_);
    log_.clear();
}

// The hook runs while the caller already holds mu_, which is why the mutex is recursive. Faults
// are checked before the auth queue, so a faulted load consumes no authentication outcome.
// Example: fail(LoadCc, e, 2) makes two calls return e, the count going 2, 1, 0 before the fault
// is erased; the third call goes on.
std::optional<vault_platform::PlatformError> FakeStore::enter(StoreCall call, bool authenticates) {
    if (on_call) on_call(call);
    const StoreOp op = call.op;
    // The call is logged even when it then fails, so ops() shows every attempted operation.
    log_.push_back(std::move(call));
    if (auto it = faults_.find(op); it != faults_.end()) {
        auto error = it->second.first;
        // A negative count is never decremented here, so that fault stays for every later call.
        if (it->second.second > 0 && --it->second.second == 0) faults_.erase(it);
        return error;
    }
    // Only operations passing true consult the queue; a queued success is popped and falls through
    // to the empty return.
    if (authenticates && !auth_.empty()) {
        auto outcome = std::move(auth_.front());
        auth_.pop_front();
        if (outcome) return outcome;
    }
    return std::nullopt;
}

PResult<bool> FakeStore::has_cc(std::string_view user_id) {
    std::lock_guard lock(mu_);
    // The lock is taken before enter, so the hook, the log and the fault check all run under it.
    if (auto e = enter({StoreOp::HasCc, std::string(user_id), {}, {}, {}}, false)) return std::unexpected(*e);
    return cc.contains(lower(user_id));
}

PStatus FakeStore::store_cc(std::string_view user_id, SecureBuf cc_bytes) {
    std::lock_guard lock(mu_);
    if (auto e = enter({StoreOp::StoreCc, std::string(user_id), {}, {}, {}}, false)) return std::unexpected(*e);
    // Overwrites any earlier value for the same lower-cased id; the bytes are copied out of the
    // SecureBuf into a plain vector that tests can inspect.
    cc[lower(user_id)] = Bytes(cc_bytes.bytes().begin(), cc_bytes.bytes().end());
    return {};
}

PResult<std::optional<SecureBuf>> FakeStore::load_cc(std::string_view user_id, std::string_view reason) {
    std::lock_guard lock(mu_);
    // Loads pass true, so reading the key goes through the authentication queue, and the reason is
    // logged for tests to check.
    if (auto e = enter({StoreOp::LoadCc, std::string(user_id), {}, {}, std::string(reason)}, true)) {
        return std::unexpected(*e);
    }
    return secure_copy(find(cc, lower(user_id)));
}

PStatus FakeStore::delete_cc(std::string_view user_id) {
    std::lock_guard lock(mu_);
    if (auto e = enter({StoreOp::DeleteCc, std::string(user_id), {}, {}, {}}, false)) return std::unexpected(*e);
    cc.erase(lower(user_id));
    return {};
}

PStatus FakeStore::store_dk(std::string_view user_id, SecureBuf dk_bytes) {
    std::lock_guard lock(mu_);
    if (auto e = enter({StoreOp::StoreDk, std::string(user_id), {}, {}, {}}, false)) return std::unexpected(*e);
    dk[lower(user_id)] = Bytes(dk_bytes.bytes().begin(), dk_bytes.bytes().end());
    return {};
}

PResult<std::optional<SecureBuf>> FakeStore::load_dk(std::string_view user_id, std::string_view reason) {
    std::lock_guard lock(mu_);
    if (auto e = enter({StoreOp::LoadDk, std::string(user_id), {}, {}, std::string(reason)}, true)) {
        return std::unexpected(*e);
    }
    return secure_copy(find(dk, lower(user_id)));
}

PStatus FakeStore::delete_dk(std::string_view user_id) {
    std::lock_guard lock(mu_);
    if (auto e = enter({StoreOp::DeleteDk, std::string(user_id), {}, {}, {}}, false)) return std::unexpected(*e);
    dk.erase(lower(user_id));
    return {};
}

PStatus FakeStore::store_pending_device(std::string_view user_id, std::string_view device_id, SecureBuf blob) {
    std::lock_guard lock(mu_);
    if (auto e = enter({StoreOp::StorePendingDevice, std::string(user_id), std::string(device_id), {}, {}}, false)) {
        return std::unexpected(*e);
    }
    // Both ids are lower-cased for the key, so ("U", "D") and ("u", "d") name the same item.
    pending[{lower(user_id), lower(device_id)}] = Bytes(blob.bytes().begin(), blob.bytes().end());
    return {};
}

PResult<std::optional<SecureBuf>> FakeStore::load_pending_device(std::string_view user_id,
                                                                 std::string_view device_id) {
    std::lock_guard lock(mu_);
    if (auto e = enter({StoreOp::LoadPendingDevice, std::string(user_id), std::string(device_id), {}, {}}, false)) {
        return std::unexpected(*e);
    }
    return secure_copy(find(pending, std::make_pair(lower(user_id), lower(device_id))));
}

PStatus FakeStore::delete_pending_device(std::string_view user_id, std::string_view device_id) {
    std::lock_guard lock(mu_);
    if (auto e = enter({StoreOp::DeletePendingDevice, std::string(user_id), std::string(device_id), {}, {}}, false)) {
        return std::unexpected(*e);
    }
    pending.erase({lower(user_id), lower(device_id)});
    return {};
}

PStatus FakeStore::store_local_state(std::string_view user_id, std::uint8_t kind, std::vector<std::uint8_t> envelope) {
    std::lock_guard lock(mu_);
    if (auto e = enter({StoreOp::StoreLocalState, std::string(user_id), {}, kind, {}}, false)) {
        return std::unexpected(*e);
    }
    // kind joins the key unchanged, so each kind under one user is a separate item.
    local_state[{lower(user_id), kind}] = std::move(envelope);
    return {};
}

PResult<std::optional<std::vector<std::uint8_t>>> FakeStore::load_local_state(std::string_view user_id,
                                                                               std::uint8_t kind) {
    std::lock_guard lock(mu_);
    if (auto e = enter({StoreOp::LoadLocalState, std::string(user_id), {}, kind, {}}, false)) {
        return std::unexpected(*e);
    }
    const auto* found = find(local_state, std::make_pair(lower(user_id), kind));
    // A missing item is an empty optional inside a success, not an error.
    if (found == nullptr) return std::optional<Bytes>{};
    return std::optional<Bytes>{*found};
}

PStatus FakeStore::delete_local_state(std::string_view user_id, std::uint8_t kind) {
    std::lock_guard lock(mu_);
    if (auto e = enter({StoreOp::DeleteLocalState, std::string(user_id), {}, kind, {}}, false)) {
        return std::unexpected(*e);
    }
    local_state.erase({lower(user_id), kind});
    return {};
}

PStatus FakeStore::clear_temp() {
    std::lock_guard lock(mu_);
    // Nothing is kept for temporary data here: the call only logs and can be made to fail.
    if (auto e = enter({StoreOp::ClearTemp, {}, {}, {}, {}}, false)) return std::unexpected(*e);
    return {};
}

PStatus FakeStore::authenticate(std::string_view reason) {
    std::lock_guard lock(mu_);
    // Same path as the keyed loads: an injected fault first, then the next queued outcome.
    if (auto e = enter({StoreOp::Authenticate, {}, {}, {}, std::string(reason)}, true)) return std::unexpected(*e);
    return {};
}

}  // namespace vault_test
