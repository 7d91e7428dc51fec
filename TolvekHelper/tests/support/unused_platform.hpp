#pragma once
// A core object for tests of the host services: every operation stops the
// test with its name unless a subclass answers it. The core itself cannot be
// owned cheaply by such tests (sessions need a whole enrolment).

#include <stdexcept>
#include <string>

#include "TolvekHelper/bridge/vault_platform_protocol.hpp"

namespace tolvek::test {

class UnusedPlatform : public VaultPlatformProtocol {
public:
    void preparedAbort(std::uint64_t, std::uint64_t) override { unused("preparedAbort"); }
    void preparedCommit(std::uint64_t, std::uint64_t) override { unused("preparedCommit"); }
    SessionOpened sessionInfo(std::uint64_t) override { unused("sessionInfo"); }
    void sessionLock(std::uint64_t) override { unused("sessionLock"); }
    void sessionLogout(std::uint64_t) override { unused("sessionLogout"); }
    SessionState sessionState(std::string_view) override { unused("sessionState"); }
    SessionOpened sessionUnlock(const UnlockRequest&, std::string_view) override { unused("sessionUnlock"); }
    std::optional<std::string> trustedDevice(std::string_view) override { unused("trustedDevice"); }
    void wipeLocal(std::string_view) override { unused("wipeLocal"); }
    DeviceAccepted deviceCommitActivation(std::string_view, std::string_view) override { unused("deviceCommitActivation"); }
    DeviceSessionRebindSigned deviceSessionRebindSign(std::uint64_t, const DeviceSessionRebindRequest&) override { unused("deviceSessionRebindSign"); }
    void recoveryAbortActivation(std::uint64_t) override { unused("recoveryAbortActivation"); }
    SessionOpened recoveryCommitActivation(std::uint64_t) override { unused("recoveryCommitActivation"); }
    DeviceRecoveryPrepared recoveryPrepareActivation(const RecoveryActivationRequest&, std::shared_ptr<NativeRecoveryScreen>) override { unused("recoveryPrepareActivation"); }
    BootstrapBegun bootstrapBegin(std::string_view, std::uint64_t) override { unused("bootstrapBegin"); }
    void bootstrapCancel(std::uint64_t) override { unused("bootstrapCancel"); }
    SessionOpened bootstrapCommit(std::uint64_t) override { unused("bootstrapCommit"); }
    RecoveryConfirmOutcome bootstrapConfirmRecovery(std::uint64_t, std::shared_ptr<NativeRecoveryScreen>) override { unused("bootstrapConfirmRecovery"); }
    BootstrapPayloadOut bootstrapPayload(std::uint64_t) override { unused("bootstrapPayload"); }
    void bootstrapShowRecovery(std::uint64_t, std::shared_ptr<NativeRecoveryScreen>) override { unused("bootstrapShowRecovery"); }
    std::optional<CachedFamilySnapshot> cacheFamily(std::uint64_t, std::string_view) override { unused("cacheFamily"); }
    std::optional<CachedIdentity> cacheIdentity(std::string_view) override { unused("cacheIdentity"); }
    std::optional<std::vector<CachedMembership>> cacheMemberships(std::uint64_t) override { unused("cacheMemberships"); }
    std::optional<CachedPeer> cachePeer(std::uint64_t, std::string_view) override { unused("cachePeer"); }
    void cacheStoreFamily(std::uint64_t, const CachedFamily&) override { unused("cacheStoreFamily"); }
    void cacheStoreIdentity(std::uint64_t, const CachedIdentity&) override { unused("cacheStoreIdentity"); }
    void cacheStoreMemberships(std::uint64_t, const std::vector<CachedMembership>&) override { unused("cacheStoreMemberships"); }
    void cacheStorePeer(std::uint64_t, const CachedPeer&) override { unused("cacheStorePeer"); }
    DeviceAccepted deviceAcceptAuthorization(const DeviceAcceptRequest&) override { unused("deviceAcceptAuthorization"); }
    DeviceAuthorizationOut deviceAuthorize(std::uint64_t, const PendingDeviceRow&, std::string_view, std::uint64_t, std::uint64_t) override { unused("deviceAuthorize"); }
    void deviceForgetPending(std::string_view, std::string_view) override { unused("deviceForgetPending"); }
    DeviceRegistration deviceRegisterBegin(std::string_view) override { unused("deviceRegisterBegin"); }
    DeviceRevealOut deviceRegisterReveal(std::string_view, std::string_view, const Bytes&) override { unused("deviceRegisterReveal"); }
    bool documentBlobCached(std::uint64_t, std::string_view, std::string_view) override { unused("documentBlobCached"); }
    void documentCacheBlob(std::uint64_t, std::string_view, std::string_view, const Bytes&) override { unused("documentCacheBlob"); }
    void documentCacheEvict(std::uint64_t, std::string_view) override { unused("documentCacheEvict"); }
    CacheTrimmed documentCacheTrim(std::uint64_t, const std::vector<std::string>&, std::uint64_t) override { unused("documentCacheTrim"); }
    void documentCopyField(std::uint64_t, const DocumentRowIn&, std::string_view, std::shared_ptr<NativeClipboard>) override { unused("documentCopyField"); }
    OpenedBlob documentOpenBlob(std::uint64_t, const DocumentRowIn&, std::string_view, std::string_view) override { unused("documentOpenBlob"); }
    WipedString documentOpenHeader(std::uint64_t, const DocumentRowIn&) override { unused("documentOpenHeader"); }
    DocumentSummarySensitive documentOpenSummary(std::uint64_t, const DocumentRowIn&) override { unused("documentOpenSummary"); }
    void documentPendingDiscard(std::uint64_t, std::string_view) override { unused("documentPendingDiscard"); }
    void documentPendingDone(std::uint64_t, std::string_view) override { unused("documentPendingDone"); }
    std::vector<DocumentPrepared> documentPendingList(std::uint64_t) override { unused("documentPendingList"); }
    DocumentPrepared documentPrepareCreate(std::uint64_t, std::string_view, std::string_view, std::string_view, std::string_view, const std::vector<BlobInput>&) override { unused("documentPrepareCreate"); }
    DocumentUpdatePrepared documentPrepareRekey(std::uint64_t, std::string_view, std::string_view, const DocumentRowIn&, std::uint64_t) override { unused("documentPrepareRekey"); }
    DocumentUpdatePrepared documentPrepareUpdate(std::uint64_t, std::string_view, std::string_view, const DocumentRowIn&, bool, std::uint64_t, std::string_view, const std::vector<BlobInput>&) override { unused("documentPrepareUpdate"); }
    void documentUpdateDiscard(std::uint64_t, std::string_view) override { unused("documentUpdateDiscard"); }
    void documentUpdateDone(std::uint64_t, std::string_view) override { unused("documentUpdateDone"); }
    std::vector<DocumentUpdatePrepared> documentUpdatePendingList(std::uint64_t) override { unused("documentUpdatePendingList"); }
    std::string newUuid() override { unused("newUuid"); }
    std::string notificationId(std::string_view, std::uint32_t) override { unused("notificationId"); }
    std::vector<EmergencyGrantOut> emergencyPrepareGrants(std::uint64_t, const PublicKeysRow&, const std::vector<RotationRow>&, const std::vector<std::string>&, std::string_view, std::uint64_t) override { unused("emergencyPrepareGrants"); }
    InvitationCreatedOut invitationCreate(std::uint64_t, std::string_view, const std::optional<std::string>&, const RoleOut&, std::string_view, std::uint64_t, std::shared_ptr<NativeInviteShare>) override { unused("invitationCreate"); }
    void invitationDone(std::uint64_t, std::string_view) override { unused("invitationDone"); }
    void invitationForgetLink(std::string_view) override { unused("invitationForgetLink"); }
    InvitationLinkOpened invitationHandleLink(std::string_view) override { unused("invitationHandleLink"); }
    Bytes invitationProve(std::uint64_t, std::string_view, std::string_view, const std::optional<std::string>&) override { unused("invitationProve"); }
    std::string invitationVerify(std::uint64_t, const AcceptedInvitationIn&, const PublicKeysRow&, const std::vector<RotationRow>&, std::uint64_t) override { unused("invitationVerify"); }
    std::string peerFingerprint(const PublicKeysRow&) override { unused("peerFingerprint"); }
    void peerObserve(std::uint64_t, const PublicKeysRow&, const std::vector<RotationRow>&, std::uint64_t) override { unused("peerObserve"); }
    void personaPendingClear(std::uint64_t, std::string_view) override { unused("personaPendingClear"); }
    std::vector<PendingPersonaOut> personaPendingList(std::uint64_t) override { unused("personaPendingList"); }
    PendingPersonaAction personaPendingReconcile(std::uint64_t, std::string_view, const std::optional<RemotePersonaIn>&, const std::optional<GrantRow>&) override { unused("personaPendingReconcile"); }
    GrantRow grantCreate(std::uint64_t, std::string_view, const PublicKeysRow&, const std::vector<RotationRow>&, const RoleOut&, std::uint64_t) override { unused("grantCreate"); }
    GrantAcceptPrepared grantPrepareAccept(std::uint64_t, const GrantRow&, const PersonaRowIn&, const std::optional<PublicKeysRow>&, const std::vector<RotationRow>&, std::uint64_t) override { unused("grantPrepareAccept"); }
    std::string ownFingerprint(std::uint64_t) override { unused("ownFingerprint"); }
    void peerVerifyOob(std::uint64_t, const PublicKeysRow&, std::string_view, std::uint64_t) override { unused("peerVerifyOob"); }
    WipedString personaOpenProfile(std::uint64_t, std::string_view, const Bytes&, std::uint32_t, std::uint32_t) override { unused("personaOpenProfile"); }
    PersonaPrepared personaPrepareCreate(std::uint64_t, std::string_view, std::string_view, std::uint64_t) override { unused("personaPrepareCreate"); }
    ProfileUpdatePrepared personaPrepareProfileUpdate(std::uint64_t, std::string_view, const Bytes&, std::uint32_t, std::uint32_t, std::string_view, std::uint32_t) override { unused("personaPrepareProfileUpdate"); }
    RecoveryRegeneratePrepared recoveryPrepareRegenerate(std::uint64_t, std::shared_ptr<NativeRecoveryScreen>) override { unused("recoveryPrepareRegenerate"); }
    SessionOpened recoveryUnlock(const RecoveryUnlockRequest&, std::shared_ptr<NativeRecoveryScreen>) override { unused("recoveryUnlock"); }
    CompromisePrepared identityPrepareCompromise(std::uint64_t, const std::vector<SelfGrantIn>&, const std::vector<std::string>&, const std::vector<ThirdPartyGrantIn>&, std::uint64_t, std::shared_ptr<NativeRecoveryScreen>) override { unused("identityPrepareCompromise"); }
    PersonaRotationPrepared personaPrepareRotation(std::uint64_t, const PersonaRotationIn&) override { unused("personaPrepareRotation"); }
    WipedString tripPartOpen(std::uint64_t, const TripPartRowIn&) override { unused("tripPartOpen"); }
    SealedTripPart tripPartReencrypt(std::uint64_t, const TripPartRowIn&) override { unused("tripPartReencrypt"); }
    SealedTripPart tripPartSeal(std::uint64_t, std::string_view, std::string_view, std::string_view) override { unused("tripPartSeal"); }
    SealedTripPart tripPartUpdate(std::uint64_t, const TripPartRowIn&, std::string_view) override { unused("tripPartUpdate"); }

protected:
    [[noreturn]] static void unused(const char* op) { throw std::logic_error(std::string("unexpected core call ") + op); }
};

}  // namespace tolvek::test
