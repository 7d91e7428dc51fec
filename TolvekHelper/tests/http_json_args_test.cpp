// Typed reading of JSON call arguments, base64, enum names and the record
// builders with their key order.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "TolvekHelper/http/json_args.hpp"

namespace tolvek {
namespace {

// Parses the text and takes the Dict straight out of make's result, so each caller passes a JSON
// object literal; make refuses any other value with the "map" error checked below.
Dict dictOf(const char* text) { return *Dict::make(Json::parse(text)); }

// Checks that a read failed with an E_ARG PlatformError whose detail is exactly `detail`, which
// for most readers is the key they were asked for.
template <typename T>
void expectArg(const PResult<T>& r, std::string_view detail) {
    // ASSERT_FALSE returns from this helper only: on an unexpected success the error is not read,
    // and the calling test goes on to its next check.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), PlatformError("E_ARG", detail));
}

TEST(Dict, Integers) {
    // Each value probes one way to fail an unsigned read: a fraction, a sign, a bool, a string,
    // 2^32 for u32, 256 for u8, and floats at or past 2^64 or 2^53 for u64.
    Dict d = dictOf(R"({"seven": 7, "sevenF": 7.0, "half": 7.5, "neg": -1, "t": true, "s": "7",
                       "big": 4294967296, "byte": 255, "over": 256,
                       "u64max": 18446744073709551615, "f64": 1.8446744073709550e19,
                       "p53": 9007199254740993, "huge": 1e300})");
    EXPECT_EQ(d.u32("seven"), 7u);
    // 7.0 is accepted as 7, so integral floats pass; only the value is judged, not how it was
    // written.
    EXPECT_EQ(d.u32("sevenF"), 7u);
    // A missing key ("absent") fails exactly like a value of the wrong kind, and the detail is the
    // key in each case.
    for (auto key : {"half", "neg", "t", "s", "big", "absent"}) expectArg(d.u32(key), key);
    EXPECT_EQ(d.u8("byte"), 255);
    // 256 is one past the u8 range of 0..255.
    expectArg(d.u8("over"), "over");
    // Read through a 64-bit float: 2^64 - 1 becomes 2^64 and no longer fits,
    // 2^53 + 1 arrives as 2^53.
    expectArg(d.u64("u64max"), "u64max");
    // The text parses to the largest double below 2^64, which is 2^64 - 2048 =
    // 18446744073709549568; it fits, so u64 returns it exactly.
    EXPECT_EQ(d.u64("f64"), 18446744073709549568ull);
    // 2^53 + 1 has no double, so it rounds to the even neighbour 2^53 before u64 sees it.
    EXPECT_EQ(d.u64("p53"), 9007199254740992ull);
    // 1e300 is far past 2^64 and is refused rather than clamped.
    expectArg(d.u64("huge"), "huge");
    expectArg(d.u64("t"), "t");
}

TEST(Dict, KindsAreNotMixed) {
    // One value of each JSON kind, so that every reader is tried against the kinds it must refuse.
    Dict d = dictOf(R"({"b": true, "one": 1, "zero": 0, "s": "x", "l": [1], "o": {"k": 1}, "n": null})");
    EXPECT_EQ(d.boolean("b"), true);
    // A bool is never read from 1 or 0: numbers are not truthy here.
    expectArg(d.boolean("one"), "one");
    expectArg(d.boolean("zero"), "zero");
    EXPECT_EQ(d.string("s"), "x");
    expectArg(d.string("one"), "one");
    EXPECT_EQ(d.list("l")->size(), 1u);
    // list() on an object fails with the key as detail, unlike dict(), which always says "map".
    expectArg(d.list("o"), "o");
    // A nested Dict answers the same typed reads as the outer one.
    EXPECT_EQ(d.dict("o")->u32("k"), 1u);
    // dict() and make() always say "map", also for an absent key.
    expectArg(d.dict("absent"), "map");
    expectArg(d.dict("l"), "map");
    expectArg(d.dict("n"), "map");
    // Dict::make refuses a top-level array as well as a null.
    expectArg(Dict::make(Json::parse("[1]")), "map");
    expectArg(Dict::make(nullptr), "map");
}

// Whether the edge's reader accepts a request body.
bool parses(const std::string& text) {
    // Only whether parsing throws matters; the parsed value is dropped.
    try {
        // The span views the string's own bytes, so exactly the test text reaches the reader.
        parseRequestJson(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

TEST(RequestJson, NestingIsBoundedBeforeAnyValueIsBuilt) {
    // 64 opening then 64 closing brackets: exactly the deepest nesting that is accepted, 128 bytes
    // long.
    const std::string deepest = std::string(64, '[') + std::string(64, ']');
    // The sibling case cuts one bracket off each end of `deepest` (63 levels) and wraps two of
    // them in one array, so each path is 64 deep; depth counts along a path, not across siblings.
    struct Case {
        const char* name;
        std::string text;
        bool ok;
    } cases[] = {
        {"64 arrays", deepest, true},
        {"65 arrays", "[" + deepest + "]", false},
        {"65 mixed", std::string(32, '[') + R"({"a":)" + std::string(32, '[') + std::string(32, ']') + "}" +
                         std::string(32, ']'),
         false},
        {"siblings do not add up", "[" + deepest.substr(1, 126) + "," + deepest.substr(1, 126) + "]", true},
        {"brackets in strings", R"(["[[[[\"[[[[", "{{{{\\"])", true},
        {"escaped quote keeps the string open", "[\"\\\"" + std::string(100, '[') + "\"]", true},
        {"not JSON", "{\"a\":", false},
    };
    // Each failing case is reported under its own name.
    for (const auto& c : cases) EXPECT_EQ(parses(c.text), c.ok) << c.name;
}

// Limits on how many values a body holds for its size, checked by the reader before any value is
// built.
TEST(RequestJson, SizeOnceReadIsBoundedBeforeAnyValueIsBuilt) {
    // n zeros, each `width` bytes with its comma: n + 1 values in n * width + 1 bytes.
    auto zeros = [](std::size_t n, std::size_t width) {
        // pad is width - 2 so that "[0" + pad and every ",0" + pad are each `width` bytes long;
        // zeros(20000, 8) is 160001 bytes holding 20001 values.
        const std::string pad(width - 2, ' ');
        std::string t = "[0" + pad;
        for (std::size_t i = 1; i < n; ++i) t += ",0" + pad;
        return t + "]";
    };
    // One object of n members, each with a name long enough for its bytes.
    auto record = [](std::size_t n) {
        // Each member is "fieldNNNNNNNN":0, 17 bytes plus a comma after the first, so 32 bytes of
        // buffer always fit it.
        std::string t = "{";
        for (std::size_t i = 0; i < n; ++i) {
            char member[32];
            // The eight-digit field number keeps every name distinct, so members never repeat.
            std::snprintf(member, sizeof member, "%s\"field%08zu\":0", i ? "," : "", i);
            t += member;
        }
        return t + "}";
    };
    auto many = [](std::size_t n, const std::string& item) {
        // Items are joined by commas inside one array; the reserve below is the exact final size:
        // n items, n - 1 commas and two brackets.
        std::string t = "[" + item;
        // For many(1398100, "{}") that is 1398100 * 3 + 1 = 4194301 bytes, just under 4 MiB.
        t.reserve(n * (item.size() + 1) + 1);
        for (std::size_t i = 1; i < n; ++i) {
            t += ',';
            t += item;
        }
        return t + "]";
    };
    // A persona's rotation as the web application sends it: every document
    // of the persona, about 200 bytes for 9 values and names.
    const std::string document = R"({"documentId":"5f1d2c3b-4a59-4687-a8b9-c0d1e2f3a4b5","dekVersion":1,"cpVersion":1,)"
                                 R"("dekWrapCt":")" + std::string(104, 'A') + R"("})";
    struct Case {
        const char* name;
        std::string text;
        bool ok;
    } cases[] = {
        {"a short call", R"({"method":"heartbeat","args":[0,null]})", true},
        {"a value every 8 bytes", zeros(20000, 8), true},
        {"a value every 7 bytes", zeros(20000, 7), false},
        {"a little dense text whatever its size", zeros(250, 2), true},
        {"four megabytes of empty objects", many(1398100, "{}"), false},
        {"a rotation of 2000 documents", R"({"documents":)" + many(2000, document) + "}", true},
        {"an object of 256 members", record(256), true},
        {"an object of 257 members", record(257), false},
        {"many objects of 256", many(8, record(256)), true},
        {"separators in a string are text", "[\"" + std::string(100000, ',') + std::string(100000, ':') + "\"]", true},
        {"an escaped quote keeps the string open", "[\"\\\"" + std::string(100000, ',') + "\"]", true},
    };
    // The cases pair the refused densities (7 bytes per value, empty objects) with accepted ones
    // of similar size, and show commas and colons inside strings are not counted.
    for (const auto& c : cases) EXPECT_EQ(parses(c.text), c.ok) << c.name;
}

TEST(Base64, StrictStandardPadded) {
    // 0xfb 0xff encode to "+/", the characters that only the standard alphabet uses.
    const std::vector<std::uint8_t> bytes = {0xfb, 0xff, 0x00, 0x41};
    // Four bytes give two full quartets, the second padded with "==".
    EXPECT_EQ(b64(bytes), "+/8AQQ==");
    EXPECT_EQ(b64({}), "");
    Dict d = dictOf(R"({"ok": "+/8AQQ==", "empty": "", "unpadded": "+/8AQQ", "newline": "+/8A\nQQ==",
                       "space": "+/8A QQ==", "url": "-_8AQQ==", "inner": "QQ==QQ=="})");
    EXPECT_EQ(d.bytes("ok"), bytes);
    EXPECT_EQ(d.bytes("empty"), std::vector<std::uint8_t>{});
    // Missing padding, whitespace, the URL-safe alphabet and padding before the end are all
    // refused; decoding is strict, with the key as detail.
    for (auto key : {"unpadded", "newline", "space", "url", "inner"}) expectArg(d.bytes(key), key);
}

TEST(Builders, EnumNames) {
    EXPECT_EQ(roleOf("Owner"), RoleOut::owner);
    EXPECT_EQ(roleOf("Viewer"), RoleOut::viewer);
    // Role names match case-sensitively, and the detail is "role" rather than the key or the text
    // given.
    expectArg(roleOf("owner"), "role");
    EXPECT_EQ(roleName(RoleOut::manager), "Manager");
    EXPECT_EQ(kindName(ProfileKindOut::selfProfile), "SelfProfile");
    EXPECT_EQ(kindName(ProfileKindOut::managedAdult), "ManagedAdult");
}

TEST(Builders, DocumentRowReadsBlobsFirst) {
    Dict good = dictOf(R"({"documentId": "d", "personaId": "p", "cpVersion": 1, "dekVersion": 2,
                          "headerVersion": 3, "dekWrapCt": "AQI=", "headerCt": "",
                          "blobs": [{"blobId": "b1", "size": 10}, {"blobId": "b2", "size": 0}]})");
    // A complete row, including an empty headerCt and a blob of size 0.
    auto r = docRow(good);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->blobs, (std::vector<DocBlob>{{"b1", 10}, {"b2", 0}}));
    // "AQI=" decodes to the two bytes 1 and 2.
    EXPECT_EQ(r->dekWrap, (Bytes{1, 2}));
    EXPECT_EQ(r->headerVersion, 3u);
    // documentId is of the wrong kind, yet the error names "blobs": the blob list is read before
    // any scalar.
    expectArg(docRow(dictOf(R"({"documentId": 5})")), "blobs");
    // Inside the list a blob without "size" fails first, still before documentId is looked at.
    expectArg(docRow(dictOf(R"({"blobs": [{"blobId": "b"}], "documentId": 5})")), "size");
    // A list item that is not an object fails with "map".
    expectArg(docRow(dictOf(R"({"blobs": [3]})")), "map");
    // The blob list and ids pass, and the fractional cpVersion fails with its own key.
    expectArg(docRow(dictOf(R"({"blobs": [], "documentId": "d", "personaId": "p", "cpVersion": 1.5})")),
              "cpVersion");
}

TEST(Builders, RotationsAndGrants) {
    const char* rotation = R"({"reason": "Compromise", "userId": "u", "oldBundleVersion": 1,
        "newBundleVersion": 2, "oldIkPub": "AA==", "oldSkPub": "AQ==", "newIkPub": "Ag==",
        "newSkPub": "Aw==", "rotatedAt": 99, "oldSig": "BA==", "newSig": "BQ=="})";
    // rotationList takes the array's items as separate Json values, not as one array.
    auto rows = rotationList({Json::parse(rotation)});
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].reason, RotationReasonOut::compromise);
    EXPECT_EQ((*rows)[0].sigNew, Bytes{5});
    // An empty list gives an empty result, not an error.
    EXPECT_EQ(rotationList({})->size(), 0u);
    Json lower = Json::parse(rotation);
    lower["reason"] = "routine";
    // One bad reason in the second item fails the whole list; no partial list comes back.
    expectArg(rotationList({Json::parse(rotation), lower}), "reason");
    // A non-object item fails with "map", as Dict::make does.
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
    // "Admin" is not one of the role names, so the row fails on role.
    expectArg(grantRow(dictOf(R"({"role": "Admin"})")), "role");
    // personaId and the rest are missing too, yet the error names role: it is read before them.
    expectArg(grantRow(dictOf(R"({"familyId": "f"})")), "role");
}

