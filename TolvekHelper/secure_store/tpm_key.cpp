// The TPM key-agreement backend: a P-256 ECDH key created under the owner
// hierarchy's storage primary (re-created from its fixed template, so the
// TPM keeps nothing between runs). The blob holds only what the TPM hands
// out: the key's public part and its private part encrypted by the TPM,
// which loads only under that same primary of that same TPM.
//
// Blob: 0x02, marshalled TPM2B_PUBLIC, marshalled TPM2B_PRIVATE.

#include <tss2/tss2_esys.h>
#include <tss2/tss2_mu.h>
#include <tss2/tss2_rc.h>
#include <tss2/tss2_tctildr.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "TolvekHelper/secure_store/key_agreement.hpp"
#include "vault-core/src/crypto/primitives.hpp"

namespace tolvek {
namespace {

using namespace store_crypto;

constexpr std::uint8_t blobTag = 0x02;
constexpr std::size_t coordinateBytes = 32;

std::unexpected<KeyFault> fault(KeyFault f) { return std::unexpected(f); }

template <typename T>
struct EsysFree {
    void operator()(T* p) const noexcept { Esys_Free(p); }
};
template <typename T>
using EsysPtr = std::unique_ptr<T, EsysFree<T>>;

TPM2B_PUBLIC eccTemplate(TPMA_OBJECT extra, TPMT_SYM_DEF_OBJECT symmetric, TPMT_ECC_SCHEME scheme) {
    TPM2B_PUBLIC t{};
    t.publicArea.type = TPM2_ALG_ECC;
    t.publicArea.nameAlg = TPM2_ALG_SHA256;
    t.publicArea.objectAttributes = TPMA_OBJECT_USERWITHAUTH | TPMA_OBJECT_DECRYPT | TPMA_OBJECT_FIXEDTPM |
                                    TPMA_OBJECT_FIXEDPARENT | TPMA_OBJECT_SENSITIVEDATAORIGIN | TPMA_OBJECT_NODA |
                                    extra;
    t.publicArea.parameters.eccDetail.symmetric = symmetric;
    t.publicArea.parameters.eccDetail.scheme = scheme;
    t.publicArea.parameters.eccDetail.curveID = TPM2_ECC_NIST_P256;
    t.publicArea.parameters.eccDetail.kdf.scheme = TPM2_ALG_NULL;
    return t;
}

// The usual storage primary: restricted decryption key with AES-128-CFB.
TPM2B_PUBLIC primaryTemplate() {
    TPMT_SYM_DEF_OBJECT sym{};
    sym.algorithm = TPM2_ALG_AES;
    sym.keyBits.aes = 128;
    sym.mode.aes = TPM2_ALG_CFB;
    TPMT_ECC_SCHEME scheme{};
    scheme.scheme = TPM2_ALG_NULL;
    return eccTemplate(TPMA_OBJECT_RESTRICTED, sym, scheme);
}

TPM2B_PUBLIC agreementTemplate() {
    TPMT_SYM_DEF_OBJECT sym{};
    sym.algorithm = TPM2_ALG_NULL;
    TPMT_ECC_SCHEME scheme{};
    scheme.scheme = TPM2_ALG_ECDH;
    scheme.details.ecdh.hashAlg = TPM2_ALG_SHA256;
    return eccTemplate(0, sym, scheme);
}

// A TPM coordinate, left-padded to 32 bytes.
bool putCoordinate(const TPM2B_ECC_PARAMETER& c, std::uint8_t* out) {
    if (c.size > coordinateBytes) return false;
    std::memset(out, 0, coordinateBytes - c.size);
    std::memcpy(out + (coordinateBytes - c.size), c.buffer, c.size);
    return true;
}

// The TPM's answer for a blob made under another primary (the TPM was
// cleared, or the blob comes from another machine).
bool meansWrongParent(TSS2_RC rc) {
    if ((rc & TSS2_RC_LAYER_MASK) != TSS2_TPM_RC_LAYER || (rc & TPM2_RC_FMT1) == 0) return false;
    return (rc & 0x3f) == (TPM2_RC_INTEGRITY & 0x3f);
}

class TpmKeyAgreement final : public KeyAgreement {
public:
    TpmKeyAgreement(TSS2_TCTI_CONTEXT* tcti, ESYS_CONTEXT* esys) : tcti_(tcti), esys_(esys) {}
    ~TpmKeyAgreement() override {
        if (primary_ != ESYS_TR_NONE) Esys_FlushContext(esys_, primary_);
        Esys_Finalize(&esys_);
        Tss2_TctiLdr_Finalize(&tcti_);
    }

