#include "tests/records/record_database.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/support/run_program.h"

namespace corvid::test {

namespace {

std::string firstLine(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

}  // namespace

TestRecordDatabase::TestRecordDatabase(const std::string& name) {
    const char* state = std::getenv("CORVID_RECORD_SERVER");
    if (state == nullptr || *state == 0) {
        skipReason_ =
            "no record server: CTest starts it (fixture record_server); run this test through "
            "ctest";
        return;
    }
    state_ = state;
    const std::filesystem::path folder(state_);
    if (std::filesystem::exists(folder / "unavailable")) {
        skipReason_ = "PostgreSQL cannot run here: " + firstLine(folder / "unavailable");
        return;
    }
    adminUrl_ = firstLine(folder / "url");
    if (adminUrl_.empty()) {
        skipReason_ = "the record server did not start; see the output of record_server_start";
        return;
    }
    psqlPath_ = firstLine(folder / "bin") + "/psql";
    port_ = firstLine(folder / "port");
    // postgresql://corvid:PASSWORD@127.0.0.1:PORT/postgres
    const auto colon = adminUrl_.find(':', std::string("postgresql://").size());
    password_ = adminUrl_.substr(colon + 1, adminUrl_.find('@') - colon - 1);

    for (const char c : name) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        database_ += letter ? c : (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : '_';
    }
    database_ = ("t_" + database_).substr(0, 63);
    psql(adminUrl_, "DROP DATABASE IF EXISTS " + database_);
    psql(adminUrl_, "CREATE DATABASE " + database_);
    url_ = urlWith(password_, database_);
}

TestRecordDatabase::~TestRecordDatabase() {
    if (available()) {
        // WITH (FORCE): a station the test left running must not keep the database.
        psql(adminUrl_, "DROP DATABASE IF EXISTS " + database_ + " WITH (FORCE)");
    }
}

std::string TestRecordDatabase::urlWith(const std::string& password,
                                        const std::string& database) const {
    return "postgresql://corvid:" + password + "@127.0.0.1:" + port_ + "/" + database;
}

std::string TestRecordDatabase::sql(const std::string& statement) const {
    return psql(url_, statement);
}

std::string TestRecordDatabase::psql(const std::string& url, const std::string& statement) const {
    const ProgramRun run = runProgram(
        {psqlPath_, "-X", "-A", "-t", "-q", "-v", "ON_ERROR_STOP=1", "-d", url, "-c", statement},
        std::chrono::seconds(60));
    EXPECT_EQ(run.exitCode, 0) << "psql failed on: " << statement << "\n" << run.output;
    return run.output;
}

void TestRecordDatabase::serverCommand(const std::string& command) const {
    const ProgramRun run = runProgram(
        {std::string(CORVID_SOURCE_DIR) + "/tests/records/record_server", command, state_},
        std::chrono::seconds(60));
    ASSERT_EQ(run.exitCode, 0) << "record_server " << command << ":\n" << run.output;
}

void TestRecordDatabase::pauseServer() const {
    serverCommand("pause");
}

void TestRecordDatabase::resumeServer() const {
    serverCommand("resume");
}

void TestRecordDatabase::silenceServer() const {
    serverCommand("silence");
}

void TestRecordDatabase::wakeServer() const {
    serverCommand("wake");
}

}  // namespace corvid::test