TEST(Builders, KeysRowAndBlobList) {
    auto k = keysRow(dictOf(R"({"userId": "u", "bundleVersion": 3, "ikPub": "AA==", "skPub": "AQ==",
        "keysCreatedAt": 5, "keysSig": "Ag==", "formatVersion": 1, "paramsVersion": 256})"));
    // paramsVersion 256 is refused where kKeys's 1 is accepted, with the key as detail.
    expectArg(k, "paramsVersion");
    // Sizes are written through doubles: 2^53 + 1 becomes 2^53, and ~0 (2^64 - 1) becomes 2^64,
    // which dumps in exponent form because it is no integer the JSON library stores.
    EXPECT_EQ(docBlobs({{"b", (1ull << 53) + 1}, {"c", ~0ull}}).dump(),
              R"([{"blobId":"b","size":9007199254740992},{"blobId":"c","size":1.8446744073709552e+19}])");
}

// A complete keys record that both rotationInput and the keys-row cases reuse.
const char* kKeys = R"({"userId": "u", "bundleVersion": 3, "ikPub": "AA==", "skPub": "AQ==",
    "keysCreatedAt": 5, "keysSig": "Ag==", "formatVersion": 1, "paramsVersion": 1})";

// A persona rotation input with every array filled once, plus three keep items covering null keys,
// absent keys with a non-array "rotations", and full keys.
Json rotationInput() {
    Json keys = Json::parse(kKeys);
    return Json{{"keep", Json::array({Json{{"keys", nullptr}, {"granteeUserId", "a"}, {"role", "Owner"}},
                                      Json{{"granteeUserId", "b"}, {"role", "Viewer"}, {"rotations", Json::object()}},
                                      Json{{"keys", keys}, {"granteeUserId", "c"}, {"role", "Manager"}}})},
                {"documents", Json::array({Json{{"documentId", "d"}, {"dekVersion", 2}, {"cpVersion", 3},
                                                {"dekWrapCt", "AQ=="}}})},
                {"tripParts", Json::array({Json{{"tripPartId", "t"}, {"dekVersion", 4}, {"cpVersion", 5},
                                                {"dekWrapCt", "Ag=="}}})},
                {"emergencyRegrants", Json::array({Json{{"contactId", "e"}, {"granteeUserId", "g"},
                                                        {"role", "Viewer"}, {"cpVersion", 6}, {"keys", keys}}})},
                {"revokedUserIds", Json::array({"r1", "r2"})},
                {"personaId", "p"},
                {"cpVersion", 7},
                {"profileCt", "Aw=="},
                {"profileVersion", 8},
                {"hasOwner", true},
                {"mode", "revoke"},
                {"now", 99}};
}

