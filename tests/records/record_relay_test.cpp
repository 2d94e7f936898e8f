// The relay to a factory's database with a server that the test turns away and back: every row
// kept first, sent in order, nothing lost while the server is away or the station is stopped,
// each outage said once. Run ids and the URLs of the database, without a server.
#include "records/record_relay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "records/postgres_record_store.h"
#include "records/run_id.h"
#include "tests/records/records_test_support.h"
#include "tests/support/temp_dir.h"

namespace corvid {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A server shared by every connection the relay makes: it refuses connections while 'away',
// and keeps each row once by its run id, as the database does.
struct FakeServer {
    std::mutex mutex;
    std::atomic<bool> away = false;
    std::atomic<int> connections = 0;
    std::vector<RunRecord> rows;
    std::set<std::string> runIds;
};

class FakeConnection : public RunRecordStore {
  public:
    explicit FakeConnection(FakeServer& server) : server_(server) {}
    void append(const RunRecord& record) override { appendAll({&record, 1}); }
    void appendAll(std::span<const RunRecord> records) override {
        if (server_.away) {
            throw RecordError("The record database fake://factory cannot be written: gone.");
        }
        const std::lock_guard lock(server_.mutex);
        for (const RunRecord& record : records) {
            if (server_.runIds.insert(record.runId).second) {
                server_.rows.push_back(record);
            }
        }
    }

  private:
    FakeServer& server_;
};

RunRecord runNumbered(int number) {
    RunRecord record = test::sampleRuns().front();
    record.slot = number;
    record.runId = newRunId();
    return record;
}

class RecordRelayTest : public test::TempDirTest {
  protected:
    std::unique_ptr<RecordRelay> relay(std::chrono::milliseconds retry = 50ms) {
        return std::make_unique<RecordRelay>(
            file_, "fake://factory",
            [this](std::stop_token) {
                ++server_.connections;
                if (server_.away) {
                    throw RecordError(
                        "The record database fake://factory cannot be opened: Connection refused.");
                }
                return std::make_unique<FakeConnection>(server_);
            },
            retry);
    }

    std::vector<RunRecord> serverRows() {
        const std::lock_guard lock(server_.mutex);
        return server_.rows;
    }

