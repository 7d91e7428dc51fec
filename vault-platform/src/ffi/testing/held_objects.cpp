// Core-held callback objects for tests of a host's mirror classes (see
// held_objects.h). Built only into the vault_platform_testing library.
#include "vault-platform/src/ffi/testing/held_objects.h"

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vault-core/src/error.hpp"
#include "vault-platform/src/ffi/proxies.hpp"
#include "vault-platform/src/wire.hpp"

namespace vault_platform::ffi::testing {
namespace {

std::mutex log_lock;
std::string log_text;                      // under log_lock
std::optional<PlatformError> next_failure;  // under log_lock
std::atomic<std::uint32_t> alive{0};

std::string hex(std::span<const std::uint8_t> bytes) {
    std::string out;
    char two[3];
    for (const auto b : bytes) {
        std::snprintf(two, sizeof two, "%02x", b);
        out += two;
    }
    return out;
}

// Notes one call; answers the failure set for the next call, if any.
PStatus note(const std::string& line, bool may_fail = true) {
    std::lock_guard<std::mutex> g(log_lock);
    log_text += line;
    log_text += '\n';
    if (!may_fail || !next_failure) return {};
    auto e = std::move(*next_failure);
    next_failure.reset();
    return std::unexpected(std::move(e));
}

struct Counted {
    Counted() { alive.fetch_add(1); }
    ~Counted() { alive.fetch_sub(1); }
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
};

// Keeps what it is given, in memory, under keys naming the slot.
class HeldStore final : public PlatformStore, Counted {
public:
    PResult<bool> has_cc(std::string_view user_id) override {
        if (auto s = note("has_cc " + std::string(user_id)); !s) return std::unexpected(s.error());
        std::lock_guard<std::mutex> g(mu_);
        return values_.contains(key("cc", user_id));
    }
    PStatus store_cc(std::string_view user_id, SecureBuf cc) override {
        return put("store_cc", key("cc", user_id), std::string(user_id), cc.bytes());
    }
    PResult<std::optional<SecureBuf>> load_cc(std::string_view user_id, std::string_view reason) override {
        return get_secret("load_cc " + std::string(user_id) + " " + std::string(reason), key("cc", user_id));
    }
    PStatus delete_cc(std::string_view user_id) override {
        return erase("delete_cc " + std::string(user_id), key("cc", user_id));
    }
    PStatus store_dk(std::string_view user_id, SecureBuf dk) override {
        return put("store_dk", key("dk", user_id), std::string(user_id), dk.bytes());
    }
    PResult<std::optional<SecureBuf>> load_dk(std::string_view user_id, std::string_view reason) override {
        return get_secret("load_dk " + std::string(user_id) + " " + std::string(reason), key("dk", user_id));
    }
    PStatus delete_dk(std::string_view user_id) override {
        return erase("delete_dk " + std::string(user_id), key("dk", user_id));
    }
    PStatus store_pending_device(std::string_view user_id, std::string_view device_id, SecureBuf blob) override {
        return put("store_pending_device", key("pd", user_id, device_id),
                   std::string(user_id) + " " + std::string(device_id), blob.bytes());
    }
    PResult<std::optional<SecureBuf>> load_pending_device(std::string_view user_id,
                                                          std::string_view device_id) override {
        return get_secret("load_pending_device " + std::string(user_id) + " " + std::string(device_id),
                          key("pd", user_id, device_id));
    }
    PStatus delete_pending_device(std::string_view user_id, std::string_view device_id) override {
        return erase("delete_pending_device " + std::string(user_id) + " " + std::string(device_id),
                     key("pd", user_id, device_id));
    }
    PStatus store_local_state(std::string_view user_id, std::uint8_t kind,
                              std::vector<std::uint8_t> envelope) override {
        return put("store_local_state", key("ls", user_id, std::to_string(kind)),
                   std::string(user_id) + " " + std::to_string(kind), envelope);
    }
    PResult<std::optional<std::vector<std::uint8_t>>> load_local_state(std::string_view user_id,
                                                                       std::uint8_t kind) override {
        const std::string line = "load_local_state " + std::string(user_id) + " " + std::to_string(kind);
        if (auto s = note(line); !s) return std::unexpected(s.error());
        std::lock_guard<std::mutex> g(mu_);
        auto it = values_.find(key("ls", user_id, std::to_string(kind)));
        if (it == values_.end()) return std::nullopt;
        return std::vector<std::uint8_t>(it->second.begin(), it->second.end());
    }
    PStatus delete_local_state(std::string_view user_id, std::uint8_t kind) override {
        return erase("delete_local_state " + std::string(user_id) + " " + std::to_string(kind),
                     key("ls", user_id, std::to_string(kind)));
    }
    PStatus clear_temp() override { return note("clear_temp"); }
    PStatus authenticate(std::string_view reason) override { return note("authenticate " + std::string(reason)); }

private:
    static std::string key(std::string_view slot, std::string_view a, std::string_view b = {}) {
        return std::string(slot) + "/" + std::string(a) + "/" + std::string(b);
    }
    PStatus put(const char* what, const std::string& k, const std::string& args, std::span<const std::uint8_t> v) {
        if (auto s = note(std::string(what) + " " + args + " " + hex(v)); !s) return s;
        std::lock_guard<std::mutex> g(mu_);
        values_[k] = WipedBytes(v.begin(), v.end());
        return {};
    }
    PResult<std::optional<SecureBuf>> get_secret(const std::string& line, const std::string& k) {
        if (auto s = note(line); !s) return std::unexpected(s.error());
        std::lock_guard<std::mutex> g(mu_);
        auto it = values_.find(k);
        if (it == values_.end()) return std::nullopt;
        return std::optional<SecureBuf>(SecureBuf::from_bytes(it->second));
    }
    PStatus erase(const std::string& line, const std::string& k) {
        if (auto s = note(line); !s) return s;
        std::lock_guard<std::mutex> g(mu_);
        values_.erase(k);
        return {};
    }

