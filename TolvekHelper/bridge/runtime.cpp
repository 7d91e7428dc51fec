#include "TolvekHelper/bridge/runtime.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "TolvekHelper/bridge/callback_adapters.hpp"
#include "TolvekHelper/bridge/contract.gen.hpp"

namespace tolvek {

namespace {

enum : std::uint8_t { kMatched = 0, kVersionDiffers = 1, kChecksumDiffers = 2 };

std::once_flag contract_once;
std::atomic<std::uint8_t> contract_result{kMatched};
std::string mismatched;  // written once, under the once flag

std::uint8_t run_contract_check() {
    if (vault_platform_contract_version() != kContractVersion) return kVersionDiffers;
    for (const ContractCheck& check : kContractChecks) {
        if (check.checksum() != check.expected) {
            mismatched = check.name;
            return kChecksumDiffers;
        }
    }
    register_callback_tables();
    return kMatched;
}

// Buffers are made and released through the codec; from now on each of
// those calls checks the contract first as well.
[[maybe_unused]] const bool buffers_checked = (detail::before_core_entry = &ensureVaultPlatformInitialized, true);

}  // namespace

void ensureVaultPlatformInitialized() {
    std::call_once(contract_once, [] { contract_result.store(run_contract_check(), std::memory_order_release); });
    switch (contract_result.load(std::memory_order_acquire)) {
    case kMatched:
        return;
    case kVersionDiffers:
        bridge_stop("the core's contract version does not match this program's; host and core must be rebuilt "
                    "together");
    default:
        bridge_stop("an interface checksum (" + mismatched +
                    ") does not match this program's; host and core must be rebuilt together");
    }
}

namespace detail {

void stop_on_broken_call(const std::exception& e) {
    bridge_stop(std::string("a core call that cannot fail failed: ") + e.what());
}

void throw_platform_error(CallBuffer error_buffer) { throw PlatformErrorCodec::lift(error_buffer); }

void check_call_status(CallStatus& status, ErrorReader reader) {
    switch (status.code) {
    case VAULT_CALL_SUCCESS:
        return;
    case VAULT_CALL_ERROR:
        if (reader != nullptr) {
            reader(status.error_buffer);
            // A reader always throws; one that returned read nothing usable.
            throw BridgeInternalError(BridgeInternalError::unexpectedCallError);
        }
        free_call_buffer(status.error_buffer);
        throw BridgeInternalError(BridgeInternalError::unexpectedCallError);
    case VAULT_CALL_UNEXPECTED: {
        std::string message;
        if (status.error_buffer.len != 0) {
            if (status.error_buffer.data != nullptr)
                message = decode_utf8_lossy(lift_view(status.error_buffer));
        } else {
            message = "The core failed without a message";
        }
        free_call_buffer(status.error_buffer);
        throw BridgeInternalError::panic(std::move(message));
    }
    case VAULT_CALL_CANCELLED:
        bridge_stop("Cancellation not supported yet");
    default:
        throw BridgeInternalError(BridgeInternalError::unexpectedCallStatusCode);
    }
}

}  // namespace detail

}  // namespace tolvek
