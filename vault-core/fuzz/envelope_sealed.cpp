// Sealed envelopes (persona key to a grantee, account key to a device),
// opened with a fixed X25519 pair. The first byte picks the type and the
// input form: a whole envelope, or the box's plaintext, sealed here to the
// fixed key so that the canonical message inside is what gets fuzzed. An
// accepted message must be the one the sealing side writes for the context.

#include "vault-core/fuzz/support/keys.hpp"
#include "vault-core/src/canon/encoder.hpp"
#include "vault-core/src/crypto/primitives.hpp"
#include "vault-core/src/envelope/sealed.hpp"

namespace {

using vault_core::Role;
using vault_core::canon::Encoder;
using vault_fuzz::Bytes;
namespace sealed = vault_core::envelope::sealed;
namespace envelope = vault_core::envelope;

const envelope::sealed::CpGrantContext kCpContext{vault_fuzz::kOtherId, vault_fuzz::kUserId, 7, Role::Manager};
const envelope::sealed::CcDeviceContext kCcContext{vault_fuzz::kUserId, vault_fuzz::kDeviceId};

Bytes cp_message(const envelope::sealed::CpGrantContext& c, const vault_core::Key32& cp) {
    auto e = Encoder::message_v1(envelope::sealed::kDomainCpGrant);
    e.uuid(c.persona_id).uuid(c.grantee_user_id).u32(c.cp_version).enum_(c.role).bytes(cp.as_array());
    return vault_fuzz::must(e.finish());
}

Bytes cc_message(const envelope::sealed::CcDeviceContext& c, const vault_core::Key32& cc) {
    auto e = Encoder::message_v1(envelope::sealed::kDomainCcDevice);
    e.uuid(c.user_id).uuid(c.device_id).bytes(cc.as_array());
    return vault_fuzz::must(e.finish());
}

Bytes tagged(std::uint8_t mode, std::span<const std::uint8_t> body) {
    Bytes out{mode};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

std::vector<Bytes> seeds() {
    const auto opener = vault_fuzz::fixed_box_pair();
    const auto key = vault_fuzz::fixed_key(0x44);
    std::vector<Bytes> out;
    out.push_back(tagged(0, vault_fuzz::must(envelope::sealed::seal_cp_grant(opener.public_key(), kCpContext, key))));
    out.push_back(tagged(1, vault_fuzz::must(envelope::sealed::seal_cc_device(opener.public_key(), kCcContext, key))));
    out.push_back(tagged(2, cp_message(kCpContext, key)));
    out.push_back(tagged(3, cc_message(kCcContext, key)));
    return out;
}

}  // namespace

VAULT_FUZZ_SEEDS(seeds)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto opener = vault_fuzz::fixed_box_pair();
    vault_fuzz::Input in(data, size);
    const std::uint8_t mode = in.byte() % 4;
    const bool cp = mode % 2 == 0;
    const std::uint8_t type = cp ? envelope::kTypeCpGrant : envelope::kTypeCcDevice;
    const auto rest = in.rest();

    Bytes env;
    if (mode < 2) {
        env.assign(rest.begin(), rest.end());
    } else {
        auto box = vault_core::crypto::primitives::box_seal(opener.public_key(), rest);
        FUZZ_CHECK(box.has_value());
        env = envelope::sealed::assemble(type, *box);
    }
    const bool header_ok = envelope::sealed::check_header(env, type).has_value();
    auto key = cp ? envelope::sealed::open_cp_grant(env, opener, kCpContext) : envelope::sealed::open_cc_device(env, opener, kCcContext);
    if (!key) return 0;
    FUZZ_CHECK(header_ok);
    FUZZ_CHECK(env.size() == (cp ? envelope::sealed::kCpGrantBytes : envelope::sealed::kCcDeviceBytes));
    if (mode >= 2) {
        const Bytes again = cp ? cp_message(kCpContext, *key) : cc_message(kCcContext, *key);
        FUZZ_CHECK(std::equal(again.begin(), again.end(), rest.begin(), rest.end()));
    }
    return 0;
}
