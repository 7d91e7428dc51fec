// tolvek-provision: enrols a new identity on this computer the way
// first-device enrolment does, through the core's own bootstrap operations
// (begin, show the recovery code, confirm four of its symbols, payload,
// commit), into a data root and the software secure store, and prints as one
// JSON object what the web application holds afterwards: the values its
// "sessionUnlock" call sends. A test tool: the agent itself never enrols.
//
//   tolvek-provision <data-root> [--machine-key <file>] [--now <seconds>] [--dev]
//
// The machine key defaults to where the agent looks for it (XDG_STATE_HOME);
// the data root gets "tk" and "cd" as the agent makes them.

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "TolvekHelper/bridge/vault_platform.hpp"
#include "TolvekHelper/http/json_args.hpp"
#include "TolvekHelper/secure_store/key_agreement.hpp"
#include "TolvekHelper/secure_store/secure_enclave_store.hpp"
#include "TolvekHelper/shell/files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tolvek;

// Enrolment stores keys but never loads one: a prompt here is a fault.
class NoOwner final : public Authenticator {
public:
    AuthOutcome authenticate(AuthPurpose, std::string_view) override { return AuthOutcome::unavailable; }
};

// The user in front of the recovery screen: notes the code shown and types
// back the symbols asked for.
class NotingScreen final : public NativeRecoveryScreen {
public:
    HostStatus show(std::string_view visual) override {
        code_ = SecureText::from_text(visual);
        return {};
    }
    HostResult<SecureText> askSymbols(std::vector<std::uint32_t> positions) override {
        // "T1-XXXX-XXXX-...": 1-based symbol p sits after the prefix and one
        // "-" per earlier group of four.
        std::string typed;
        const std::string_view code = code_.view();
        for (std::uint32_t p : positions) {
            const std::size_t k = p - 1;
            const std::size_t at = k + k / 4 + 3;
            if (p == 0 || at >= code.size()) return host_fail("E_EXPORT_CANCELLED", "cancelado");
            typed.push_back(code[at]);
        }
        SecureText out = SecureText::from_text(typed);
        std::fill(typed.begin(), typed.end(), '\0');
        return out;
    }
    HostResult<SecureText> read() override { return host_fail("E_EXPORT_CANCELLED", "cancelado"); }
    void dismiss() override {}

private:
    SecureText code_;
};

Json keysJson(const PublicKeysRow& k) {
    Json o = Json::object();
    o["userId"] = k.userId;
    o["bundleVersion"] = k.bundleVersion;
    o["ikPub"] = b64(k.ikPub);
    o["skPub"] = b64(k.skPub);
    o["keysCreatedAt"] = u64Json(k.keysCreatedAt);
    o["keysSig"] = b64(k.keysSig);
    o["formatVersion"] = k.formatVersion;
    o["paramsVersion"] = k.paramsVersion;
    return o;
}

int usage() {
    std::cerr << "uso: tolvek-provision <raíz-de-datos> [--machine-key <archivo>] [--now <segundos>] [--dev]\n";
    return 64;
}

int run(int argc, char** argv) {
    if (argc < 2) return usage();
    const fs::path root = argv[1];
    std::optional<fs::path> machineKey;
    std::uint64_t now = static_cast<std::uint64_t>(std::time(nullptr));
    bool dev = false;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--machine-key" && i + 1 < argc) {
            machineKey = argv[++i];
        } else if (a == "--now" && i + 1 < argc) {
            now = std::strtoull(argv[++i], nullptr, 10);
        } else if (a == "--dev") {
            dev = true;
        } else {
            return usage();
        }
    }
    if (!machineKey) machineKey = defaultMachineKeyFile(dev ? "Tolvekara" : "Tolvekara-prod");

    if (auto r = HelperFiles::prepareUnder(root); !r) {
        std::cerr << "tolvek-provision: " << root << ": " << r.error().message() << "\n";
        return 1;
    }
    auto store = SecureEnclaveStore::open(root / "cd", root / "tmp", makeSoftwareKeyAgreement(*machineKey),
                                          std::make_unique<NoOwner>());
    if (!store) throw store.error();
    std::shared_ptr<PlatformStore> shared = std::move(*store);
    VaultPlatform core(shared, (root / "tk").string());

    const std::string userId = core.newUuid();
    const BootstrapBegun begun = core.bootstrapBegin(userId, now);
    auto screen = std::make_shared<NotingScreen>();
    core.bootstrapShowRecovery(begun.bootstrap, screen);
    // The screen types the right symbols, so the first answer confirms.
    const RecoveryConfirmOutcome confirmed = core.bootstrapConfirmRecovery(begun.bootstrap, screen);
    if (!std::holds_alternative<RecoveryConfirmOutcome::confirmed>(confirmed.value))
        throw PlatformError("E_CR_CONFIRM_FAILED", "provision");
    const BootstrapPayloadOut payload = core.bootstrapPayload(begun.bootstrap);
    const SessionOpened opened = core.bootstrapCommit(begun.bootstrap);
    core.sessionLock(opened.session);

    Json out = Json::object();
    out["userId"] = opened.userId;
    out["deviceId"] = opened.deviceId;
    out["privateBundleCt"] = b64(payload.privateBundle);
    out["bundleVersion"] = opened.bundleVersion;
    out["crVersion"] = opened.crVersion;
    out["ownKeys"] = keysJson(begun.publicKeys);
    out["ownRotations"] = Json::array();
    // What the backend keeps of the device and the recovery key; the web
    // application reads them back but never needs them to unlock.
    out["devicePub"] = b64(payload.devicePk);
    out["wrapCrCt"] = b64(payload.wrapCr);
    out["machineKey"] = machineKey->string();
    std::cout << out.dump() << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const PlatformError& e) {
        std::cerr << "tolvek-provision: " << e.code << " (" << e.detail << ")\n";
    } catch (const std::exception& e) {
        std::cerr << "tolvek-provision: " << e.what() << "\n";
    }
    return 1;
}
