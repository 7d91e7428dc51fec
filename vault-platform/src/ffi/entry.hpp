#pragma once
// The one template behind every exported entry: it resolves the target
// object (consuming the handle's reference), reads the arguments in
// declaration order, runs the operation and lowers its result or error.
// Every argument arrives wrapped in an owner built in the entry's own call
// expression, so a buffer or callback handle is released on every path,
// whether it was read, not reached after an earlier failure, or the target
// was unknown. Nothing unwinds out: an exception here is a broken invariant.

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "vault-core/src/error.hpp"
#include "vault-platform/interface/vault_platform.h"
#include "vault-platform/src/api.hpp"
#include "vault-platform/src/ffi/handles.hpp"
#include "vault-platform/src/ffi/proxies.hpp"
#include "vault-platform/src/secure.hpp"
#include "vault-platform/src/wire_records.hpp"

namespace vault_platform::ffi {

// Core objects handed to the host.
HandleTable<VaultPlatform>& platforms();

// ---- argument owners ----------------------------------------------------------------

// A u64 or u32, passed as it is.
template <typename T>
struct Scalar {
    using value_type = T;
    T v;
    wire::WResult<T> read() { return v; }
    const char* name = "";
};

// A top-level boolean: 0 or 1.
struct Boolean {
    using value_type = bool;
    const char* name;
    std::int8_t v;
    wire::WResult<bool> read() { return wire::lift_bool(v); }
};

// Top-level text, taken as it is; kept in a wiping buffer since it may be a
// typed code or a plaintext (a header, a profile, a trip part).
struct Text {
    using value_type = SecureText;
    const char* name;
    wire::OwnedBuffer buf;
    Text(const char* n, CallBuffer b) : name(n), buf(b) {}
    wire::WResult<SecureText> read() {
        auto b = buf.bytes();
        return SecureText::from_text(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    }
};

// One encoded value of T filling the whole buffer.
template <typename T>
struct Encoded {
    using value_type = T;
    const char* name;
    wire::OwnedBuffer buf;
    Encoded(const char* n, CallBuffer b) : name(n), buf(b) {}
    wire::WResult<T> read() { return wire::lift_bytes<T>(buf.bytes()); }
};

// A byte string holding a key: read straight into a wiping buffer.
struct SecretBytes {
    using value_type = SecureBuf;
    const char* name;
    wire::OwnedBuffer buf;
    SecretBytes(const char* n, CallBuffer b) : name(n), buf(b) {}
    wire::WResult<SecureBuf> read() { return wire::lift_secret_bytes(buf.release()); }
};

// A callback object: resolved as soon as the entry starts, so an unread one
// is released (for a host object: its free slot) with the other arguments.
template <typename I>
struct Object {
    using value_type = std::shared_ptr<I>;
    const char* name;
    std::shared_ptr<I> obj;
    Object(const char* n, std::uint64_t handle) : name(n), obj(take_callback<I>(handle)) {}
    wire::WResult<std::shared_ptr<I>> read() {
        if (!obj) return std::unexpected(wire::WireError{"unknown object handle"});
        return std::move(obj);
    }
};

// ---- passing read values to the operation ---------------------------------------------

template <typename T>
T&& pass(T& v) {
    return std::move(v);
}
inline std::string_view pass(SecureText& t) { return t.view(); }
template <typename I>
I& pass(std::shared_ptr<I>& p) {
    return *p;
}

// ---- lowering results -------------------------------------------------------------------

inline std::int8_t out(bool v) { return v ? 1 : 0; }
inline CallBuffer out(const std::string& text) { return wire::lower_text(text); }
inline CallBuffer out(const SecureText& text) { return wire::lower_text(text.view()); }
inline CallBuffer out(const std::optional<SecureBuf>& v) { return wire::lower_secret(v); }
template <typename T>
CallBuffer out(const T& v) {
    return wire::lower(v);
}

template <typename T>
struct is_expected : std::false_type {};
template <typename T, typename E>
struct is_expected<std::expected<T, E>> : std::true_type {};

// The target of an entry was not found: a host bug the core answers with an
// error instead of touching memory it does not own.
inline void unknown_target(CallStatus* status, std::string_view what) {
    status->code = VAULT_CALL_UNEXPECTED;
    status->error_buffer = wire::lower_text("unknown " + std::string(what) + " handle");
}

template <typename CRet, typename Target, typename Op, typename... Args>
CRet run(std::shared_ptr<Target> target, std::string_view target_name, CallStatus* status, Op&& op,
         Args&&... args) noexcept {
    try {
        if (!target) {
            unknown_target(status, target_name);
            return CRet();
        }
        std::tuple<std::optional<typename std::remove_cvref_t<Args>::value_type>...> values;
        auto read_one = [&](auto& slot, auto& arg) {
            auto v = arg.read();
            if (!v) {
                wire::set_arg_failure(status, arg.name, v.error());
                return false;
            }
            slot.emplace(std::move(*v));
            return true;
        };
        const bool all_read = [&]<std::size_t... I>(std::index_sequence<I...>) {
            [[maybe_unused]] auto refs = std::forward_as_tuple(args...);
            return (read_one(std::get<I>(values), std::get<I>(refs)) && ...);
        }(std::index_sequence_for<Args...>{});
        if (!all_read) return CRet();

        auto call = [&](auto&... v) { return op(*target, pass(*v)...); };
        using R = decltype(std::apply(call, values));
        if constexpr (std::is_void_v<R>) {
            std::apply(call, values);
            return CRet();
        } else {
        auto result = std::apply(call, values);
        // The arguments go before the result is lowered: a callback object
        // is released when the operation returns.
        values = {};
        if constexpr (is_expected<R>::value) {
            if (!result) {
                wire::set_call_error(status, result.error());
                return CRet();
            }
            if constexpr (std::is_void_v<typename R::value_type>) {
                return CRet();
            } else {
                return out(*result);
            }
        } else {
            return out(result);
        }
        }
    } catch (const std::exception& e) {
        vault_core::invariant_failure(std::string("exported entry: ") + e.what());
    } catch (...) {
        vault_core::invariant_failure("exported entry: unknown exception");
    }
}

}  // namespace vault_platform::ffi
