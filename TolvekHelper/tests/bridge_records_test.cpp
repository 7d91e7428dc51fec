// Every interface record and enum on the host side: a round trip through a
// core-allocated buffer, every cut refused with bufferOverflow and one byte
// too many with incompleteData; and the conformance of host and core: a value
// the host lowers is read and written back by the core's own codecs and lifts
// again equal, byte for byte.

#include <gtest/gtest.h>

#include "TolvekHelper/bridge/records.hpp"
#include "TolvekHelper/tests/support/wire_samples.gen.hpp"
#include "vault-core/tests/support/test_util.hpp"
#include "vault-platform/src/wire_records.hpp"
#include "vault-platform/tests/support/wire_samples.gen.hpp"

namespace tolvek {
namespace {

using vault_test::to_hex;

// The core's type of the same name.
template <typename Host>
struct CoreOf;
#define TOLVEK_TEST_CORE_OF(T)          \
    template <>                         \
    struct CoreOf<T> {                  \
        using type = vault_platform::T; \
    };
TOLVEK_WIRE_TYPES(TOLVEK_TEST_CORE_OF)
#undef TOLVEK_TEST_CORE_OF

template <typename T>
class EveryHostType : public ::testing::Test {};
using AllHostTypes = ::testing::Types<TOLVEK_WIRE_TYPE_LIST>;
TYPED_TEST_SUITE(EveryHostType, AllHostTypes);

template <typename T>
BridgeInternalError::Kind failure_of(const Bytes& bytes) {
    try {
        Codec<T>::lift(make_call_buffer(bytes));
    } catch (const BridgeInternalError& e) {
        return e.kind();
    }
    return BridgeInternalError::corePanic;
}

TYPED_TEST(EveryHostType, RoundTripsAndRefusesCutsAndExtraBytes) {
    using T = TypeParam;
    for (std::uint32_t seed = 0; seed < 4; ++seed) {
        vault_test::wire_samples::Seed s{seed * 1000};
        const T value = vault_test::wire_samples::Sample<T>::make(s);
        ByteWriter w;
        Codec<T>::write(value, w);
        const Bytes bytes(w.bytes().begin(), w.bytes().end());

        EXPECT_TRUE(lift<T>(lower(value)) == value);
        EXPECT_EQ(std::hash<T>{}(Codec<T>::lift(make_call_buffer(bytes))), std::hash<T>{}(value));
        for (std::size_t cut = 1; cut < bytes.size(); ++cut) {
            ASSERT_EQ(failure_of<T>(Bytes(bytes.begin(), bytes.begin() + cut)), BridgeInternalError::bufferOverflow)
                << "prefix of " << cut << " bytes";
        }
        Bytes longer = bytes;
        longer.push_back(0);
        EXPECT_EQ(failure_of<T>(longer), BridgeInternalError::incompleteData);
    }
}

TYPED_TEST(EveryHostType, TheCoreReadsAndWritesWhatTheHostWrites) {
    using T = TypeParam;
    using C = typename CoreOf<T>::type;
    for (std::uint32_t seed = 0; seed < 4; ++seed) {
        vault_test::wire_samples::Seed s{seed * 1000 + 3};
        const T value = vault_test::wire_samples::Sample<T>::make(s);
        const CallBuffer lowered = Codec<T>::lower(value);
        const std::string host_hex = lowered.len == 0 ? "" : to_hex({lowered.data, lowered.len});

        auto core_value = vault_platform::wire::lift<C>(lowered);  // the core takes the buffer
        ASSERT_TRUE(core_value.has_value()) << core_value.error().message;
        const CallBuffer back = vault_platform::wire::lower(*core_value);
        EXPECT_EQ(to_hex({back.data, back.len}), host_hex);
        EXPECT_TRUE(Codec<T>::lift(back) == value);
    }
}

TEST(HostConformance, CoreValuesLiftOnTheHost) {
    // The other direction: values the core's own examples hold.
    vault_test::wire_samples::Seed s{42};
    const auto family = vault_test::wire_samples::Sample<vault_platform::CachedFamilySnapshot>::make(s);
    const auto host = Codec<CachedFamilySnapshot>::lift(vault_platform::wire::lower(family));
    EXPECT_EQ(host.syncedAt, family.synced_at);
    EXPECT_EQ(host.family.familyId, family.family.family_id);
    EXPECT_EQ(host.family.documents.size(), family.family.documents.size());
    EXPECT_EQ(host.family.emergencyContacts.size(), family.family.emergency_contacts.size());
}

}  // namespace
}  // namespace tolvek