TEST(Builders, PersonaRotationIn) {
    auto r = personaRotationIn(*Dict::make(rotationInput()));
    // On failure, the error is printed with the assertion.
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->keep.size(), 3u);
    // "keys": null and no "keys" both give none; "rotations" that is not an
    // array gives no rotations.
    EXPECT_FALSE(r->keep[0].keys);
    EXPECT_FALSE(r->keep[1].keys);
    EXPECT_TRUE(r->keep[1].rotations.empty());
    ASSERT_TRUE(r->keep[2].keys);
    EXPECT_EQ(r->keep[2].keys->bundleVersion, 3u);
    EXPECT_EQ(r->keep[2].role, RoleOut::manager);
    // "AQ==" decodes to the single byte 1.
    EXPECT_EQ(r->documents.at(0).dekWrap, Bytes{1});
    EXPECT_EQ(r->tripParts.at(0).tripPartId, "t");
    // An emergency regrant's keys are read with the same record shape as keep's.
    EXPECT_EQ(r->emergencyRegrants.at(0).keys.userId, "u");
    EXPECT_EQ(r->revokedUserIds, (std::vector<std::string>{"r1", "r2"}));
    EXPECT_TRUE(r->hasOwner);
    EXPECT_EQ(r->now, 99u);

    // Each failure names its key; the arrays are read before the scalars.
    struct Case {
        const char* what;
        std::function<void(Json&)> spoil;
        const char* detail;
    };
    const std::vector<Case> cases = {
        {"keep missing, personaId too", [](Json& j) { j.erase("keep"); j.erase("personaId"); }, "keep"},
        {"keep item not an object", [](Json& j) { j["keep"][0] = 1; }, "map"},
        {"keep keys not an object", [](Json& j) { j["keep"][0]["keys"] = "k"; }, "map"},
        {"keep role lower case", [](Json& j) { j["keep"][1]["role"] = "viewer"; }, "role"},
        {"document without dekWrapCt", [](Json& j) { j["documents"][0].erase("dekWrapCt"); }, "dekWrapCt"},
        {"trip part without id", [](Json& j) { j["tripParts"][0].erase("tripPartId"); }, "tripPartId"},
        {"emergency without keys", [](Json& j) { j["emergencyRegrants"][0].erase("keys"); }, "map"},
        {"revoked id not a string", [](Json& j) { j["revokedUserIds"][1] = 2; }, "revokedUserIds"},
        {"hasOwner as a number", [](Json& j) { j["hasOwner"] = 1; }, "hasOwner"},
        {"now negative", [](Json& j) { j["now"] = -1; }, "now"},
    };
    for (const auto& c : cases) {
        // A fresh input for each case, so one spoil never leaks into the next.
        Json j = rotationInput();
        c.spoil(j);
        SCOPED_TRACE(c.what);
        expectArg(personaRotationIn(*Dict::make(j)), c.detail);
    }
}

