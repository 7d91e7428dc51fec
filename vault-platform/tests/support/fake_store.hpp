#pragma once
// An in-memory secure store for tests: keeps items by the id text it is
// given (looked up case-insensitively), logs every call with its arguments,
// fails chosen operations on demand and plays back programmed results of
// the user's authentication.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vault-platform/src/store.hpp"

namespace vault_test {

// The store's operations in the order of the host's callback table.
enum class StoreOp : std::uint8_t {
    HasCc,
    StoreCc,
    LoadCc,
    DeleteCc,
    StoreDk,
    LoadDk,
    DeleteDk,
    StorePendingDevice,
    LoadPendingDevice,
    DeletePendingDevice,
    StoreLocalState,
    LoadLocalState,
    DeleteLocalState,
    ClearTemp,
    Authenticate,
};

std::string_view op_name(StoreOp op);

struct StoreCall {
    StoreOp op;
    std::string user_id;    // as received, empty where the operation has none
    std::string device_id;  // as received, empty where the operation has none
    std::optional<std::uint8_t> kind;
    std::string reason;  // load_cc, load_dk, authenticate

    friend bool operator==(const StoreCall&, const StoreCall&) = default;
};

class FakeStore : public vault_platform::PlatformStore {
public:
    using Bytes = std::vector<std::uint8_t>;
    using PlatformError = vault_platform::PlatformError;

    // Stored items, keyed by lower-cased id text. Tests may seed and inspect
    // them directly.
    std::map<std::string, Bytes> cc;
    std::map<std::string, Bytes> dk;
    std::map<std::pair<std::string, std::string>, Bytes> pending;
    std::map<std::pair<std::string, std::uint8_t>, Bytes> local_state;

    // The next `times` calls of `op` fail with `error` before doing anything
    // (times < 0: every call from now on).
    void fail(StoreOp op, PlatformError error, int times = 1);
    // Outcomes of the next user authentications (load_cc, load_dk,
    // authenticate), in order; nothing queued means the user succeeds.
    void queue_auth(std::optional<PlatformError> outcome);

    // Runs at the start of every operation, on the caller's thread, before
    // anything else happens: a test checks there what the caller holds, or
    // runs another core operation at that point (the store may be called
    // again from inside the hook, on the same thread).
    std::function<void(const StoreCall&)> on_call;

    std::vector<StoreCall> calls() const;
    std::vector<StoreOp> ops() const;
    std::size_t count(StoreOp op) const;
    void clear_log();

    vault_platform::PResult<bool> has_cc(std::string_view user_id) override;
    vault_platform::PStatus store_cc(std::string_view user_id, vault_platform::SecureBuf cc_bytes) override;
    vault_platform::PResult<std::optional<vault_platform::SecureBuf>> load_cc(std::string_view user_id,
                                                                              std::string_view reason) override;
    vault_platform::PStatus delete_cc(std::string_view user_id) override;
    vault_platform::PStatus store_dk(std::string_view user_id, vault_platform::SecureBuf dk_bytes) override;
    vault_platform::PResult<std::optional<vault_platform::SecureBuf>> load_dk(std::string_view user_id,
                                                                              std::string_view reason) override;
    vault_platform::PStatus delete_dk(std::string_view user_id) override;
    vault_platform::PStatus store_pending_device(std::string_view user_id, std::string_view device_id,
                                                 vault_platform::SecureBuf blob) override;
    vault_platform::PResult<std::optional<vault_platform::SecureBuf>> load_pending_device(
        std::string_view user_id, std::string_view device_id) override;
    vault_platform::PStatus delete_pending_device(std::string_view user_id, std::string_view device_id) override;
    vault_platform::PStatus store_local_state(std::string_view user_id, std::uint8_t kind,
                                              std::vector<std::uint8_t> envelope) override;
    vault_platform::PResult<std::optional<std::vector<std::uint8_t>>> load_local_state(std::string_view user_id,
                                                                                        std::uint8_t kind) override;
    vault_platform::PStatus delete_local_state(std::string_view user_id, std::uint8_t kind) override;
    vault_platform::PStatus clear_temp() override;
    vault_platform::PStatus authenticate(std::string_view reason) override;

private:
    // Logs the call, then returns an injected failure or an authentication
    // failure if one is due.
    std::optional<PlatformError> enter(StoreCall call, bool authenticates);

    // Recursive: a hook may call the store again on the same thread.
    mutable std::recursive_mutex mu_;
    std::vector<StoreCall> log_;
    std::map<StoreOp, std::pair<PlatformError, int>> faults_;
    std::deque<std::optional<PlatformError>> auth_;
};

}  // namespace vault_test
