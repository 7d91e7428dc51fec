#pragma once
// Every call from the host into the core goes through here: the one-time
// contract check, a fresh CallStatus per call, and the reading of the status
// into a value, a thrown PlatformError or a thrown BridgeInternalError.

#include <exception>
#include <type_traits>
#include <utility>

#include "TolvekHelper/bridge/codec.hpp"
#include "TolvekHelper/bridge/records.hpp"

namespace tolvek {

// Checks once per process that the linked core speaks this host's interface
// (version and every checksum) and registers the callback tables; a core of
// another build stops the process before any other call reaches it.
void ensureVaultPlatformInitialized();

// An argument buffer made for a call: released if the call is never made
// (a later conversion failed), handed to the core otherwise.
class PendingBuffer {
public:
    explicit PendingBuffer(CallBuffer buffer) : buffer_(buffer) {}
    ~PendingBuffer() {
        if (armed_) free_call_buffer(buffer_);
    }
    PendingBuffer(const PendingBuffer&) = delete;
    PendingBuffer& operator=(const PendingBuffer&) = delete;
    CallBuffer release() noexcept {
        armed_ = false;
        return buffer_;
    }

private:
    CallBuffer buffer_;
    bool armed_ = true;
};

// Reads the error buffer of status 1 and throws what it read.
using ErrorReader = void (*)(CallBuffer error_buffer);

namespace detail {
// Interprets a status after the call: returns on 0, throws or stops otherwise.
void check_call_status(CallStatus& status, ErrorReader reader);
[[noreturn]] void throw_platform_error(CallBuffer error_buffer);
}  // namespace detail

// Runs `call(CallStatus*)` after the contract check and returns its value
// when the status is 0. `reader` (may be null) reads status 1's error.
template <typename Call>
auto makeCoreCall(Call&& call, ErrorReader reader) -> std::invoke_result_t<Call, CallStatus*> {
    ensureVaultPlatformInitialized();
    CallStatus status{0, {0, 0, nullptr}};
    if constexpr (std::is_void_v<std::invoke_result_t<Call, CallStatus*>>) {
        std::forward<Call>(call)(&status);
        detail::check_call_status(status, reader);
    } else {
        auto value = std::forward<Call>(call)(&status);
        detail::check_call_status(status, reader);
        return value;
    }
}

// For calls that declare no error.
template <typename Call>
auto coreCall(Call&& call) {
    return makeCoreCall(std::forward<Call>(call), nullptr);
}

// For fallible operations: status 1 throws the core's PlatformError.
template <typename Call>
auto coreCallWithError(Call&& call) {
    return makeCoreCall(std::forward<Call>(call), &detail::throw_platform_error);
}

namespace detail {
[[noreturn]] void stop_on_broken_call(const std::exception& e);
}  // namespace detail

// For calls that declare no error and so cannot pass one on: any failure is
// a broken contract with the core and stops the process.
template <typename Call>
auto coreCallNoError(Call&& call) {
    try {
        return coreCall(std::forward<Call>(call));
    } catch (const std::exception& e) {
        detail::stop_on_broken_call(e);
    }
}

}  // namespace tolvek