    std::mutex mu_;
    std::map<std::string, WipedBytes> values_;
};

// A user who types back what was shown.
class HeldScreen final : public NativeRecoveryScreen, Counted {
public:
    PStatus show(std::string_view visual) override {
        if (auto s = note("show " + std::string(visual)); !s) return s;
        std::lock_guard<std::mutex> g(mu_);
        shown_ = SecureText::from_text(visual);
        return {};
    }
    PResult<SecureText> ask_symbols(std::vector<std::uint32_t> positions) override {
        std::string line = "ask_symbols";
        for (const auto p : positions) line += " " + std::to_string(p);
        if (auto s = note(line); !s) return std::unexpected(s.error());
        std::lock_guard<std::mutex> g(mu_);
        std::string typed;
        for (const auto p : positions) {
            if (p >= 1 && p <= shown_.size()) typed += shown_.view()[p - 1];
        }
        return SecureText::from_text(typed);
    }
    PResult<SecureText> read() override {
        if (auto s = note("read"); !s) return std::unexpected(s.error());
        std::lock_guard<std::mutex> g(mu_);
        return SecureText::from_text(shown_.view());
    }
    void dismiss() override { (void)note("dismiss", false); }

private:
    std::mutex mu_;
    SecureText shown_;
};

class HeldClipboard final : public NativeClipboard, Counted {
public:
    PStatus copy(std::string_view value, std::uint32_t ttl_seconds) override {
        return note("copy " + std::string(value) + " " + std::to_string(ttl_seconds));
    }
};

class HeldShare final : public NativeInviteShare, Counted {
public:
    PStatus present(std::string_view url) override { return note("present " + std::string(url)); }
};

template <typename I, typename Held>
std::uint64_t hold() noexcept {
    try {
        return callback_objects<I>().insert(std::make_shared<Held>());
    } catch (...) {
        vault_core::invariant_failure("held test object: out of memory");
    }
}

}  // namespace
}  // namespace vault_platform::ffi::testing

using namespace vault_platform;
using namespace vault_platform::ffi::testing;

extern "C" {

uint64_t vault_platform_test_hold_platformstore(void) VAULT_PLATFORM_NOEXCEPT {
    return hold<PlatformStore, HeldStore>();
}
uint64_t vault_platform_test_hold_nativerecoveryscreen(void) VAULT_PLATFORM_NOEXCEPT {
    return hold<NativeRecoveryScreen, HeldScreen>();
}
uint64_t vault_platform_test_hold_nativeclipboard(void) VAULT_PLATFORM_NOEXCEPT {
    return hold<NativeClipboard, HeldClipboard>();
}
uint64_t vault_platform_test_hold_nativeinviteshare(void) VAULT_PLATFORM_NOEXCEPT {
    return hold<NativeInviteShare, HeldShare>();
}

CallBuffer vault_platform_test_held_calls(void) VAULT_PLATFORM_NOEXCEPT {
    std::string text;
    {
        std::lock_guard<std::mutex> g(log_lock);
        text = std::exchange(log_text, {});
    }
    return wire::lower_text(text);
}

void vault_platform_test_held_fail_next(const char* code, const char* detail) VAULT_PLATFORM_NOEXCEPT {
    std::lock_guard<std::mutex> g(log_lock);
    next_failure.emplace(code, detail);
}

uint32_t vault_platform_test_held_alive(void) VAULT_PLATFORM_NOEXCEPT { return alive.load(); }

}  // extern "C"