    // Waits until the relay has no row waiting (true), or 10 s passed.
    static bool drained(const RecordRelay& relay) {
        for (int i = 0; i < 1000; ++i) {
            if (relay.counts().waiting == 0) {
                return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    // Every notice until 'count' have come (or 10 s passed).
    static std::vector<std::string> noticesOf(RecordRelay& relay, std::size_t count) {
        std::vector<std::string> all;
        for (int i = 0; i < 1000 && all.size() < count; ++i) {
            for (auto& notice : relay.takeNotices()) {
                all.push_back(std::move(notice));
            }
            std::this_thread::sleep_for(10ms);
        }
        return all;
    }

    FakeServer server_;
    fs::path file_ = dir_ / "log" / "production.db";
};

TEST_F(RecordRelayTest, RowsAreKeptThenSentInOrderAndMarkedSent) {
    std::vector<RunRecord> runs;
    auto sender = relay();
    for (int i = 1; i <= 5; ++i) {
        runs.push_back(runNumbered(i));
        sender->append(runs.back());
    }
    ASSERT_TRUE(drained(*sender));
    sender->finish();
    EXPECT_EQ(serverRows(), runs);
    const RelayCounts counts = sender->counts();
    EXPECT_EQ(counts.kept, 5);
    EXPECT_EQ(counts.sent, 5);
    EXPECT_EQ(counts.waiting, 0);
    EXPECT_TRUE(sender->takeNotices().empty());
    const SqliteRecordStore local(file_);
    EXPECT_EQ(local.rows(), runs);  // the station's own record has every row too
    EXPECT_EQ(local.pendingCount(), 0);
}

// The server goes away in the middle: rows wait, the outage is said once however many rows come,
// the return once; then every row is on the server once, in the order the runs ended.
TEST_F(RecordRelayTest, AServerAwayIsSaidOnceAndItsRowsFollowInOrder) {
    std::vector<RunRecord> runs;
    auto sender = relay();
    for (int i = 1; i <= 3; ++i) {
        runs.push_back(runNumbered(i));
        sender->append(runs.back());
    }
    ASSERT_TRUE(drained(*sender));

    server_.away = true;
    for (int i = 4; i <= 9; ++i) {
        runs.push_back(runNumbered(i));
        sender->append(runs.back());
        std::this_thread::sleep_for(20ms);  // rows come while retries fail
    }
    const auto away = noticesOf(*sender, 1);
    ASSERT_EQ(away.size(), 1u);
    EXPECT_EQ(away[0], "The record database fake://factory cannot be written: gone. Rows wait in " +
                           file_.string() + " and are sent when it answers; production goes on.");
    std::this_thread::sleep_for(200ms);  // several retries
    EXPECT_TRUE(sender->takeNotices().empty()) << "the outage is said once";
    EXPECT_EQ(sender->counts().waiting, 6);
    EXPECT_EQ(serverRows().size(), 3u);

    server_.away = false;  // no new row: the retry interval finds it back
    ASSERT_TRUE(drained(*sender));
    const auto back = noticesOf(*sender, 1);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0],
              "The record database fake://factory answers again; 6 rows that waited were sent.");
    sender->finish();
    EXPECT_EQ(serverRows(), runs);
}

// Rows still waiting when the station stops stay in its file and go with the next start; the
// next start's connection also tells at once of a server at fault, before any new row.
TEST_F(RecordRelayTest, RowsWaitingAtTheEndGoWithTheNextStart) {
    std::vector<RunRecord> runs;
    server_.away = true;
    {
        auto sender = relay(1h);  // only rows and the end offer them again
        for (int i = 1; i <= 4; ++i) {
            runs.push_back(runNumbered(i));
            sender->append(runs.back());
        }
        sender->finish();
        EXPECT_EQ(sender->counts().waiting, 4);
        EXPECT_EQ(sender->counts().sent, 0);
        const std::vector<std::string> notices = sender->takeNotices();
        ASSERT_EQ(notices.size(), 2u);  // the outage, then what the end leaves waiting
        EXPECT_EQ(notices[1], "4 rows wait in " + file_.string() +
                                  " for fake://factory; the next start on this folder sends them.");
    }
    EXPECT_TRUE(serverRows().empty());

    {
        const int before = server_.connections;
        auto sender = relay(1h);
        EXPECT_EQ(noticesOf(*sender, 1).size(), 1u) << "told at once, without a new row";
        EXPECT_GT(server_.connections, before);
        sender->finish();
    }

    server_.away = false;
    auto sender = relay(1h);
    ASSERT_TRUE(drained(*sender));
    EXPECT_EQ(sender->counts().sent, 4);
    EXPECT_EQ(sender->counts().kept, 0);
    sender->finish();
    EXPECT_EQ(serverRows(), runs);
}

// A server that took rows whose marks were then lost gets them again and keeps them once: the
// run id decides, not the sender.
TEST_F(RecordRelayTest, RowsOfferedTwiceAreStoredOnce) {
    std::vector<RunRecord> runs = {runNumbered(1), runNumbered(2)};
    FakeConnection(server_).appendAll(runs);  // as if sent before the marks were lost
    auto sender = relay();
    for (const RunRecord& run : runs) {
        sender->append(run);
    }
    runs.push_back(runNumbered(3));
    sender->append(runs.back());
    ASSERT_TRUE(drained(*sender));
    sender->finish();
    EXPECT_EQ(serverRows(), runs);
}

TEST(RunIdTest, RunIdsAreRandomUuidsNeverTwiceTheSame) {
    std::set<std::string> seen;
    for (int i = 0; i < 10000; ++i) {
        const std::string id = newRunId();
        ASSERT_TRUE(isRunId(id)) << id;
        ASSERT_EQ(id[14], '4') << id;  // version 4
        ASSERT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
        ASSERT_TRUE(seen.insert(id).second) << id;
    }
    struct Case {
        const char* text;
        bool isId;
    };
    const Case cases[] = {
        {"0b7e3c1a-5d2f-4a60-9c1e-2f4b6d8a0e11", true},
        {"0B7E3C1A-5D2F-4A60-9C1E-2F4B6D8A0E11", false},  // upper case is not ours
        {"0b7e3c1a5d2f4a609c1e2f4b6d8a0e11", false},
        {"0b7e3c1a-5d2f-4a60-9c1e-2f4b6d8a0e1", false},
        {"0b7e3c1a-5d2f-4a60-9c1e_2f4b6d8a0e11", false},
        {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isRunId(c.text), c.isId) << c.text;
    }
}

TEST(RecordDatabaseUrlTest, PasswordsNeverShow) {
    struct Case {
        const char* url;
        const char* shown;
    };
    const Case cases[] = {
        {"postgresql://corvid:s3cret@db.factory:5432/record",
         "postgresql://corvid@db.factory:5432/record"},
        {"postgresql://corvid@db.factory/record", "postgresql://corvid@db.factory/record"},
        {"postgres://db.factory/record?sslmode=require",
         "postgres://db.factory/record?sslmode=require"},
        {"postgresql://corvid:p%40ss@db/record?password=again&sslmode=require",
         "postgresql://corvid@db/record?password=***&sslmode=require"},
        {"postgresql://db/record?password=x", "postgresql://db/record?password=***"},
        {"postgresql://me@db/record?user=a:b@c", "postgresql://me@db/record?user=a:b@c"},
        {"host=db password=secret dbname=record", "host=db password=*** dbname=record"},
        {"host=db password = 'se cr\\'et' user=me", "host=db password = *** user=me"},
        {"password=secret", "password=***"},
        {"host=db user=password dbname=x", "host=db user=password dbname=x"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(urlWithoutPassword(c.url), c.shown) << c.url;
    }
}

TEST(RecordDatabaseUrlTest, AUrlThatIsNotValidIsOneLineWithoutItsPassword) {
    struct Case {
        const char* url;
        const char* says;  // empty: accepted
    };
    const Case cases[] = {
        {"postgresql://corvid:pw@127.0.0.1:5432/record", ""},
        {"postgres://db.factory/record?connect_timeout=10", ""},
        {"mysql://corvid:pw@db/record",
         "The record database \"mysql://corvid@db/record\" is not a PostgreSQL URL "
         "(postgresql://USER@HOST:PORT/DATABASE)."},
        {"host=db dbname=record", ""},
        {"host=db password=secret dbname=record", ""},
        {"host=db password=secret colour=blue",
         "The record database URL host=db password=*** colour=blue is not valid: invalid "
         "connection option \"colour\"."},
        {"postgresql://corvid:pw@db/record?colour=blue",
         "The record database URL postgresql://corvid@db/record?colour=blue is not valid: "
         "invalid URI query parameter: \"colour\"."},
        {"postgresql://corvid:pw@[::1/record",
         "The record database URL postgresql://corvid@[::1/record is not valid: end of string "
         "reached when looking for matching \"]\" in IPv6 host address in URI: "
         "\"postgresql://corvid@[::1/record\"."},
    };
    for (const Case& c : cases) {
        std::string said;
        try {
            checkPostgresUrl(c.url);
        } catch (const RecordError& error) {
            said = error.what();
        }
        EXPECT_EQ(said, c.says) << c.url;
        EXPECT_EQ(said.find('\n'), std::string::npos);
    }
}

}  // namespace
}  // namespace corvid
