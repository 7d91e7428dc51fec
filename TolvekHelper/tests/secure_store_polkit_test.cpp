// The owner's consent against the real polkit daemon: a private system bus
// with /usr/lib/polkit-1/polkitd on it, the agent's installed actions, and
// the secure store's consent run as an ordinary account, first through a
// small tool (tolvek-consent) and then in the whole agent program. Only the
// person is scripted: a rule file of the test's own for its account and
// actions, the real pkttyagent into which the test types the account's
// password, or an agent that answers as a person's "Cancel" click does.
//
// They need root (CI runs as root). Without root they are skipped with the
// reason; as root, a missing polkitd or stale installed actions fail.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TolvekHelper/host/rpc_table.hpp"
#include "TolvekHelper/secure_store/authenticator.hpp"
#include "TolvekHelper/tests/support/e2e.hpp"
#include "TolvekHelper/tests/support/net.hpp"
#include "TolvekHelper/tests/support/polkit.hpp"

namespace tolvek {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tolvek_test::PolkitRule;
using tolvek_test::PrivateSystemBus;
using tolvek_test::TestUser;
using tolvek_test::TtyAgent;
using tolvek_test::UserProcess;

const std::string kConsent = TOLVEK_CONSENT_BIN;
const std::string kHelper = TOLVEK_HELPER_BIN;
const std::string kProvision = TOLVEK_PROVISION_BIN;
const fs::path kPolicy = fs::path(VAULT_TEST_DATA_DIR) / ".." / ".." / "secure_store" / "org.tolvek.helper.policy";

constexpr std::string_view kUnlockReason = "Desbloquear tu bóveda";
const std::string kUseKeys(polkitActionId(AuthPurpose::useKeys));
const std::string kAuthorize(polkitActionId(AuthPurpose::authorizeDevice));
const std::string kWipe(polkitActionId(AuthPurpose::wipeLocal));

const std::string kRefused = "E_BIOMETRIC_CANCELLED autenticación\n";
const std::string kUnavailable = "E_KEYSTORE_UNAVAILABLE autenticación\n";
const std::string kGranted = "ok\n";

// The messages polkitd shows for each action, from the installed policy.
constexpr std::string_view kUseKeysEs =
    "Autentícate para usar las claves de la bóveda familiar en esta computadora";
constexpr std::string_view kUseKeysEn =
    "Authenticate to use the family vault's keys on this computer";
constexpr std::string_view kWipeEs =
    "Autentícate para borrar las claves y los datos de la bóveda familiar de esta computadora";

std::string diagnostic(const std::string& action, const std::string& why) {
    return "tolvek-helper: no se puede pedir tu confirmación (" + action + "): " + why;
}

class RealPolkit : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        blocked_ = tolvek_test::polkitTestsBlocked(kPolicy);
        if (!blocked_.empty()) {
            // Why every case is skipped, said once.
            if (tolvek_test::polkitTestsNeedRoot())
                std::printf("tolvek-test: real polkit tests skipped: %s\n", blocked_.c_str());
            return;
        }
        user_ = std::make_unique<TestUser>();
        busDir_ = std::make_unique<test::TempDir>();
        bus_ = std::make_unique<PrivateSystemBus>(busDir_->path());
    }
    static void TearDownTestSuite() {
        bus_.reset();
        busDir_.reset();
        user_.reset();
    }

    void SetUp() override {
        if (!blocked_.empty()) {
            if (tolvek_test::polkitTestsNeedRoot()) GTEST_SKIP() << blocked_;
            FAIL() << blocked_;
        }
        ASSERT_TRUE(user_->ok()) << user_->why();
        ASSERT_TRUE(bus_->ok()) << bus_->why();
        store_ = std::make_unique<test::TempDir>();
        user_->own(store_->path());
    }
    void TearDown() override {
        if (bus_) bus_->stopPolkit();
    }

    // polkitd (re)started with the given rules in place.
    void startPolkit() {
        bus_->stopPolkit();
        ASSERT_TRUE(bus_->startPolkit()) << bus_->polkitLog();
    }

    // The secure store's consent asked with `reason` by a process of the
    // test's account; `person` runs once that process waits, before it asks.
    struct Answer {
        std::string result;  // "ok\n" or "<code> <detail>\n"
        std::string error;   // its standard error
    };
    Answer ask(std::string_view reason, const std::function<void(UserProcess&)>& person = {},
               const std::string& busAddress = "") {
        UserProcess p(*user_, {kConsent, "ask", store_->path().string(), std::string(reason)},
                      {{"DBUS_SYSTEM_BUS_ADDRESS", busAddress.empty() ? bus_->address() : busAddress},
                       {"HOME", store_->path().string()}});
        if (person)
            person(p);  // sends "go" itself, once its agent is ready
        else
            p.send("go\n");
        if (HasFatalFailure()) return {};
        if (!p.waitExit(60s)) ADD_FAILURE() << "the consent did not end: " << p.output() << p.error();
        return {p.output(), p.error()};
    }

    static std::string blocked_;
    static std::unique_ptr<TestUser> user_;
    static std::unique_ptr<test::TempDir> busDir_;
    static std::unique_ptr<PrivateSystemBus> bus_;
    std::unique_ptr<test::TempDir> store_;
};

