#pragma once

#include <string>

namespace corvid::test {

// A database of its own for one test, on the throwaway PostgreSQL that CTest's fixture
// record_server started (tests/records/record_server; its state folder in the environment
// variable CORVID_RECORD_SERVER). Made fresh when constructed, dropped when destroyed. Where the
// server is not there, available() is false and skipReason() says why: the test then skips.
// psql, PostgreSQL's own client, is the tests' independent reader of what our code wrote.
class TestRecordDatabase {
  public:
    // 'name' is made a database name: lower case letters, digits and '_'.
    explicit TestRecordDatabase(const std::string& name);
    ~TestRecordDatabase();
    TestRecordDatabase(const TestRecordDatabase&) = delete;
    TestRecordDatabase& operator=(const TestRecordDatabase&) = delete;

    bool available() const { return skipReason_.empty(); }
    const std::string& skipReason() const { return skipReason_; }

    // postgresql://corvid:PASSWORD@127.0.0.1:PORT/DATABASE of this test's database.
    const std::string& url() const { return url_; }
    // The same server with another password or database.
    std::string urlWith(const std::string& password, const std::string& database) const;
    const std::string& password() const { return password_; }
    const std::string& database() const { return database_; }

    // Runs SQL in this database with psql: unaligned rows, one per line, values joined by '|'.
    // A statement that fails fails the test.
    std::string sql(const std::string& statement) const;

    // Stops the server (every test's database goes away with it) and starts it again on the
    // same port, keeping every row.
    void pauseServer() const;
    void resumeServer() const;
    // Stops the server's processes (SIGSTOP): its connections stay open and nothing answers;
    // wakeServer() lets them go on.
    void silenceServer() const;
    void wakeServer() const;

  private:
    std::string psql(const std::string& url, const std::string& statement) const;
    void serverCommand(const std::string& command) const;

    std::string state_;
    std::string skipReason_;
    std::string psqlPath_;
    std::string port_;
    std::string password_;
    std::string database_;
    std::string adminUrl_;
    std::string url_;
};

}  // namespace corvid::test