TEST(Builders, BlobInputsAndTripRow) {
    Json blobs = Json::parse(R"([{"blobId": "a", "plaintextPath": "/x/1"}, {"plaintextPath": "/x/2", "blobId": "b"}])");
    // blobInputs takes a pointer, so a missing array can be passed as null.
    auto r = blobInputs(&blobs);
    ASSERT_TRUE(r);
    // Key order inside each object does not matter; the list order is kept.
    EXPECT_EQ(*r, (std::vector<BlobInput>{{"a", "/x/1"}, {"b", "/x/2"}}));
    Json empty = Json::array();
    EXPECT_TRUE(blobInputs(&empty)->empty());
    // A null pointer and a non-array value both fail as "blobs".
    expectArg(blobInputs(nullptr), "blobs");
    Json notList = Json::object();
    expectArg(blobInputs(&notList), "blobs");
    Json notObject = Json::parse(R"([[]])");
    // An item that is not an object fails with "map".
    expectArg(blobInputs(&notObject), "map");
    // "blobId" is read before "plaintextPath".
    Json neither = Json::parse(R"([{}])");
    expectArg(blobInputs(&neither), "blobId");

    auto t = tripRow(dictOf(R"({"tripPartId": "t", "personaId": "p", "cpVersion": 1, "dekVersion": 2,
                               "partVersion": 3, "dekWrapCt": "AA==", "partCt": "AQ=="})"));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->partVersion, 3u);
    EXPECT_EQ(t->partCt, Bytes{1});
    // Only personaId is given, and it is of the wrong kind, yet tripPartId is reported: it is read
    // first.
    expectArg(tripRow(dictOf(R"({"personaId": 1})")), "tripPartId");
    // "AA=" is malformed base64 and fails before partCt, which is a number, is reached.
    expectArg(tripRow(dictOf(R"({"tripPartId": "t", "personaId": "p", "cpVersion": 1, "dekVersion": 2,
                                "partVersion": 3, "dekWrapCt": "AA=", "partCt": 1})")),
              "dekWrapCt");
}

