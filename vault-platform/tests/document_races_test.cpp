// Document operations racing each other and wipes: the pending lists beside
// a new sealing of the same document, a wipe beside its own user's sealing
// and beside another user's done, and all of them at once from a few
// threads. Each forced interleaving runs the other caller on a watched
// thread at the point where the two meet, and goes on once that caller has
// either run to its end or waits for a lock.

#include <gtest/gtest.h>

#include <array>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "vault-core/tests/support/sessions.hpp"
#include "vault-platform/src/local_db.hpp"
#include "vault-platform/tests/support/document_fixture.hpp"
#include "vault-platform/tests/support/ids.hpp"
#include "vault-platform/tests/support/platform_probe.hpp"
#include "vault-platform/tests/support/sqlite_probe.hpp"
#include "vault-platform/tests/support/watched_thread.hpp"

namespace vault_platform {
namespace {

using vault_test::FileBytes;
using vault_test::Id;
using vault_test::make_id;
using vault_test::PlatformProbe;
using vault_test::WatchedThread;

namespace fs = std::filesystem;

const Id kPdf = vault_test::kSamplePdf;  // the blobs of `create_sample`
const Id kJpg = vault_test::kSampleJpg;
const Id kAdded = make_id(0x5A);

// A pending list's age limit is 30 days: one day more makes every row stale.
constexpr std::uint64_t kStale = 31 * 86'400;

class DocumentRaces : public vault_test::DocumentFixture {
protected:
    // The sample with a third blob (a JPEG) added, as change `op`.
    PResult<DocumentUpdatePrepared> add_blob(Handle s, const DocumentRowIn& row, const std::string& op) {
        const FileBytes pdf = vault_test::sample_pdf();
        const FileBytes jpg = vault_test::sample_jpeg();
        const std::string header =
            vault_test::doc_header({vault_test::pdf_entry(kPdf, pdf.size()), vault_test::jpeg_entry(kJpg, jpg.size()),
                                    vault_test::jpeg_entry(kAdded, jpg.size())});
        return platform->document_prepare_update(s, text(family), op, row, false, 7, header,
                                                 {blob_input(kAdded, "added-" + op + ".jpg", jpg)});
    }

    // The rows of `user` in a table of user rows.
    std::int64_t user_rows(const char* table, const Id& user) {
        vault_test::SideDb side(data / "tolvek.db");
        return side.scalar(std::string("SELECT count(*) FROM ") + table + " WHERE user_id=?1", {user});
    }

    void put_cc(const Id& user) { store->cc[text(user)] = FileBytes(32, 7); }

