// Typed reading of JSON call arguments, base64, enum names and the record
// builders with their key order.
#include <gtest/gtest.h>

#include "TolvekHelper/http/json_args.hpp"

namespace tolvek {
namespace {


Dict dictOf(const char* text) { return *Dict::make(Json::parse(text)); }

template <typename T>
void expectArg(const PResult<T>& r, std::string_view detail) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), PlatformError("E_ARG", detail));
}

TEST(Dict, Integers) {
    Dict d = dictOf(R"({"seven": 7, "sevenF": 7.0, "half": 7.5, "neg": -1, "t": true, "s": "7",
                       "big": 4294967296, "byte": 255, "over": 256,
                       "u64max": 18446744073709551615, "f64": 1.8446744073709550e19,
                       "p53": 9007199254740993, "huge": 1e300})");
    EXPECT_EQ(d.u32("seven"), 7u);
    EXPECT_EQ(d.u32("sevenF"), 7u);
    for (auto key : {"half", "neg", "t", "s", "big", "absent"}) expectArg(d.u32(key), key);
    EXPECT_EQ(d.u8("byte"), 255);
    expectArg(d.u8("over"), "over");
    // Read through a 64-bit float: 2^64 - 1 becomes 2^64 and no longer fits,
    // 2^53 + 1 arrives as 2^53.
    expectArg(d.u64("u64max"), "u64max");
    EXPECT_EQ(d.u64("f64"), 18446744073709549568ull);
    EXPECT_EQ(d.u64("p53"), 9007199254740992ull);
    expectArg(d.u64("huge"), "huge");
    expectArg(d.u64("t"), "t");
}

TEST(Dict, KindsAreNotMixed) {
    Dict d = dictOf(R"({"b": true, "one": 1, "zero": 0, "s": "x", "l": [1], "o": {"k": 1}, "n": null})");
    EXPECT_EQ(d.boolean("b"), true);
    expectArg(d.boolean("one"), "one");
    expectArg(d.boolean("zero"), "zero");
    EXPECT_EQ(d.string("s"), "x");
    expectArg(d.string("one"), "one");
    EXPECT_EQ(d.list("l")->size(), 1u);
    expectArg(d.list("o"), "o");
    EXPECT_EQ(d.dict("o")->u32("k"), 1u);
    // dict() and make() always say "map", also for an absent key.
    expectArg(d.dict("absent"), "map");
    expectArg(d.dict("l"), "map");
    expectArg(d.dict("n"), "map");
    expectArg(Dict::make(Json::parse("[1]")), "map");
    expectArg(Dict::make(nullptr), "map");
}

TEST(Base64, StrictStandardPadded) {
    const std::vector<std::uint8_t> bytes = {0xfb, 0xff, 0x00, 0x41};
    EXPECT_EQ(b64(bytes), "+/8AQQ==");
    EXPECT_EQ(b64({}), "");
    Dict d = dictOf(R"({"ok": "+/8AQQ==", "empty": "", "unpadded": "+/8AQQ", "newline": "+/8A\nQQ==",
                       "space": "+/8A QQ==", "url": "-_8AQQ==", "inner": "QQ==QQ=="})");
    EXPECT_EQ(d.bytes("ok"), bytes);
    EXPECT_EQ(d.bytes("empty"), std::vector<std::uint8_t>{});
    for (auto key : {"unpadded", "newline", "space", "url", "inner"}) expectArg(d.bytes(key), key);
}

TEST(Builders, EnumNames) {
    EXPECT_EQ(roleOf("Owner"), RoleOut::owner);
    EXPECT_EQ(roleOf("Viewer"), RoleOut::viewer);
    expectArg(roleOf("owner"), "role");
    EXPECT_EQ(roleName(RoleOut::manager), "Manager");
    EXPECT_EQ(kindName(ProfileKindOut::selfProfile), "SelfProfile");
    EXPECT_EQ(kindName(ProfileKindOut::managedAdult), "ManagedAdult");
}