    std::string_view name() const override { return "tpm"; }

    // Whether this TPM answers and can make the primary.
    bool usable() {
        std::lock_guard guard(mutex_);
        return primary() != ESYS_TR_NONE;
    }

    KeyResult<Bytes> createKey() override {
        std::lock_guard guard(mutex_);
        const ESYS_TR parent = primary();
        if (parent == ESYS_TR_NONE) return fault(KeyFault::unavailable);
        const TPM2B_SENSITIVE_CREATE sensitive{};
        const TPM2B_PUBLIC tmpl = agreementTemplate();
        const TPM2B_DATA outside{};
        const TPML_PCR_SELECTION pcrs{};
        TPM2B_PRIVATE* rawPrivate = nullptr;
        TPM2B_PUBLIC* rawPublic = nullptr;
        TPM2B_CREATION_DATA* creationData = nullptr;
        TPM2B_DIGEST* creationHash = nullptr;
        TPMT_TK_CREATION* creationTicket = nullptr;
        const TSS2_RC rc = Esys_Create(esys_, parent, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &sensitive, &tmpl,
                                       &outside, &pcrs, &rawPrivate, &rawPublic, &creationData, &creationHash,
                                       &creationTicket);
        EsysPtr<TPM2B_PRIVATE> priv(rawPrivate);
        EsysPtr<TPM2B_PUBLIC> pub(rawPublic);
        EsysPtr<TPM2B_CREATION_DATA> d(creationData);
        EsysPtr<TPM2B_DIGEST> h(creationHash);
        EsysPtr<TPMT_TK_CREATION> t(creationTicket);
        if (rc != TSS2_RC_SUCCESS) return fault(KeyFault::unavailable);

        Bytes blob(1 + sizeof(TPM2B_PUBLIC) + sizeof(TPM2B_PRIVATE));
        blob[0] = blobTag;
        std::size_t offset = 1;
        if (Tss2_MU_TPM2B_PUBLIC_Marshal(pub.get(), blob.data(), blob.size(), &offset) != TSS2_RC_SUCCESS ||
            Tss2_MU_TPM2B_PRIVATE_Marshal(priv.get(), blob.data(), blob.size(), &offset) != TSS2_RC_SUCCESS)
            return fault(KeyFault::unavailable);
        blob.resize(offset);
        return blob;
    }

    KeyResult<P256Public> publicKey(std::span<const std::uint8_t> blob) override {
        std::lock_guard guard(mutex_);
        // Loading proves that the TPM accepts the blob as its own.
        auto loaded = load(blob);
        if (!loaded) return fault(loaded.error());
        Esys_FlushContext(esys_, loaded->handle);
        return loaded->point;
    }

    KeyResult<SecretBytes> agree(std::span<const std::uint8_t> blob, std::span<const std::uint8_t> peer) override {
        if (peer.size() != p256PublicBytes || peer[0] != 0x04) return fault(KeyFault::unavailable);
        std::lock_guard guard(mutex_);
        auto loaded = load(blob);
        if (!loaded) return fault(loaded.error());
        TPM2B_ECC_POINT in{};
        in.point.x.size = coordinateBytes;
        std::memcpy(in.point.x.buffer, peer.data() + 1, coordinateBytes);
        in.point.y.size = coordinateBytes;
        std::memcpy(in.point.y.buffer, peer.data() + 1 + coordinateBytes, coordinateBytes);
        TPM2B_ECC_POINT* rawOut = nullptr;
        const TSS2_RC rc =
            Esys_ECDH_ZGen(esys_, loaded->handle, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &in, &rawOut);
        Esys_FlushContext(esys_, loaded->handle);
        EsysPtr<TPM2B_ECC_POINT> out(rawOut);
        if (rc != TSS2_RC_SUCCESS || !out) return fault(KeyFault::unavailable);
        SecretBytes shared = SecretBytes::zeroed(coordinateBytes);
        const bool ok = putCoordinate(out->point.x, shared.mut_span().data());
        vault_core::crypto::primitives::memzero(std::span(reinterpret_cast<std::uint8_t*>(out.get()), sizeof *out));
        if (!ok) return fault(KeyFault::unavailable);
        return shared;
    }

private:
    struct Loaded {
        ESYS_TR handle;
        P256Public point;
    };

