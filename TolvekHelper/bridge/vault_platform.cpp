#include "TolvekHelper/bridge/vault_platform.hpp"

namespace tolvek {

VaultPlatform::VaultPlatform(std::shared_ptr<PlatformStore> store, std::string_view dataDir) : handle_(0) {
    ensureVaultPlatformInitialized();
    PendingHandle<PlatformStore> lowered_store(PlatformStoreCodec::lower(std::move(store)));
    PendingBuffer data_dir(StringCodec::lower(dataDir));
    // From the call on, the store handle and the folder buffer are the core's.
    handle_ = coreCallWithError([&](CallStatus* status) {
        return vault_platform_fn_constructor_vaultplatform_new(lowered_store.release(), data_dir.release(), status);
    });
}

VaultPlatform::~VaultPlatform() {
    if (handle_ == 0) return;
    coreCallNoError([&](CallStatus* status) { vault_platform_fn_free_vaultplatform(handle_, status); });
}

std::uint64_t VaultPlatform::cloneHandle() {
    if (handle_ == 0) bridge_stop("a core object proxy without a core object was used");
    return coreCallNoError([&](CallStatus* status) { return vault_platform_fn_clone_vaultplatform(handle_, status); });
}

}  // namespace tolvek