std::string RealPolkit::blocked_;
std::unique_ptr<TestUser> RealPolkit::user_;
std::unique_ptr<test::TempDir> RealPolkit::busDir_;
std::unique_ptr<PrivateSystemBus> RealPolkit::bus_;

// Each purpose asks its own action: a YES for one action grants that purpose
// and no other (the rest meet the installed defaults: "no" outside an
// active session). No details are passed, which polkitd would refuse from
// this account.
TEST_F(RealPolkit, EachPurposeAsksItsOwnAction) {
    struct Purpose {
        std::string action;
        std::string_view reason;
    };
    const Purpose purposes[] = {
        {kUseKeys, kUnlockReason},
        {kAuthorize, authorizeDeviceReason},
        {kWipe, kWipeLocalReason},
    };
    for (const auto& allowed : purposes) {
        SCOPED_TRACE(allowed.action);
        PolkitRule rule(*user_, {allowed.action}, "YES");
        ASSERT_TRUE(rule.ok());
        startPolkit();
        for (const auto& asked : purposes) {
            const Answer a = ask(asked.reason);
            EXPECT_EQ(a.result, asked.action == allowed.action ? kGranted : kRefused)
                << asked.reason << "\n" << a.error << bus_->polkitLog();
            EXPECT_EQ(a.error, "") << asked.reason;
        }
    }
}