    ESYS_TR primary() {
        if (primary_ != ESYS_TR_NONE) return primary_;
        const TPM2B_SENSITIVE_CREATE sensitive{};
        const TPM2B_PUBLIC tmpl = primaryTemplate();
        const TPM2B_DATA outside{};
        const TPML_PCR_SELECTION pcrs{};
        TPM2B_PUBLIC* rawPublic = nullptr;
        TPM2B_CREATION_DATA* creationData = nullptr;
        TPM2B_DIGEST* creationHash = nullptr;
        TPMT_TK_CREATION* creationTicket = nullptr;
        ESYS_TR handle = ESYS_TR_NONE;
        const TSS2_RC rc = Esys_CreatePrimary(esys_, ESYS_TR_RH_OWNER, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE,
                                              &sensitive, &tmpl, &outside, &pcrs, &handle, &rawPublic, &creationData,
                                              &creationHash, &creationTicket);
        EsysPtr<TPM2B_PUBLIC> p(rawPublic);
        EsysPtr<TPM2B_CREATION_DATA> d(creationData);
        EsysPtr<TPM2B_DIGEST> h(creationHash);
        EsysPtr<TPMT_TK_CREATION> t(creationTicket);
        if (rc == TSS2_RC_SUCCESS) primary_ = handle;
        return primary_;
    }

    KeyResult<Loaded> load(std::span<const std::uint8_t> blob) {
        if (blob.empty() || blob[0] != blobTag) return fault(KeyFault::unavailable);
        TPM2B_PUBLIC pub{};
        TPM2B_PRIVATE priv{};
        std::size_t offset = 1;
        if (Tss2_MU_TPM2B_PUBLIC_Unmarshal(blob.data(), blob.size(), &offset, &pub) != TSS2_RC_SUCCESS ||
            Tss2_MU_TPM2B_PRIVATE_Unmarshal(blob.data(), blob.size(), &offset, &priv) != TSS2_RC_SUCCESS ||
            offset != blob.size() || pub.publicArea.type != TPM2_ALG_ECC ||
            pub.publicArea.parameters.eccDetail.curveID != TPM2_ECC_NIST_P256)
            return fault(KeyFault::unavailable);
        Loaded loaded{};
        loaded.point[0] = 0x04;
        if (!putCoordinate(pub.publicArea.unique.ecc.x, loaded.point.data() + 1) ||
            !putCoordinate(pub.publicArea.unique.ecc.y, loaded.point.data() + 1 + coordinateBytes))
            return fault(KeyFault::unavailable);
        const ESYS_TR parent = primary();
        if (parent == ESYS_TR_NONE) return fault(KeyFault::unavailable);
        loaded.handle = ESYS_TR_NONE;
        const TSS2_RC rc = Esys_Load(esys_, parent, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &priv, &pub,
                                     &loaded.handle);
        if (rc != TSS2_RC_SUCCESS) {
            // The TPM refuses a private part that another primary sealed:
            // that blob will never load here again.
            return fault(meansWrongParent(rc) ? KeyFault::invalidated : KeyFault::unavailable);
        }
        return loaded;
    }

    TSS2_TCTI_CONTEXT* tcti_;
    ESYS_CONTEXT* esys_;
    ESYS_TR primary_ = ESYS_TR_NONE;
    std::mutex mutex_;
};

}  // namespace

std::unique_ptr<KeyAgreement> makeTpmKeyAgreement(const std::string& tcti) {
    // The secure store reports through its errors; tpm2-tss would otherwise
    // print every refused command on standard error. An explicit setting wins.
    ::setenv("TSS2_LOG", "all+none", 0);
    TSS2_TCTI_CONTEXT* tctiContext = nullptr;
    if (Tss2_TctiLdr_Initialize(tcti.c_str(), &tctiContext) != TSS2_RC_SUCCESS) return nullptr;
    ESYS_CONTEXT* esys = nullptr;
    if (Esys_Initialize(&esys, tctiContext, nullptr) != TSS2_RC_SUCCESS) {
        Tss2_TctiLdr_Finalize(&tctiContext);
        return nullptr;
    }
    auto keys = std::make_unique<TpmKeyAgreement>(tctiContext, esys);
    if (!keys->usable()) return nullptr;
    return keys;
}

}  // namespace tolvek