TEST(Builders, DocumentRowReadsBlobsFirst) {
    Dict good = dictOf(R"({"documentId": "d", "personaId": "p", "cpVersion": 1, "dekVersion": 2,
                          "headerVersion": 3, "dekWrapCt": "AQI=", "headerCt": "",
                          "blobs": [{"blobId": "b1", "size": 10}, {"blobId": "b2", "size": 0}]})");
    auto r = docRow(good);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->blobs, (std::vector<DocBlob>{{"b1", 10}, {"b2", 0}}));
    EXPECT_EQ(r->dekWrap, (Bytes{1, 2}));
    EXPECT_EQ(r->headerVersion, 3u);
    expectArg(docRow(dictOf(R"({"documentId": 5})")), "blobs");
    expectArg(docRow(dictOf(R"({"blobs": [{"blobId": "b"}], "documentId": 5})")), "size");
    expectArg(docRow(dictOf(R"({"blobs": [3]})")), "map");
    expectArg(docRow(dictOf(R"({"blobs": [], "documentId": "d", "personaId": "p", "cpVersion": 1.5})")),
              "cpVersion");
}

TEST(Builders, RotationsAndGrants) {
    const char* rotation = R"({"reason": "Compromise", "userId": "u", "oldBundleVersion": 1,
        "newBundleVersion": 2, "oldIkPub": "AA==", "oldSkPub": "AQ==", "newIkPub": "Ag==",
        "newSkPub": "Aw==", "rotatedAt": 99, "oldSig": "BA==", "newSig": "BQ=="})";
    auto rows = rotationList({Json::parse(rotation)});
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].reason, RotationReasonOut::compromise);
    EXPECT_EQ((*rows)[0].sigNew, Bytes{5});
    EXPECT_EQ(rotationList({})->size(), 0u);
    Json lower = Json::parse(rotation);
    lower["reason"] = "routine";
    expectArg(rotationList({Json::parse(rotation), lower}), "reason");
    expectArg(rotationList({Json(1)}), "map");

    Dict g = dictOf(R"({"role": "Manager", "familyId": "f", "personaId": "p", "granterUserId": "a",
        "granteeUserId": "b", "granteeIkPub": "AA==", "granteeSkPub": "AQ==", "cpVersion": 4,
        "grantedAt": 9007199254740993, "cpGrantEnvelope": "Ag==", "grantSig": "Aw=="})");
    auto grant = grantRow(g);
    ASSERT_TRUE(grant);
    EXPECT_EQ(grant->role, RoleOut::manager);
    // Written back in the fixed key order, the time through a float.
    EXPECT_EQ(grantMap(*grant).dump(),
              R"({"familyId":"f","personaId":"p","granterUserId":"a","granteeUserId":"b",)"
              R"("granteeIkPub":"AA==","granteeSkPub":"AQ==","role":"Manager","cpVersion":4,)"
              R"("grantedAt":9007199254740992,"cpGrantEnvelope":"Ag==","grantSig":"Aw=="})");
    expectArg(grantRow(dictOf(R"({"role": "Admin"})")), "role");
    expectArg(grantRow(dictOf(R"({"familyId": "f"})")), "role");
}

TEST(Builders, KeysRowAndBlobList) {
    auto k = keysRow(dictOf(R"({"userId": "u", "bundleVersion": 3, "ikPub": "AA==", "skPub": "AQ==",
        "keysCreatedAt": 5, "keysSig": "Ag==", "formatVersion": 1, "paramsVersion": 256})"));
    expectArg(k, "paramsVersion");
    EXPECT_EQ(docBlobs({{"b", (1ull << 53) + 1}, {"c", ~0ull}}).dump(),
              R"([{"blobId":"b","size":9007199254740992},{"blobId":"c","size":1.8446744073709552e+19}])");
}

}  // namespace
}  // namespace tolvek
