#include "TolvekHelper/secure_store/recovery_prompt.hpp"

namespace tolvek {
namespace {

HostStatus bootstrapOnly() { return host_fail("E_UNSUPPORTED", "bootstrap"); }

}  // namespace

HostStatus RecoveryPrompt::show(std::string_view) { return bootstrapOnly(); }

HostResult<SecureText> RecoveryPrompt::askSymbols(std::vector<std::uint32_t>) {
    return std::unexpected(bootstrapOnly().error());
}

HostResult<SecureText> RecoveryPrompt::read() {
    std::optional<SecureText> typed = dialog_->ask();
    if (!typed || typed->empty()) return host_fail("E_EXPORT_CANCELLED", "cancelado");
    return std::move(*typed);
}

std::unique_ptr<NativeRecoveryScreen> recoveryScreen() { return std::make_unique<RecoveryPrompt>(gtkCodeDialog()); }

}  // namespace tolvek