// What the daemon answers without any person, and what is missing when it
// cannot be asked: a refusal is "E_BIOMETRIC_CANCELLED"; no agent, no daemon
// or no bus is "E_KEYSTORE_UNAVAILABLE" with one line on standard error.
TEST_F(RealPolkit, RefusalsAndMissingPiecesGiveTheirErrors) {
    struct Case {
        const char* name;
        std::optional<std::string> rule;  // the result for the use-keys action
        bool daemon;
        std::string bus;  // empty: the private bus
        std::string result;
        std::string stderrStart;  // empty: nothing on standard error
    };
    const Case cases[] = {
        {"the policy's default outside a session", std::nullopt, true, "", kRefused, ""},
        {"a rule that says no", "NO", true, "", kRefused, ""},
        {"authentication needed, no agent", "AUTH_SELF", true, "", kUnavailable,
         diagnostic(kUseKeys, "no hay un agente de autenticación de polkit en esta sesión") + "\n"},
        {"no polkitd on the bus", std::nullopt, false, "", kUnavailable,
         diagnostic(kUseKeys, "polkit no responde: ")},
        {"no system bus", std::nullopt, false, "unix:path=" + (busDir_->path() / "missing").string(), kUnavailable,
         diagnostic(kUseKeys, "sin bus del sistema: ")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<PolkitRule> rule;
        if (c.rule) rule.emplace(*user_, std::vector<std::string_view>{kUseKeys}, *c.rule);
        bus_->stopPolkit();
        if (c.daemon) startPolkit();
        const Answer a = ask(kUnlockReason, {}, c.bus);
        EXPECT_EQ(a.result, c.result) << a.error;
        if (c.stderrStart.empty()) {
            EXPECT_EQ(a.error, "");
        } else {
            EXPECT_TRUE(a.error.starts_with(c.stderrStart)) << a.error;
            // One line, and nothing else.
            EXPECT_EQ(a.error.find('\n'), a.error.size() - 1) << a.error;
        }
    }
}

// The real text agent: polkitd sends it the purpose's own message in the
// agent's language, pkttyagent asks for the account's password and its
// setuid helper checks it through PAM.
TEST_F(RealPolkit, CorrectPasswordAtTheTextAgentGrants) {
    PolkitRule rule(*user_, {kUseKeys, kAuthorize, kWipe}, "AUTH_SELF");
    startPolkit();
    bool reaches = true;
    const Answer a = ask(kWipeLocalReason, [&](UserProcess& p) {
        TtyAgent person(*user_, *bus_, p.pid(), "es_ES.UTF-8");
        ASSERT_TRUE(person.ok()) << person.screen();
        reaches = person.passwordReachesDaemon();
        p.send("go\n");
        ASSERT_TRUE(person.waitForPasswordPrompt(20s)) << person.screen() << bus_->polkitLog();
        EXPECT_NE(person.screen().find(kWipeEs), std::string::npos) << person.screen();
        EXPECT_NE(person.screen().find(user_->name()), std::string::npos) << person.screen();
        person.type(user_->password() + "\n");
        EXPECT_TRUE(p.waitForOutput("\n", 20s)) << person.screen();
    });
    if (!reaches)
        GTEST_SKIP() << "no mount namespace and a system bus runs here: the password helper cannot reach the "
                        "private bus (refusals are still tested)";
    EXPECT_EQ(a.result, kGranted) << a.error << bus_->polkitLog();
}

TEST_F(RealPolkit, WrongPasswordOrAbandonedPromptIsRefused) {
    PolkitRule rule(*user_, {kUseKeys}, "AUTH_SELF");
    startPolkit();
    struct Case {
        const char* name;
        std::function<std::string(const TestUser&)> keys;
    };
    const Case cases[] = {
        {"a wrong password", [](const TestUser& u) { return u.password() + "x\n"; }},
        // Ctrl-C ends pkttyagent; polkitd gets no answer.
        {"the prompt abandoned", [](const TestUser&) { return std::string("\x03"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Answer a = ask(kUnlockReason, [&](UserProcess& p) {
            TtyAgent person(*user_, *bus_, p.pid(), "en_US.UTF-8");
            ASSERT_TRUE(person.ok()) << person.screen();
            p.send("go\n");
            ASSERT_TRUE(person.waitForPasswordPrompt(20s)) << person.screen() << bus_->polkitLog();
            EXPECT_NE(person.screen().find(kUseKeysEn), std::string::npos) << person.screen();
            person.type(c.keys(*user_));
            EXPECT_TRUE(p.waitForOutput("\n", 20s)) << person.screen();
        });
        EXPECT_EQ(a.result, kRefused) << a.error;
        EXPECT_EQ(a.error, "");
    }
}

// A graphical agent's "Cancel": the agent answers that the person dismissed
// the prompt.
TEST_F(RealPolkit, DismissedPromptIsCancelled) {
    PolkitRule rule(*user_, {kUseKeys}, "AUTH_SELF");
    startPolkit();
    std::string shown;
    const Answer a = ask(kUnlockReason, [&](UserProcess& p) {
        auto person = std::make_shared<UserProcess>(
            *user_, std::vector<std::string>{kConsent, "cancel-agent", std::to_string(p.pid()), "es_MX.UTF-8"},
            std::vector<std::pair<std::string, std::string>>{{"DBUS_SYSTEM_BUS_ADDRESS", bus_->address()}});
        ASSERT_TRUE(person->waitForOutput("ready\n", 10s)) << person->error();
        p.send("go\n");
        EXPECT_TRUE(p.waitForOutput("\n", 20s));
        person->waitForOutput("prompt: ", 1s);
        shown = person->output();
        person->closeInput();
        person->waitExit(10s);
    });
    EXPECT_EQ(a.result, kRefused) << a.error << bus_->polkitLog();
    EXPECT_NE(shown.find(std::string("prompt: ") + std::string(kUseKeysEs) + "\n"), std::string::npos) << shown;
}

// The program `make run` starts, as an ordinary account, unlocking through
// polkitd: refused by default, unavailable without an agent (with its line
// on standard error), granted after the password at the real text agent;
// "wipeLocal" then asks its own action, which nobody allowed.
TEST_F(RealPolkit, TheWholeAgentUnlocksThroughPolkit) {
    test::TempDir tmp;
    const fs::path root = tmp.path() / "data";
    const fs::path home = tmp.path() / "home";
    const test::Enrolled id = test::enrol(kProvision, root, home / "state" / "Tolvekara" / "machine.key");
    user_->own(tmp.path());
    test::StorageStub storage;
    test::Agent agent(test::Agent::Setup{
        .binary = kHelper,
        .dataRoot = root,
        .home = home,
        .supabaseURL = storage.base(),
        .account = std::pair(user_->uid(), user_->gid()),
        .scriptedOwner = false,
        .env = {{"DBUS_SYSTEM_BUS_ADDRESS", bus_->address()}, {"LANG", "C.UTF-8"}},
    });
    startPolkit();
    agent.start();
    ASSERT_FALSE(HasFatalFailure());
    const test::Json unlockArgs = test::Json::array({id.unlockRequest(test::nowSeconds()), kUnlockReason});

    EXPECT_EQ(agent.fails("sessionUnlock", unlockArgs), "E_BIOMETRIC_CANCELLED") << agent.log();

    std::optional<PolkitRule> authSelf;
    authSelf.emplace(*user_, std::vector<std::string_view>{kUseKeys}, "AUTH_SELF");
    startPolkit();
    EXPECT_EQ(agent.fails("sessionUnlock", unlockArgs), "E_KEYSTORE_UNAVAILABLE");
    EXPECT_NE(agent.log().find(diagnostic(kUseKeys, "no hay un agente de autenticación de polkit en esta sesión\n")),
              std::string::npos)
        << agent.log();

    std::string token;
    {
        TtyAgent person(*user_, *bus_, agent.pid(), "es_ES.UTF-8");
        ASSERT_TRUE(person.ok()) << person.screen();
        std::optional<PolkitRule> yes;
        if (!person.passwordReachesDaemon()) {
            // The password cannot reach this daemon here: the person's yes
            // comes as a rule instead.
            authSelf.reset();
            yes.emplace(*user_, std::vector<std::string_view>{kUseKeys}, "YES");
            startPolkit();
        }
        auto unlocked = std::async(std::launch::async, [&] { return agent.call("sessionUnlock", unlockArgs); });
        if (person.passwordReachesDaemon()) {
            ASSERT_TRUE(person.waitForPasswordPrompt(30s)) << person.screen() << bus_->polkitLog();
            EXPECT_NE(person.screen().find(kUseKeysEs), std::string::npos) << person.screen();
            person.type(user_->password() + "\n");
        }
        const test::Json s = unlocked.get();
        ASSERT_TRUE(s.contains("ok")) << s.dump() << agent.log() << person.screen();
        EXPECT_EQ(s["ok"]["userId"], id.userId());
        token = s["ok"]["session"];
    }

    // Unlocking was allowed; wiping was not.
    EXPECT_EQ(agent.fails("wipeLocal", test::Json::array({id.userId()})), "E_BIOMETRIC_CANCELLED");
    EXPECT_EQ(agent.must("sessionState", test::Json::array({id.userId()})), "Unlocked");
    EXPECT_TRUE(fs::exists(root / "cd" / (id.userId() + ".cc.bin")));
    agent.stop();
}

}  // namespace
}  // namespace tolvek