TEST(Builders, OutputKeyOrder) {
    // 2^53 + 1, which each output builder writes through a double as 2^53.
    const std::uint64_t p53 = (1ull << 53) + 1;
    // Designated initializers must follow the struct's field order; the dumped keys follow the
    // builder's own fixed order.
    DocumentPrepared p{.documentId = "d", .familyId = "f", .personaId = "p", .cpVersion = 1, .dekVersion = 2,
                       .headerVersion = 3, .dekWrap = {1}, .headerCt = {2}, .blobs = {{"b", 4}},
                       .blobPaths = {"/o/d/b.bin"}};
    EXPECT_EQ(preparedDoc(p).dump(),
              R"({"documentId":"d","familyId":"f","personaId":"p","cpVersion":1,"dekVersion":2,)"
              R"("headerVersion":3,"dekWrapCt":"AQ==","headerCt":"Ag==","blobs":[{"blobId":"b","size":4}],)"
              R"("blobPaths":["/o/d/b.bin"]})");
    // An empty headerCt dumps as "" and an empty blob list as [].
    DocumentUpdatePrepared u{.documentId = "d", .opId = "o", .familyId = "f", .personaId = "p", .dekVersion = 2,
                             .dekWrap = {1}, .headerVersion = 3, .rowVersion = p53, .headerCt = {},
                             .blobs = {}, .uploadBlobIds = {"b"}, .uploadPaths = {"/o/d/b.bin"}};
    EXPECT_EQ(updatedDoc(u).dump(),
              R"({"documentId":"d","opId":"o","familyId":"f","personaId":"p","dekVersion":2,"dekWrapCt":"AQ==",)"
              R"("headerVersion":3,"rowVersion":9007199254740992,"headerCt":"","blobs":[],)"
              R"("uploadBlobIds":["b"],"uploadPaths":["/o/d/b.bin"]})");
    // Bytes are base64 encoded on the way out: {1} as "AQ==", {2} as "Ag==".
    EXPECT_EQ(sealedTrip({.dekWrap = {1}, .partCt = {2}, .cpVersion = 3, .dekVersion = 4, .partVersion = 5}).dump(),
              R"({"dekWrapCt":"AQ==","partCt":"Ag==","cpVersion":3,"dekVersion":4,"partVersion":5})");
    EXPECT_EQ(emergencyGrantMap({.personaId = "p", .granteeIkPub = {1}, .granteeSkPub = {2}, .cpVersion = 3,
                                 .grantedAt = p53, .cpGrant = {4}, .sig = {5}})
                  .dump(),
              R"({"personaId":"p","granteeIkPub":"AQ==","granteeSkPub":"Ag==","cpVersion":3,)"
              R"("grantedAt":9007199254740992,"cpGrantEnvelope":"BA==","grantSig":"BQ=="})");

    // Fields left at their defaults still appear in the output, as "" and 0.
    GrantRow grant;
    grant.familyId = "f";
    grant.role = RoleOut::owner;
    // prepared is 2^64 - 1, written as a decimal string so it survives exactly, unlike the numeric
    // fields that pass through a double.
    PersonaRotationPrepared r{.prepared = 18446744073709551615ull, .personaId = "p", .oldCpVersion = 1,
                              .newCpVersion = 2, .mode = "revoke", .revokedUserIds = {"x"},
                              .dekWraps = {{"d", 3, 2, {1}}}, .profileCt = {2}, .profileVersion = 4,
                              .grants = {grant},
                              .rotationSig = {3}, .grantSetHash = {4}, .rotatedAt = p53, .setRekeyPending = true,
                              .emergencyRegrants = {{"c", {5}, {6}, 7, {7}, {8}}}};
    // An emergency regrant here carries contactId and no personaId or cpVersion, unlike
    // emergencyGrantMap's output above.
    EXPECT_EQ(personaRotationOut(r).dump(),
              R"({"prepared":"18446744073709551615","personaId":"p","oldCpVersion":1,"newCpVersion":2,)"
              R"("mode":"revoke","revokedUserIds":["x"],)"
              R"("dekWraps":[{"documentId":"d","dekVersion":3,"cpVersion":2,"dekWrapCt":"AQ=="}],)"
              R"("profileCt":"Ag==","profileVersion":4,"grants":[{"familyId":"f","personaId":"",)"
              R"("granterUserId":"","granteeUserId":"","granteeIkPub":"","granteeSkPub":"","role":"Owner",)"
              R"("cpVersion":0,"grantedAt":0,"cpGrantEnvelope":"","grantSig":""}],"rotationSig":"Aw==",)"
              R"("grantSetHash":"BA==","rotatedAt":9007199254740992,"setRekeyPending":true,)"
              R"("emergencyRegrants":[{"contactId":"c","granteeIkPub":"BQ==","granteeSkPub":"Bg==",)"
              R"("grantedAt":7,"cpGrantEnvelope":"Bw==","grantSig":"CA=="}]})");
}

}  // namespace
}  // namespace tolvek