    std::string op1 = text(make_id(0x61));
    std::string op2 = text(make_id(0x62));
};

// A pending list that finds an old row must judge and discard it under the
// document's lock, and only while the row is still the operation it listed:
// an operation prepared meanwhile (a discard and a new creation under the
// same id, or a change under a new op id) keeps its row and the files its
// prepare returned, although the list discards the old one. Meanwhile is
// while the list judges that document (the prepare waits for it), or after
// the list read its rows and before it judges that one (the list must find
// its row replaced).
TEST_F(DocumentRaces, ThreadsPendingListsNeverDiscardAnOperationPreparedMeanwhile) {
    struct Case {
        const char* name;
        bool creation;
    };
    std::uint8_t n = 0x40;
    for (const Case c : {Case{"a discard and a new creation of the document", true},
                         Case{"a change under a new op id", false}}) {
        for (const bool judged : {true, false}) {
            SCOPED_TRACE(c.name);
            SCOPED_TRACE(judged ? "while the list judges it" : "before the list judges it");
            // Two documents, each with an old row: the other caller prepares
            // again the one the list judges first, or the other one.
            const std::array<Id, 2> docs{make_id(n), make_id(static_cast<std::uint8_t>(n + 1))};
            n = static_cast<std::uint8_t>(n + 2);
            std::map<Id, DocumentRowIn> rows;
            for (const Id& doc : docs) {
                if (c.creation) {
                    create_sample(doc, false);
                } else {
                    rows[doc] = vault_test::row_of(create_sample(doc, true));
                    ASSERT_TRUE(add_blob(session, rows[doc], op1).has_value());
                }
            }

            // The list reads the clock as it judges its first row; the other
            // caller prepares right then.
            std::optional<WatchedThread> other;
            std::optional<Id> target;
            std::vector<std::string> returned_paths;
            const auto prepare_again = [&] {
                if (c.creation) {
                    EXPECT_TRUE(platform->document_pending_discard(session, text(*target)).has_value());
                    returned_paths = create_sample(*target, false).blob_paths;
                } else {
                    auto changed = add_blob(session, rows[*target], op2);
                    EXPECT_TRUE(changed.has_value()) << changed.error();
                    if (changed) returned_paths = changed->upload_paths;
                }
            };
            PlatformProbe::set_document_clock(*platform, [&] {
                if (!other) {
                    const bool first_held = PlatformProbe::outbox_held(*platform, docs[0]);
                    target = first_held == judged ? docs[0] : docs[1];
                    other.emplace(prepare_again);
                    EXPECT_EQ(other->waits_for_a_lock(), judged);
                }
                return local_db::now() + kStale;
            });
            const bool listed_nothing = c.creation ? platform->document_pending_list(session).value().empty()
                                                   : platform->document_update_pending_list(session).value().empty();
            ASSERT_TRUE(other.has_value());
            other->join();
            PlatformProbe::set_document_clock(*platform, local_db::now);

            EXPECT_TRUE(listed_nothing) << "the old rows are stale";
            ASSERT_FALSE(returned_paths.empty());
            for (const auto& path : returned_paths) EXPECT_TRUE(fs::exists(path)) << path;
            for (const Id& doc : docs) {
                const bool prepared_again = doc == *target;
                if (c.creation) {
                    const auto left = PlatformProbe::db(*platform).outbox_list(me.user_id, doc).value();
                    EXPECT_EQ(left.size(), prepared_again ? 1u : 0u) << "only the new creation's row";
                } else {
                    const auto left = PlatformProbe::db(*platform).update_list(me.user_id, doc).value();
                    ASSERT_EQ(left.size(), prepared_again ? 1u : 0u) << "only the new change's row";
                    if (prepared_again) {
                        EXPECT_EQ(text(left[0].op_id), op2);
                    }
                }
            }
            const std::size_t listed = c.creation ? platform->document_pending_list(session)->size()
                                                  : platform->document_update_pending_list(session)->size();
            EXPECT_EQ(listed, 1u);
        }
    }
}

// A wipe of the user while one of the user's sealings runs: whichever ends
// first, once the wipe answered ok nothing of the user is left, neither the
// sealing's row nor its envelopes nor the account key.
TEST_F(DocumentRaces, ThreadsAWipeDuringTheUsersOwnSealingLeavesNothingOfTheUser) {
    std::uint8_t n = 0x48;
    for (const bool creation : {true, false}) {
        SCOPED_TRACE(creation ? "creation" : "change");
        const Id doc = make_id(n++);
        DocumentRowIn row;
        if (!creation) row = vault_test::row_of(create_sample(doc, true));
        put_cc(me.user_id);

        // The wipe starts once the sealing has written its first envelope.
        std::optional<WatchedThread> wipe;
        PStatus wiped;
        PlatformProbe::pauses(*platform).outbox_written = [&](const vault_core::Id&) {
            if (wipe) return;
            wipe.emplace([&] { wiped = platform->wipe_local(text(me.user_id)); });
            EXPECT_TRUE(wipe->waits_for_a_lock()) << "the wipe went on while the sealing held its document";
        };
        // The sealing began before the wipe closed its session: it may end
        // well, and its row then goes with the user.
        if (creation) {
            (void)create_sample(doc, false);
        } else {
            (void)add_blob(session, row, op1);
        }
        ASSERT_TRUE(wipe.has_value()) << "the sealing wrote no envelope";
        wipe->join();
        PlatformProbe::pauses(*platform).outbox_written = nullptr;

        ASSERT_TRUE(wiped.has_value()) << wiped.error();
        for (const char* table : {"l_outbox", "l_outbox_update", "l_local_state"}) {
            EXPECT_EQ(user_rows(table, me.user_id), 0) << table;
        }
        EXPECT_FALSE(fs::exists(outbox(doc)));
        EXPECT_FALSE(fs::exists(data / "blobs"));
        EXPECT_FALSE(store->cc.contains(text(me.user_id)));
        session = open_owner_session();
    }
    store->clear_log();  // the wipes' own calls
}

// A call of one user that fills or empties a document's cache (a done, a
// download's write, an evict) and comes while another user's wipe removes
// the cache waits until the wipe is over: the wipe never removes the cache
// under it (which would fail either call, and leave the wiped user's key),
// and once both answered ok the cache holds what the call put there and the
// wiped user's key is gone.
TEST_F(DocumentRaces, ThreadsCacheChangesWaitForAnotherUsersWipeOfTheCache) {
    const Id other_user = make_id(0x02);
    const std::string pdf_file = text(kPdf) + ".bin";
    const std::string jpg_file = text(kJpg) + ".bin";
    struct Case {
        const char* name;
        std::function<void(const Id&)> arrange;
        std::function<PStatus(const Id&)> call;
        std::vector<std::string> cached;  // in the document's cache afterwards
        const char* finished_table;       // the done's table, empty of the user's rows
    };
    const Case cases[] = {
        {"creation's done", [&](const Id& doc) { create_sample(doc, false); },
         [&](const Id& doc) { return platform->document_pending_done(session, text(doc)); }, {pdf_file, jpg_file},
         "l_outbox"},
        {"change's done",
         [&](const Id& doc) {
             ASSERT_TRUE(add_blob(session, vault_test::row_of(create_sample(doc, true)), op1).has_value());
         },
         [&](const Id& doc) { return platform->document_update_done(session, text(doc)); },
         {text(kAdded) + ".bin"}, "l_outbox_update"},
        {"a download's write", [](const Id&) {},
         [&](const Id& doc) {
             return platform->document_cache_blob(session, text(doc), text(kPdf), vault_test::sample_pdf());
         },
         {pdf_file}, nullptr},
        {"an evict", [&](const Id& doc) { create_sample(doc, true); },
         [&](const Id& doc) { return platform->document_cache_evict(session, text(doc)); }, {}, nullptr},
    };
    std::uint8_t n = 0x4C;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Id doc = make_id(n++);
        c.arrange(doc);
        put_cc(other_user);

        // The call starts once the wipe has swept the outbox.
        std::optional<WatchedThread> call_thread;
        PStatus called;
        bool waited = false;
        PlatformProbe::pauses(*platform).outbox_wiped = [&] {
            if (call_thread) return;
            call_thread.emplace([&] { called = c.call(doc); });
            waited = call_thread->waits_for_a_lock();
        };
        const PStatus wiped = platform->wipe_local(text(other_user));
        ASSERT_TRUE(call_thread.has_value());
        call_thread->join();
        PlatformProbe::pauses(*platform).outbox_wiped = nullptr;

        EXPECT_TRUE(waited) << "the call went on while the wipe removed the cache";
        ASSERT_TRUE(called.has_value()) << called.error();
        ASSERT_TRUE(wiped.has_value()) << wiped.error();
        EXPECT_FALSE(store->cc.contains(text(other_user)));
        EXPECT_EQ(entries(cache(doc)), c.cached) << "what the call put in the cache";
        EXPECT_FALSE(fs::exists(outbox(doc)));
        if (c.finished_table) {
            EXPECT_EQ(user_rows(c.finished_table, me.user_id), 0) << "the done finished";
        }
    }
    store->clear_log();
}

// ---- all at once ------------------------------------------------------------------

// Whether the pending lists of this thread see every row as stale.
thread_local bool t_lists_stale = false;

// Sealings, dones, discards, pending lists (some seeing every row as stale)
// and wipes of two users from four threads, for a fixed number of rounds. One
// user is wiped now and then, the other too and finally once more while its
// own sealings still run. Afterwards every pending row names files that
// exist, the outbox holds nothing that no row names, and the user wiped last
// has nothing left: no rows, no envelopes, no cached blobs, no account key.
TEST_F(DocumentRaces, ThreadsSealConfirmDiscardListAndWipeTogether) {
    constexpr int kRounds = 24;         // per sealing thread of the user that stays
    constexpr int kListRounds = 20;     // per listing thread
    constexpr int kWipeEvery = 5;       // list rounds between two wipes of a user
    constexpr int kMaxRounds = 20'000;  // the last user's sealing thread: a bound only
    constexpr std::size_t kBlobBytes = 300;

    struct User {
        vault_test::TestIdentity identity;
        vault_core::Key32 cp;  // the owner persona key every session of the user gets
        std::vector<Id> docs;
        std::mutex mu;  // orders a sealing thread's new session against the last wipe
        bool over = false;
    };
    std::deque<User> users;
    for (std::uint8_t u = 0; u < 2; ++u) {
        users.emplace_back(vault_test::make_identity(make_id(static_cast<std::uint8_t>(0x03 + u)), 1),
                           vault_core::Key32::random(),
                           std::vector<Id>{make_id(static_cast<std::uint8_t>(0xC0 + 0x10 * u)),
                                           make_id(static_cast<std::uint8_t>(0xC1 + 0x10 * u)),
                                           make_id(static_cast<std::uint8_t>(0xC2 + 0x10 * u))});
        put_cc(users.back().identity.user_id);
    }
    User& last = users[0];  // wiped last, while its sealings run
    User& stays = users[1];

    const auto open = [&](User& u) {
        auto core = vault_test::open_session(u.identity);
        core.put_cp(owner_persona, family, vault_core::Role::Owner, 1, vault_test::clone(u.cp));
        return PlatformProbe::open_session(*platform, std::move(core)).session;
    };
    PlatformProbe::set_document_clock(*platform, [] { return local_db::now() + (t_lists_stale ? kStale : 0); });

    const Id blob = make_id(0x70);
    const Id added = make_id(0x71);
    const std::string header = vault_test::doc_header({vault_test::pdf_entry(blob, kBlobBytes)});
    const std::string changed_header =
        vault_test::doc_header({vault_test::pdf_entry(blob, kBlobBytes), vault_test::pdf_entry(added, kBlobBytes)});

    // Creates one of the user's documents per round, then confirms it (and
    // changes it: the change confirmed, discarded or left pending), discards
    // it or leaves it pending. A closed session is a wipe: the thread opens a
    // new one, unless the last wipe began; the last user's thread goes on
    // until then.
    const auto seal = [&](User& u, const std::string& tag, bool until_last_wipe) {
        const int rounds = until_last_wipe ? kMaxRounds : kRounds;
        Handle h = open(u);
        const auto go_on = [&](const PlatformError& e) {
            if (e.code != "E_SESSION") {
                ADD_FAILURE() << tag << ": " << e;
                return true;
            }
            std::lock_guard guard(u.mu);
            if (u.over) return false;
            h = open(u);
            return true;
        };
        for (int round = 0; round < rounds; ++round) {
            const Id& doc = u.docs[static_cast<std::size_t>(round) % u.docs.size()];
            const std::string name = tag + "-" + std::to_string(round);
            const std::string plaintext = input(name + ".pdf", vault_test::pdf_like(kBlobBytes));
            auto made = platform->document_prepare_create(h, text(family), text(owner_persona), text(doc), header,
                                                          {{text(blob), plaintext}});
            if (!made) {
                if (!go_on(made.error())) return;
                continue;
            }
            PStatus step;
            switch (round % 4) {
                case 0: {
                    step = platform->document_pending_done(h, text(doc));
                    if (!step) break;
                    auto change = platform->document_prepare_update(
                        h, text(family), VaultPlatform::new_uuid(), vault_test::row_of(*made), false, 1, changed_header,
                        {{text(added), input(name + "-added.pdf", vault_test::pdf_like(kBlobBytes))}});
                    if (!change) {
                        step = std::unexpected(change.error());
                    } else if (round % 3 == 0) {
                        step = platform->document_update_done(h, text(doc));
                    } else if (round % 3 == 1) {
                        step = platform->document_update_discard(h, text(doc));
                    }
                    break;
                }
                case 1:
                    step = platform->document_pending_discard(h, text(doc));
                    break;
                default:
                    break;  // left for the lists
            }
            if (!step && !go_on(step.error())) return;
        }
        if (until_last_wipe) ADD_FAILURE() << tag << ": never saw the last wipe";
    };

    // Lists the user's pending operations, every other round as if a month
    // had passed, and wipes the user every few rounds (the store gets the key
    // back each time); the last wipe, when asked for, comes at the end.
    const auto list_and_wipe = [&](User& u, const std::string& tag, bool wipe_at_end) {
        Handle h = open(u);
        const std::string user = text(u.identity.user_id);
        for (int round = 1; round <= kListRounds; ++round) {
            t_lists_stale = round % 2 == 0;
            auto created = platform->document_pending_list(h);
            EXPECT_TRUE(created.has_value()) << tag << ": " << created.error();
            auto changed = platform->document_update_pending_list(h);
            EXPECT_TRUE(changed.has_value()) << tag << ": " << changed.error();
            if (round % kWipeEvery == 0) {
                auto wiped = platform->wipe_local(user);
                EXPECT_TRUE(wiped.has_value()) << tag << ": " << wiped.error();
                EXPECT_TRUE(store->store_cc(user, SecureBuf::from_bytes(FileBytes(32, 7))).has_value());
                h = open(u);
            }
        }
        t_lists_stale = false;
        if (!wipe_at_end) return;
        {
            std::lock_guard guard(u.mu);
            u.over = true;
        }
        auto wiped = platform->wipe_local(user);
        EXPECT_TRUE(wiped.has_value()) << tag << ": " << wiped.error();
    };

    {
        std::vector<std::jthread> threads;
        threads.emplace_back([&] { seal(last, "last", true); });
        threads.emplace_back([&] { list_and_wipe(last, "last", true); });
        threads.emplace_back([&] { seal(stays, "stays", false); });
        threads.emplace_back([&] { list_and_wipe(stays, "stays", false); });
    }
    PlatformProbe::set_document_clock(*platform, local_db::now);

    const auto& gone = last.identity.user_id;
    for (const char* table : {"l_outbox", "l_outbox_update", "l_local_state"}) {
        EXPECT_EQ(user_rows(table, gone), 0) << table;
    }
    for (const auto& doc : last.docs) {
        EXPECT_FALSE(fs::exists(outbox(doc)));
        EXPECT_FALSE(fs::exists(cache(doc)));
    }
    EXPECT_FALSE(store->cc.contains(text(gone)));
    EXPECT_TRUE(store->cc.contains(text(stays.identity.user_id)));

    // What the pending rows of the user that stays name is in the outbox
    // with its sealed size, and nothing else is.
    std::set<fs::path> named;
    auto& db = PlatformProbe::db(*platform);
    const auto creations = db.outbox_list(stays.identity.user_id, std::nullopt).value();
    for (const auto& row : creations) {
        for (const auto& b : row.blobs) {
            const auto file = file_in(outbox(row.op_id), b.blob_id);
            EXPECT_TRUE(fs::is_regular_file(file) && fs::file_size(file) == b.size) << file;
            named.insert(file);
        }
    }
    const auto changes = db.update_list(stays.identity.user_id, std::nullopt).value();
    for (const auto& row : changes) {
        for (const auto& id : row.uploads) {
            const auto file = file_in(outbox(row.document_id), id);
            EXPECT_TRUE(fs::is_regular_file(file) && fs::file_size(file) == kBlobBytes + 46) << file;
            named.insert(file);
        }
    }
    std::error_code ec;
    for (fs::recursive_directory_iterator it(data / "outbox", ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_directory()) {
            EXPECT_TRUE(named.contains(it->path())) << "left over: " << it->path();
        }
    }
    store->clear_log();
}

}  // namespace
}  // namespace vault_platform
