// The SQLite layer against the real SQLite library, in this process. The cases that need another
// library or a library that is missing at first run in the client program
// (frwman_dependencies_test.cpp).
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <latch>
#include <limits>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "exceptions_internal.h"
#include "frwman.h"
#include "frwman_dependencies.h"
#include "qox_test_support.h"
#include "rdbms.h"
#include "rdbms_internal.h"
#include "rtman.h"
#include "thread_state.h"

namespace {

using ::qox_test::ExceptionIs;
using ::testing::_;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The configuration of this test program lies beside it, as for any client.
[[maybe_unused]] ::testing::Environment* const kConfigurationFile =
    ::testing::AddGlobalTestEnvironment(new qox_test::ConfigurationBesideExecutable(qox_test::ConfigBuilder().Text()));

// The calling thread's pending exceptions, oldest first, still owned by the runtime manager. Const, as
// the exception matcher reads them.
std::vector<const exceptions::IException*> Pending() {
    // A null thread-local pointer is read as an empty list, so a thread that has recorded nothing
    // compares equal to IsEmpty() instead of being dereferenced.
    if (frwman::tlsPendingExceptions == nullptr) {
        return {};
    }
    // Only the pointers are copied. They must not be used once DropPending has released the
    // exceptions, so a test compares first and drops afterwards.
    return {frwman::tlsPendingExceptions->begin(), frwman::tlsPendingExceptions->end()};
}

// One take and one release clear the whole list, however many were recorded: after
// ExpectEveryGetterRefuses has seen four exceptions, its callers expect an empty list. With
// nothing pending this does nothing. Tests call it between checks because ElementsAre compares the
// complete list, so a leftover would fail the next comparison.
void DropPending() {
    if (exceptions::IException* first = rtman::GetRuntimeManagerInstance()->TakePendingException()) {
        first->Release();
    }
}

// Every getter of a statement that has no current row gives its neutral value, leaves the blob size
// as it was, and records the one message with the column and the query.
void ExpectEveryGetterRefuses(rdbms::IStatement& statement, const char* column, const char* message,
                              const char* details) {
    // 77 is a marker that no refused read may overwrite. The check after the calls proves that the
    // blob getter leaves its output argument alone when it has nothing to give.
    int nBytes = 77;
    EXPECT_EQ(statement.GetColumnValueInteger(column), 0);
    EXPECT_EQ(statement.GetColumnValueFloat(column), 0.0);
    EXPECT_EQ(statement.GetColumnValueText(column), nullptr);
    EXPECT_EQ(statement.GetColumnValueBlob(column, nBytes), nullptr);
    EXPECT_EQ(nBytes, 77);
    // The expected order is the order of the four calls above, since the list runs from oldest to
    // newest. Move a getter call and its line here has to move too.
    EXPECT_THAT(Pending(),
                ElementsAre(ExceptionIs(exceptions::Error, message, "rdbms::Statement::GetColumnValueInteger", details),
                            ExceptionIs(exceptions::Error, message, "rdbms::Statement::GetColumnValueFloat", details),
                            ExceptionIs(exceptions::Error, message, "rdbms::Statement::GetColumnValueText", details),
                            ExceptionIs(exceptions::Error, message, "rdbms::Statement::GetColumnValueBlob", details)));
    // The list is left empty, so a caller can go on with its own IsEmpty() check or run this
    // helper again in a loop.
    DropPending();
}

// The count is one for the client plus one for each live statement, so a database with two
// statements gives 3. The downcast is valid only for an object that CreateDatabaseInstance made,
// as the interface itself is not asked for the count.
std::int32_t References(rdbms::IDatabase* database) {
    return static_cast<rdbms::Database*>(database)->GetReferenceCount();
}

// The database is opened by the first call that needs it, and statements made through Prepare are
// collected for release in TearDown. Execute and QueryInteger release theirs at once, so they add
// nothing to the reference count that a later check reads. The fixture does not look at exceptions
// still pending at the end: each test must check for them itself.
class Rdbms : public ::testing::Test {
protected:
    // A true result means that the start failed, hence ASSERT_FALSE. The worker threads of the
    // concurrency test read the result the same way.
    void SetUp() override { ASSERT_FALSE(frwman::StartUsingQOX()); }
    void TearDown() override {
        // Everything the library made goes back before StopUsingQOX. Each statement holds a
        // reference to its database, so the connection closes with whichever release comes last.
        for (rdbms::IStatement* statement : m_statements) {
            statement->Release();
        }
        if (m_database != nullptr) {
            m_database->Release();
        }
        frwman::StopUsingQOX();
    }

    // A fresh database in the fixture's temporary directory, released at the end.
    rdbms::IDatabase* Database() {
        // After a failed open the member stays null and the next call tries again. Tests that
        // manage a connection themselves never call this before they are done with theirs, so no
        // second connection is open on the file meanwhile.
        if (m_database == nullptr) {
            m_database = rdbms::CreateDatabaseInstance(m_dir.File("test.db").c_str());
        }
        return m_database;
    }

    // A statement on the fixture's database, released at the end.
    rdbms::IStatement* Prepare(const char* query) {
        rdbms::IStatement* statement = Database()->CreateStatement(query);
        // A refused query is not stored, because TearDown releases each entry without a null
        // check. A test must not release a statement it got from here, or it would be released
        // twice; one that wants to watch the release calls CreateStatement directly.
        if (statement != nullptr) {
            m_statements.push_back(statement);
        }
        return statement;
    }

    // Runs SQL that must succeed.
    void Execute(const char* query) {
        // The statement is released before the list is checked, so an error recorded while it is
        // being finalized counts as well. The list must be empty on entry, since an older
        // exception would fail the last check. An ASSERT here leaves only this helper, and the
        // calling test goes on.
        rdbms::IStatement* statement = Database()->CreateStatement(query);
        ASSERT_NE(statement, nullptr) << query;
        statement->Step();
        statement->Release();
        ASSERT_THAT(Pending(), IsEmpty()) << query;
    }

    // The query must name its result n, as the value is read by that column name. A query that
    // does not compile gives -1, which no count(*) can return; a query without a row gives 0 and
    // leaves an exception pending.
    long long QueryInteger(const char* query) {
        rdbms::IStatement* statement = Database()->CreateStatement(query);
        if (statement == nullptr) {
            return -1;
        }
        statement->Step();
        const long long value = statement->GetColumnValueInteger("n");
        statement->Release();
        return value;
    }

    qox_test::TempDir m_dir;
    rdbms::IDatabase* m_database = nullptr;
    std::vector<rdbms::IStatement*> m_statements;
};

TEST_F(Rdbms, RoundTripsTheFourKindsByColumnName) {
    ASSERT_NE(Database(), nullptr);
    EXPECT_TRUE(std::filesystem::exists(m_dir.File("test.db")));
    Execute("CREATE TABLE t (i INTEGER, f REAL, s TEXT, b BLOB)");

    rdbms::IStatement* insert = Prepare("INSERT INTO t VALUES (:i, :f, :s, @b)");
    ASSERT_NE(insert, nullptr);
    // The zero in front would cut the blob to nothing if its length were ever taken as for a C
    // string, and 255 shows that the high bit survives.
    const unsigned char blob[] = {0, 1, 2, 255};
    {
        // The layer copies text and blob at once: the buffers may go right after the call.
        std::string text = "ünïcode text";
        std::vector<unsigned char> bytes(blob, blob + sizeof blob);
        // -9000000000 does not fit into 32 bits, so a narrowing on the way in or out would change
        // it. Likewise 2.5 has an exact binary form, which is why it can be compared with ==
        // later.
        insert->Bind(":i", -9000000000LL);
        insert->Bind(":f", 2.5);
        insert->Bind(":s", text.c_str());
        insert->Bind("@b", bytes.data(), static_cast<int>(bytes.size()));
        // Both buffers are overwritten at their old size before the step runs. Had the layer kept
        // a pointer instead of a copy, the row would hold a run of x characters and 0xAA bytes.
        text.assign(text.size(), 'x');
        bytes.assign(bytes.size(), 0xAA);
    }
    insert->Step();
    ASSERT_THAT(Pending(), IsEmpty());

    // The columns come in another order than in the table, and they are read in a third order
    // below, so a getter that went by position would return the wrong kind.
    rdbms::IStatement* select = Prepare("SELECT s, b, f, i FROM t");
    ASSERT_NE(select, nullptr);
    EXPECT_STREQ(select->GetQuery(), "SELECT s, b, f, i FROM t");
    select->Step();
    EXPECT_EQ(select->GetColumnValueInteger("i"), -9000000000LL);
    EXPECT_EQ(select->GetColumnValueFloat("f"), 2.5);
    EXPECT_STREQ(select->GetColumnValueText("s"), "ünïcode text");
    int nBytes = -1;
    const void* read = select->GetColumnValueBlob("b", nBytes);
    // This has to stop the test on a wrong size, because memcmp then reads four bytes from the
    // returned pointer.
    ASSERT_EQ(nBytes, 4);
    EXPECT_EQ(std::memcmp(read, blob, sizeof blob), 0);
    EXPECT_THAT(Pending(), IsEmpty());
}

TEST_F(Rdbms, OpenInMissingDirectoryRecordsAndReturnsNull) {
    // SQLite creates a missing file but not a missing directory, so this open fails whatever
    // rights the test runs with.
    rdbms::IDatabase* database = rdbms::CreateDatabaseInstance(m_dir.File("missing/test.db").c_str());
    EXPECT_EQ(database, nullptr);
    const auto pending = Pending();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_THAT(pending[0], ExceptionIs(exceptions::CriticalError, "unable to open database file",
                                        "rdbms::Database::Database", "SQLite API: sqlite3_open_v2"));
    EXPECT_STREQ(pending[0]->GetSourceFile(), "rdbms.cpp");
    // The stack lists the outer function first: the factory's frame is followed by another one
    // from rdbms.cpp, and the constructor, where the error arose, comes last.
    EXPECT_THAT(pending[0]->GetCallStack(), HasSubstr("@ rdbms::CreateDatabaseInstance\nrdbms.cpp ("));
    EXPECT_THAT(pending[0]->GetCallStack(), testing::EndsWith("@ rdbms::Database::Database"));
}

// An error that nobody took must not make later, unrelated calls fail: a factory judges by what its
// own call recorded. What it records comes after what was pending, which stays first.
TEST_F(Rdbms, FactoriesJudgeByWhatTheirOwnCallRecorded) {
    ASSERT_NE(Database(), nullptr);
    // The warning stands for an error that some earlier code left behind. A factory that merely
    // asked whether anything is pending would now report failure for each of the calls below.
    rtman::GetRuntimeManagerInstance()->RecordException(
        exceptions::CreateException(exceptions::Warning, "unrelated", "test", "test.cpp", 1, nullptr, nullptr));

    rdbms::IStatement* statement = Prepare("SELECT 1 AS n");
    ASSERT_NE(statement, nullptr);
    EXPECT_TRUE(rdbms::StepRow(*statement));
    EXPECT_EQ(statement->GetColumnValueInteger("n"), 1);
    rdbms::IDatabase* other = rdbms::CreateDatabaseInstance(m_dir.File("other.db").c_str());
    ASSERT_NE(other, nullptr);
    other->Release();
    // Two successful factory calls, a step and a read have neither added to the list nor taken the
    // old warning off it.
    EXPECT_THAT(Pending(), ElementsAre(ExceptionIs(exceptions::Warning, "unrelated", "test", "")));

    // Failures of their own still give null, and are recorded after the older one.
    EXPECT_EQ(Database()->CreateStatement("SELECT FROM"), nullptr);
    // The two are the fixture's own reference and that of the live SELECT statement. The rejected
    // query had taken a third while it was being constructed.
    EXPECT_EQ(References(Database()), 2) << "the discarded statement gave its reference back";
    EXPECT_EQ(rdbms::CreateDatabaseInstance(m_dir.File("missing/x.db").c_str()), nullptr);
    EXPECT_THAT(Pending(), ElementsAre(ExceptionIs(exceptions::Warning, "unrelated", "test", ""),
                                       ExceptionIs(exceptions::CriticalError, _, "rdbms::Statement::Statement", _),
                                       ExceptionIs(exceptions::CriticalError, "unable to open database file",
                                                   "rdbms::Database::Database", "SQLite API: sqlite3_open_v2")));
    // The take hands over the oldest exception, here the warning, although two newer and graver
    // ones follow it. The caller then owns it and releases it.
    exceptions::IException* taken = rtman::GetRuntimeManagerInstance()->TakePendingException();
    EXPECT_THAT(taken, ExceptionIs(exceptions::Warning, "unrelated", "test", ""));
    taken->Release();
}

TEST_F(Rdbms, StepRowSaysRowOrDoneAndGettersSayNoRowAfterTheLast) {
    Execute("CREATE TABLE t (x INTEGER)");
    rdbms::IStatement* insert = Prepare("INSERT INTO t VALUES (:x)");
    for (long long x : {3LL, 5LL, 7LL}) {
        insert->Bind(":x", x);
        EXPECT_FALSE(rdbms::StepRow(*insert)) << "an INSERT has no row";
        // SQLite refuses a bind on a statement that was stepped and not yet reset, so without this
        // the second value would not get in.
        insert->Reset();
    }
    rdbms::IStatement* select = Prepare("SELECT x FROM t ORDER BY x");
    // The second pass shows that a reset both restarts the query from its first row and clears the
    // state in which the getters report that no row was found.
    for (const char* run : {"first run", "after a reset"}) {
        SCOPED_TRACE(run);
        std::vector<long long> rows;
        while (rdbms::StepRow(*select)) {
            rows.push_back(select->GetColumnValueInteger("x"));
        }
        EXPECT_THAT(rows, ElementsAre(3, 5, 7));
        EXPECT_THAT(Pending(), IsEmpty());

        // After the last row the getters say that there is no row, not that the type is wrong.
        const char* const message = "Cannot retrieve a value: the last step found no row.";
        const char* const details = "Parameter/Column: x\nStatement query: SELECT x FROM t ORDER BY x";
        ExpectEveryGetterRefuses(*select, "x", message, details);
        select->Reset();
    }

    // A failing step is no row either; its failure is recorded as Step records it.
    rdbms::IStatement* empty = Prepare("");
    EXPECT_FALSE(rdbms::StepRow(*empty));
    EXPECT_THAT(Pending(), ElementsAre(ExceptionIs(exceptions::CriticalError, _, "rdbms::Statement::Step", _)));
    DropPending();
}

TEST_F(Rdbms, StepRowRefusesAStatementThatTheLibraryDidNotMake) {
    // This implements the public interface without being the library's own class. The helpers need
    // that class, so they must recognise a stranger instead of casting blindly. The counter would
    // show a Step call made before the refusal.
    struct Foreign final : rdbms::IStatement {
        void Release() override {}
        sqlite3_stmt* GetHandle() override { return nullptr; }
        const char* GetQuery() override { return ""; }
        void Bind(const char*, const void*, int) override {}
        void Bind(const char*, const char*) override {}
        void Bind(const char*, double) override {}
        void Bind(const char*, long long) override {}
        void ClearBindings() override {}
        void Step() override { ++steps; }
        void Reset() override {}
        long long GetColumnValueInteger(const char*) override { return 0; }
        double GetColumnValueFloat(const char*) override { return 0; }
        const char* GetColumnValueText(const char*) override { return nullptr; }
        const void* GetColumnValueBlob(const char*, int&) override { return nullptr; }
        int steps = 0;
    } foreign;
    EXPECT_FALSE(rdbms::StepRow(foreign));
    EXPECT_EQ(foreign.steps, 0);
    rdbms::BindText(foreign, ":t", "text", 4);
    // As with the blob size, the length passed in must survive a refused read; 99 is merely a
    // value that a four-byte text could not produce.
    std::size_t length = 99;
    EXPECT_EQ(rdbms::GetColumnText(foreign, "t", length), nullptr);
    EXPECT_EQ(length, 99U);
    const char* const message = "The statement was not created by rdbms::IDatabase::CreateStatement.";
    EXPECT_THAT(Pending(), ElementsAre(ExceptionIs(exceptions::Error, message, "rdbms::StepRow", ""),
                                       ExceptionIs(exceptions::Error, message, "rdbms::BindText", ""),
                                       ExceptionIs(exceptions::Error, message, "rdbms::GetColumnText", "")));
}

// Text is stored byte for byte: invalid UTF-8 through either bind, NUL characters only through the
// bind with a length (the C-string bind ends at the first one), and the getter with a length gives
// back every byte.
TEST_F(Rdbms, TextOfAKnownLengthKeepsEveryByte) {
    using namespace std::string_literals;
    // Column x has no declared type, so SQLite stores what was bound without converting it, and
    // typeof(x) then tells how each value was bound.
    Execute("CREATE TABLE t (id INTEGER, x)");
    struct Case {
        const char* name;
        std::string text;
    };
    // The s suffix makes std::string objects of the full literal length. As plain C strings the
    // texts with a NUL would end there: "\0"s has length 1, and "before\0after"s keeps the six
    // bytes of its first word, the NUL and the five bytes after it.
    const Case cases[] = {
        {"plain", "plain text"s},
        {"invalid UTF-8", "\xff\xfe lone \x80, overlong \xc0\x80, cut \xe2\x82"s},
        {"NUL inside", "before\0after"s},
        {"NUL first and last", "\0middle\0"s},
        {"only NUL", "\0"s},
        {"empty", ""s},
    };
    rdbms::IStatement* insert = Prepare("INSERT INTO t VALUES (:id, :x)");
    rdbms::IStatement* select = Prepare("SELECT x, typeof(x) AS kind FROM t WHERE id = :id");
    // Each case inserts three rows under fresh ids, two in the inner loop and one through the
    // C-string bind. The first case uses 1 to 3, the six cases together 1 to 18, and the null text
    // below gets 19, so a SELECT by id finds exactly one row.
    long long id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // 1. With a length (and through the view helper): every byte, as text.
        for (bool view : {false, true}) {
            insert->Bind(":id", ++id);
            if (view) {
                rdbms::BindText(*insert, ":x", std::string_view(c.text));
            } else {
                rdbms::BindText(*insert, ":x", c.text.data(), c.text.size());
            }
            insert->Step();
            // Both statements are reset in every round, as the next bind on each would otherwise
            // be refused.
            insert->Reset();
            select->Bind(":id", id);
            ASSERT_TRUE(rdbms::StepRow(*select));
            EXPECT_STREQ(select->GetColumnValueText("kind"), "text");
            std::size_t length = 12345;
            const char* text = rdbms::GetColumnText(*select, "x", length);
            ASSERT_NE(text, nullptr);
            // The string is built from pointer and length, so bytes behind a NUL take part in the
            // comparison; building it from the pointer alone would hide a loss there.
            EXPECT_EQ(std::string(text, length), c.text);
            EXPECT_EQ(text[length], '\0') << "terminated after its bytes";
            EXPECT_EQ(rdbms::GetColumnTextView(*select, "x"), c.text);
            // The C-string getter gives the same bytes, which read as a C string end at a NUL.
            EXPECT_EQ(std::string(select->GetColumnValueText("x")), c.text.substr(0, c.text.find('\0')));
            select->Reset();
        }
        // 2. The C-string bind: stored as given up to the first NUL, nothing after it.
        insert->Bind(":id", ++id);
        insert->Bind(":x", c.text.c_str());
        insert->Step();
        insert->Reset();
        select->Bind(":id", id);
        ASSERT_TRUE(rdbms::StepRow(*select));
        // When the text has no NUL, find returns npos and substr keeps all of it. For
        // "before\0after" the expectation is "before", and for "\0middle\0" it is the empty text,
        // as the first byte already ends the string.
        EXPECT_EQ(rdbms::GetColumnTextView(*select, "x"), c.text.substr(0, c.text.find('\0')));
        select->Reset();
    }
    EXPECT_THAT(Pending(), IsEmpty());

    // A null text binds NULL, which the text getters refuse as any other NULL; a view of nothing is
    // the empty text.
    insert->Bind(":id", ++id);
    rdbms::BindText(*insert, ":x", nullptr, 0);
    insert->Step();
    insert->Reset();
    select->Bind(":id", id);
    ASSERT_TRUE(rdbms::StepRow(*select));
    // The row itself can be read, so the refusals below come from the NULL in x and not from a
    // missing row.
    EXPECT_STREQ(select->GetColumnValueText("kind"), "null");
    std::size_t length = 7;
    EXPECT_EQ(rdbms::GetColumnText(*select, "x", length), nullptr);
    EXPECT_EQ(length, 7U) << "left as it was";
    // The view helper has no length argument to leave alone, so a refusal shows as a view with
    // null data. A stored empty text looks different: the getter with a length returned a non-null
    // pointer for it in the loop above.
    EXPECT_EQ(rdbms::GetColumnTextView(*select, "x").data(), nullptr);
    EXPECT_THAT(Pending(),
                ElementsAre(ExceptionIs(exceptions::Error, "The specified column does not hold a text as value.",
                                        "rdbms::Statement::GetColumnValueText", HasSubstr("Parameter/Column: x")),
                            ExceptionIs(exceptions::Error, _, "rdbms::Statement::GetColumnValueText", _)));
    DropPending();
    select->Reset();

    // Beyond SQLite's length limit: SQLite's own refusal, without reading the text; an unknown name
    // is refused first, as for every bind.
    const std::size_t tooLong = static_cast<std::size_t>(std::numeric_limits<int>::max()) + 1;
    // The length is 2147483648, one more than an int holds, while the literal has just two bytes
    // with its terminator. Cutting the length down to int would turn it negative, which SQLite's
    // text bind takes as "up to the first NUL", and the text would be bound as if nothing were
    // wrong.
    rdbms::BindText(*insert, ":x", "x", tooLong);
    // The name lacks its colon, so both the name and the length are wrong here. The record must
    // speak of the name, which shows the order of the two checks.
    rdbms::BindText(*insert, "x", "x", tooLong);
    EXPECT_THAT(Pending(),
                ElementsAre(ExceptionIs(exceptions::CriticalError, "string or blob too big", "rdbms::Statement::Bind",
                                        StartsWith("SQLite API: sqlite3_bind_text\n")),
                            ExceptionIs(exceptions::Error, HasSubstr("parameter name was not found"),
                                        "rdbms::Statement::Bind", HasSubstr("Parameter/Column: x\n"))));
    DropPending();
}

TEST_F(Rdbms, ConnectionOutlivesClientReferenceWhileStatementsLive) {
    // The test gives away the client's reference halfway through, so it uses a database of its
    // own; the fixture would release its member a second time.
    rdbms::IDatabase* database = rdbms::CreateDatabaseInstance(m_dir.File("test.db").c_str());
    ASSERT_NE(database, nullptr);
    rdbms::IStatement* create = database->CreateStatement("CREATE TABLE t (x)");
    ASSERT_NE(create, nullptr);
    create->Step();
    rdbms::IStatement* insert = database->CreateStatement("INSERT INTO t VALUES (:x)");
    ASSERT_NE(insert, nullptr);
    // One reference belongs to the client and one to each of the two statements.
    EXPECT_EQ(References(database), 3);
    // From here on the pointer must not be used: the object lives only as long as the statements,
    // and the client no longer has a claim on it.
    base::DeleteXPObject(database);  // the client's reference; the statements keep the connection

    base::DeleteXPObject(create);
    insert->Bind(":x", 42LL);
    insert->Step();
    base::DeleteXPObject(insert);  // the last reference: closes the connection
    EXPECT_THAT(Pending(), IsEmpty());

    // The fixture now opens the same file anew. Finding the row proves that the insert made after
    // the client's release really reached the database.
    EXPECT_EQ(QueryInteger("SELECT count(*) AS n FROM t WHERE x = 42"), 1);
}

TEST_F(Rdbms, OnlyTheFirstOfTwoStatementsRuns) {
    // SQLite compiles one statement per prepare call and leaves the rest of the text alone.
    // GetQuery returns the compiled part only, with its semicolon, so a caller can see from it
    // what will run.
    rdbms::IStatement* statement = Prepare("CREATE TABLE a (x); CREATE TABLE b (x)");
    ASSERT_NE(statement, nullptr);
    EXPECT_STREQ(statement->GetQuery(), "CREATE TABLE a (x);");
    statement->Step();
    EXPECT_THAT(Pending(), IsEmpty());
    EXPECT_EQ(QueryInteger("SELECT count(*) AS n FROM sqlite_master WHERE name = 'a'"), 1);
    EXPECT_EQ(QueryInteger("SELECT count(*) AS n FROM sqlite_master WHERE name = 'b'"), 0);
}

TEST_F(Rdbms, QueryWithoutSqlPreparesButCannotStep) {
    // Nothing at all, only blanks and only a comment are alike to SQLite: the prepare succeeds and
    // yields a null handle. The layer therefore returns a real statement object for them, with no
    // columns and an empty query.
    for (const char* query : {"", "   ", "-- only a comment"}) {
        SCOPED_TRACE(std::string("query \"") + query + "\"");
        rdbms::IStatement* statement = Prepare(query);
        ASSERT_NE(statement, nullptr);
        EXPECT_EQ(statement->GetHandle(), nullptr);
        EXPECT_THAT(static_cast<rdbms::Statement*>(statement)->GetColumns(), IsEmpty());
        EXPECT_STREQ(statement->GetQuery(), "");
        // Clearing and resetting have nothing to work on without a handle and record nothing; only
        // a step is an error, as it would have to run something.
        statement->ClearBindings();
        statement->Reset();
        EXPECT_THAT(Pending(), IsEmpty());

        statement->Step();
        EXPECT_THAT(Pending(),
                    ElementsAre(ExceptionIs(exceptions::CriticalError, "bad parameter or other API misuse",
                                            "rdbms::Statement::Step", "SQLite API: sqlite3_step\nStatement query: ")));
        // A failed step must not count as stepped, or the getters would believe that there is a
        // row to read from.
        EXPECT_FALSE(static_cast<rdbms::Statement*>(statement)->IsStepped());
        DropPending();
    }
}

TEST_F(Rdbms, NullTextsAreRefusedWithoutCrashing) {
    // Unlike the empty query, a null query gives no statement at all. The details still carry the
    // query label, with nothing after it.
    EXPECT_EQ(Database()->CreateStatement(nullptr), nullptr);
    EXPECT_THAT(Pending(), ElementsAre(ExceptionIs(exceptions::CriticalError, "bad parameter or other API misuse",
                                                   "rdbms::Statement::Statement",
                                                   "SQLite API: sqlite3_prepare_v2\nStatement query: ")));
    DropPending();

    rdbms::IStatement* statement = Prepare("SELECT :p AS v");
    // A text is bound first so that the null bind has something to replace. If the null were
    // simply ignored, the getter below would return "set".
    statement->Bind(":p", "set");
    statement->Bind(":p", static_cast<const char*>(nullptr));  // binds NULL
    statement->Step();
    EXPECT_EQ(statement->GetColumnValueText("v"), nullptr);
    EXPECT_THAT(Pending(),
                ElementsAre(ExceptionIs(exceptions::Error, "The specified column does not hold a text as value.",
                                        "rdbms::Statement::GetColumnValueText", _)));
    DropPending();
    // A null name is treated as a name that is not found, for binds and getters alike. The details
    // then leave out the parameter line, because there is no name to print.
    statement->Bind(nullptr, 1LL);
    EXPECT_EQ(statement->GetColumnValueInteger(nullptr), 0);
    EXPECT_THAT(
        Pending(),
        ElementsAre(ExceptionIs(exceptions::Error,
                                "The specified parameter name was not found. Please check SQLite documentation.",
                                "rdbms::Statement::Bind",
                                "SQLite API: sqlite3_bind_parameter_index\nStatement query: SELECT :p AS v"),
                    ExceptionIs(exceptions::Error, "The specified column name was not found.",
                                "rdbms::Statement::GetColumnValueInteger", "Statement query: SELECT :p AS v")));
}

TEST_F(Rdbms, GettersRefuseBeforeStepAndAfterReset) {
    rdbms::IStatement* statement = Prepare("SELECT 1 AS a");
    ASSERT_NE(statement, nullptr);
    const char* const details = "Parameter/Column: a\nStatement query: SELECT 1 AS a";
    const char* const message = "Cannot retrieve a value before stepping into the query execution.";
    // The loop body is the same for both moments: the first pass ends with a reset, so the second
    // one begins in the state that its label describes.
    for (const char* moment : {"before the first step", "after a reset"}) {
        SCOPED_TRACE(moment);
        ExpectEveryGetterRefuses(*statement, "a", message, details);

        statement->Step();
        EXPECT_EQ(statement->GetColumnValueInteger("a"), 1);
        statement->Reset();
        EXPECT_THAT(Pending(), IsEmpty());
    }
}

TEST_F(Rdbms, ColumnNamesAreExactAndDuplicatesReadTheFirst) {
    rdbms::IStatement* statement = Prepare("SELECT 1 AS v, 2 AS v, 3 AS lower");
    ASSERT_NE(statement, nullptr);
    statement->Step();
    // The value is read twice on purpose: a lookup that went on from the last match would return 1
    // first and 2 the second time.
    EXPECT_EQ(statement->GetColumnValueInteger("v"), 1);
    EXPECT_EQ(statement->GetColumnValueInteger("v"), 1) << "the second column of the name is not the one read";
    EXPECT_EQ(statement->GetColumnValueInteger("lower"), 3);
    EXPECT_THAT(Pending(), IsEmpty());

    // SQL itself ignores the case of ASCII letters in column names, but the getters compare
    // exactly, so LOWER is unknown although lower exists.
    EXPECT_EQ(statement->GetColumnValueInteger("LOWER"), 0);
    EXPECT_THAT(Pending(), ElementsAre(ExceptionIs(exceptions::Error, "The specified column name was not found.",
                                                   "rdbms::Statement::GetColumnValueInteger",
                                                   "Parameter/Column: LOWER\nStatement query: SELECT 1 AS v, 2 AS v, "
                                                   "3 AS lower")));
}

// SQLite re-prepares a statement after a schema change, and SELECT * then yields other columns: a
// name must find its column of the current run, whatever order the columns are read in.
TEST_F(Rdbms, ColumnsFollowTheSchemaWhenSqliteReprepares) {
    Execute("CREATE TABLE t (a, b, c)");
    Execute("INSERT INTO t VALUES (1, 2, 3)");
    rdbms::IStatement* select = Prepare("SELECT * FROM t");
    ASSERT_NE(select, nullptr);
    // The names are read one after another on the current row. A name that is not found yields 0
    // and an exception, so a wrong lookup shows both in the values and in the pending list.
    const auto read = [&](std::initializer_list<const char*> names) {
        std::vector<long long> values;
        for (const char* name : names) {
            values.push_back(select->GetColumnValueInteger(name));
        }
        return values;
    };
    select->Step();
    // The sequence goes forward, repeats a name and then jumps back to the start, so it covers
    // lookups at, after and before the column read last.
    EXPECT_THAT(read({"a", "b", "c", "c", "a", "b"}), ElementsAre(1, 2, 3, 3, 1, 2));
    select->Reset();

    // Without column a, b moves from position 1 to 0 and c from 2 to 1. Positions remembered from
    // the first run would read c's value for b and point past the end for c.
    Execute("ALTER TABLE t DROP COLUMN a");
    select->Step();
    EXPECT_THAT(read({"b", "c", "c", "b"}), ElementsAre(2, 3, 3, 2));
    ASSERT_THAT(Pending(), IsEmpty());
    // The old name must be refused rather than answered from a remembered position, where b's
    // value 2 now stands.
    EXPECT_EQ(select->GetColumnValueInteger("a"), 0);
    EXPECT_THAT(Pending(), ElementsAre(ExceptionIs(exceptions::Error, "The specified column name was not found.",
                                                   "rdbms::Statement::GetColumnValueInteger", _)));
    DropPending();

    // The run ended (no reset): the next step starts another run, re-prepared after this change too.
    select->Step();
    Execute("ALTER TABLE t RENAME COLUMN c TO d");
    Execute("ALTER TABLE t ADD COLUMN e DEFAULT 5");
    select->Step();
    // The columns are now b, d and e and are read from last to first. The row was inserted before
    // e existed, so its 5 comes from the column's default.
    EXPECT_THAT(read({"e", "d", "b"}), ElementsAre(5, 3, 2));
    EXPECT_THAT(Pending(), IsEmpty());
}

TEST_F(Rdbms, GettersNeverConvertStorageClasses) {
    // With no declared types there is no column affinity, so each value keeps the storage class it
    // has in the INSERT; in an INTEGER column the text '12' would become a number.
    Execute("CREATE TABLE t (n, i, f, s, b)");
    // '12' is the tempting case: SQLite's own integer call would turn it into 12, while the
    // layer's getter must refuse it.
    Execute("INSERT INTO t VALUES (NULL, 7, 1.5, '12', x'01')");
    rdbms::IStatement* select = Prepare("SELECT * FROM t");
    ASSERT_NE(select, nullptr);
    select->Step();

    // One entry describes how a getter names itself, what it reports for a wrong type and which
    // column it does accept, so that a single loop can pair each getter with the columns it must
    // refuse.
    struct Getter {
        const char* location;
        const char* message;
        const char* apiLine;
        const char* matching;  // the one column this getter reads
        std::function<bool(const char*)> readsNeutral;
    };
    // The blob entry's lambda captures this by reference and checks it after each refusal; a size
    // written by mistake would make readsNeutral false.
    int nBytes = 5;
    const std::vector<Getter> getters = {
        {"rdbms::Statement::GetColumnValueInteger", "The specified column does not hold an integer number as value.",
         "sqlite3_column_type did not return SQLITE_INTEGER", "i",
         [&](const char* c) { return select->GetColumnValueInteger(c) == 0; }},
        {"rdbms::Statement::GetColumnValueFloat",
         "The specified column does not hold a floating point number as value.",
         "sqlite3_column_type did not return SQLITE_FLOAT", "f",
         [&](const char* c) { return select->GetColumnValueFloat(c) == 0.0; }},
        {"rdbms::Statement::GetColumnValueText", "The specified column does not hold a text as value.",
         "sqlite3_column_type did not return SQLITE_TEXT", "s",
         [&](const char* c) { return select->GetColumnValueText(c) == nullptr; }},
        {"rdbms::Statement::GetColumnValueBlob", "The specified column does not hold a blob as value.",
         "sqlite3_column_type did not return SQLITE_BLOB", "b",
         [&](const char* c) { return select->GetColumnValueBlob(c, nBytes) == nullptr && nBytes == 5; }},
    };
    for (const Getter& getter : getters) {
        // Each of the four getters meets the four columns of other storage classes, which makes 16
        // refusals. The NULL column matches none of them, and an integer is refused as a float and
        // the other way round.
        for (const char* column : {"n", "i", "f", "s", "b"}) {
            if (std::strcmp(column, getter.matching) == 0) {
                continue;
            }
            SCOPED_TRACE(std::string(getter.location) + " on column " + column);
            EXPECT_TRUE(getter.readsNeutral(column));
            const std::string details = std::string("SQLite API: ") + getter.apiLine + "\nParameter/Column: " + column +
                                        "\nStatement query: SELECT * FROM t";
            EXPECT_THAT(Pending(),
                        ElementsAre(ExceptionIs(exceptions::Error, getter.message, getter.location, details)));
            DropPending();
        }
    }
}

TEST_F(Rdbms, BindRefusesUnknownParameterNames) {
    Execute("CREATE TABLE t (x)");
    rdbms::IStatement* insert = Prepare("INSERT INTO t VALUES (:x)");
    ASSERT_NE(insert, nullptr);
    insert->Bind("x", 1LL);  // the bare name: SQLite knows the parameter as ":x"
    EXPECT_THAT(Pending(),
                ElementsAre(ExceptionIs(
                    exceptions::Error, "The specified parameter name was not found. Please check SQLite documentation.",
                    "rdbms::Statement::Bind",
                    "SQLite API: sqlite3_bind_parameter_index\nParameter/Column: x\nStatement "
                    "query: INSERT INTO t VALUES (:x)")));
    DropPending();
    // The step still succeeds after the refused bind, because SQLite treats a parameter without a
    // value as NULL.
    insert->Step();
    EXPECT_EQ(QueryInteger("SELECT count(*) AS n FROM t WHERE x IS NULL"), 1) << "nothing was bound";
}

// Each name binds its own parameter whatever the order of the binds on each run, with repeated and
// unknown names in between.
TEST_F(Rdbms, BindsFindTheirParametersInAnyOrder) {
    Execute("CREATE TABLE t (r, a, b, c)");
    rdbms::IStatement* insert = Prepare("INSERT INTO t VALUES (:r, :a, :b, :c)");
    ASSERT_NE(insert, nullptr);
    // The five orders cover straight, rotated and reversed binds, one name bound twice in a row
    // and one unknown name in the middle. A lookup that expects the next parameter to follow the
    // last one would go wrong on some of them.
    const std::vector<std::vector<const char*>> orders = {
        {":a", ":b", ":c"}, {":c", ":a", ":b"}, {":b", ":b", ":c", ":a"}, {":a", ":x", ":c", ":b"}, {":c", ":b", ":a"}};
    for (std::size_t row = 0; row < orders.size(); ++row) {
        SCOPED_TRACE(row);
        insert->Bind(":r", static_cast<long long>(row));
        for (const char* name : orders[row]) {
            // The value encodes row and name: name[1] skips the colon, so :c in row 1 gives 10 + 3
            // = 13. A value that lands in the wrong column or row is thereby recognisable.
            const long long value = static_cast<long long>(row * 10) + (name[1] - 'a' + 1);
            insert->Bind(name, value);
            if (std::strcmp(name, ":x") == 0) {
                EXPECT_THAT(Pending(), ElementsAre(ExceptionIs(exceptions::Error, _, "rdbms::Statement::Bind",
                                                               HasSubstr("Parameter/Column: :x\n"))));
                // The unknown name's exception is dropped here, since the check at the end of the
                // row expects an empty list. Its value, 30 + 24 = 54, must not reach the table.
                DropPending();
            }
        }
        insert->Step();
        // A reset keeps the bindings, so a bind that missed its parameter would leave the previous
        // row's value in place, 10 too low, and the SELECT below would show it.
        insert->Reset();
        ASSERT_THAT(Pending(), IsEmpty());
    }
    rdbms::IStatement* select = Prepare("SELECT a, b, c FROM t ORDER BY r");
    ASSERT_NE(select, nullptr);
    for (std::size_t row = 0; row < orders.size(); ++row) {
        // Successive steps without a reset move on row by row, and ORDER BY r puts the rows in the
        // order in which they were bound.
        select->Step();
        const long long base = static_cast<long long>(row * 10);
        EXPECT_EQ(select->GetColumnValueInteger("a"), base + 1) << row;
        EXPECT_EQ(select->GetColumnValueInteger("b"), base + 2) << row;
        EXPECT_EQ(select->GetColumnValueInteger("c"), base + 3) << row;
    }
    EXPECT_THAT(Pending(), IsEmpty());
}

TEST_F(Rdbms, BindWhileTheStatementRunsIsRefusedBySqlite) {
    Execute("CREATE TABLE t (x)");
    Execute("INSERT INTO t VALUES (1), (2)");
    // :other is unbound and so NULL, which makes the condition true for both rows. The first step
    // therefore stops on a row, and the statement is still in the middle of its run when the binds
    // are tried.
    rdbms::IStatement* select = Prepare("SELECT x FROM t WHERE x > :min OR :other IS NULL");
    ASSERT_NE(select, nullptr);
    select->Step();
    ASSERT_EQ(select->GetColumnValueInteger("x"), 1);

    const unsigned char byte = 1;
    // There is one entry for each bind overload, paired with the SQLite call that its record must
    // name. Both parameter names exist, so the refusal comes from the bind itself and not from the
    // name lookup, and the details have no parameter line.
    const std::vector<std::pair<const char*, std::function<void()>>> binds = {
        {"sqlite3_bind_int64", [&] { select->Bind(":min", 0LL); }},
        {"sqlite3_bind_double", [&] { select->Bind(":min", 0.5); }},
        {"sqlite3_bind_text", [&] { select->Bind(":other", "t"); }},
        {"sqlite3_bind_blob", [&] { select->Bind(":other", &byte, 1); }},
    };
    for (const auto& [api, bind] : binds) {
        SCOPED_TRACE(api);
        bind();
        EXPECT_THAT(Pending(), ElementsAre(ExceptionIs(exceptions::CriticalError, "bad parameter or other API misuse",
                                                       "rdbms::Statement::Bind",
                                                       std::string("SQLite API: ") + api +
                                                           "\nStatement query: SELECT x FROM t WHERE x > :min OR "
                                                           ":other IS NULL")));
        DropPending();
    }
    EXPECT_TRUE(static_cast<rdbms::Statement*>(select)->IsStepped()) << "a bind leaves the state alone";
}

TEST_F(Rdbms, NegativeBlobSizeIsRefused) {
    Execute("CREATE TABLE t (x)");
    rdbms::IStatement* insert = Prepare("INSERT INTO t VALUES (:x)");
    const char bytes[] = "abc";
    // For a text, SQLite reads a negative length as "up to the NUL", but a blob has no terminator
    // to look for. The bytes here do end in a NUL, so a size worked out that way would go
    // unnoticed without this check.
    insert->Bind(":x", bytes, -1);
    EXPECT_THAT(Pending(),
                ElementsAre(ExceptionIs(exceptions::CriticalError, "bad parameter or other API misuse",
                                        "rdbms::Statement::Bind", StartsWith("SQLite API: sqlite3_bind_blob\n"))));
}

TEST_F(Rdbms, ResetKeepsBindingsAndClearBindingsSetsNull) {
    rdbms::IStatement* select = Prepare("SELECT :a AS a");
    ASSERT_NE(select, nullptr);
    select->Bind(":a", 7LL);
    select->Step();
    EXPECT_EQ(select->GetColumnValueInteger("a"), 7);
    select->Reset();
    // Nothing is bound between the reset and this step, so the 7 must come from the binding of the
    // first run.
    select->Step();
    EXPECT_EQ(select->GetColumnValueInteger("a"), 7);
    select->Reset();
    // The bindings are cleared after the reset, while the statement is not running. The next step
    // succeeds, and only the getter complains, because NULL is not an integer.
    select->ClearBindings();
    select->Step();
    EXPECT_THAT(Pending(), IsEmpty());
    EXPECT_EQ(select->GetColumnValueInteger("a"), 0);
    EXPECT_THAT(Pending(), ElementsAre(ExceptionIs(exceptions::Error, _, "rdbms::Statement::GetColumnValueInteger",
                                                   StartsWith("SQLite API: sqlite3_column_type did not return "
                                                              "SQLITE_INTEGER\n"))));
}

TEST_F(Rdbms, DetailsCarryTheConnectionsOwnMessage) {
    ASSERT_NE(Database(), nullptr);
    EXPECT_EQ(Database()->CreateStatement("SELECT * FROM missing_table"), nullptr);
    // Only the fixture's reference is left, so the statement that failed to compile did not keep
    // the connection.
    EXPECT_EQ(References(Database()), 1);
    // The message holds SQLite's general text for the result code. The table's name appears only
    // in the last line of the details, which comes from the connection.
    EXPECT_THAT(Pending(),
                ElementsAre(ExceptionIs(exceptions::CriticalError, "SQL logic error", "rdbms::Statement::Statement",
                                        "SQLite API: sqlite3_prepare_v2\nStatement query: SELECT * FROM "
                                        "missing_table\nSQLite message: no such table: missing_table")));
}

TEST_F(Rdbms, FailedStepIsReportedAgainByFinalize) {
    Execute("CREATE TABLE t (x UNIQUE)");
    Execute("INSERT INTO t VALUES (1)");
    // The statement comes straight from the database and not from Prepare, because the test has to
    // release it itself to see what the destructor records.
    rdbms::IStatement* insert = Database()->CreateStatement("INSERT INTO t VALUES (1)");
    ASSERT_NE(insert, nullptr);
    insert->Step();
    EXPECT_FALSE(static_cast<rdbms::Statement*>(insert)->IsStepped());
    // SQLite's finalize returns the error of the statement's last step once more, and the
    // destructor records it. One failed insert therefore leaves two exceptions, the second with an
    // empty query in its details.
    insert->Release();

    EXPECT_THAT(Pending(),
                ElementsAre(ExceptionIs(exceptions::CriticalError, "constraint failed", "rdbms::Statement::Step",
                                        "SQLite API: sqlite3_step\nStatement query: INSERT INTO t VALUES (1)\nSQLite "
                                        "message: UNIQUE constraint failed: t.x"),
                            ExceptionIs(exceptions::CriticalError, "constraint failed", "rdbms::Statement::~Statement",
                                        "SQLite API: sqlite3_finalize\nStatement query: \nSQLite message: UNIQUE "
                                        "constraint failed: t.x")));
    EXPECT_EQ(References(Database()), 1) << "the statement gave its reference back all the same";
}

// An entry point of the SQLite library that the layer loaded, for work behind the layer's back.
template <typename Fn>
Fn* Real(const char* name) {
    // RTLD_NOLOAD yields a handle only if the library is already in the process, so no other copy
    // is brought in; a connection may be used only with the library that opened it. The function
    // is found by name at run time, and the callers take its type from the header with decltype.
    void* library = dlopen("libsqlite3.so.0", RTLD_NOW | RTLD_NOLOAD);
    Fn* function = library != nullptr ? reinterpret_cast<Fn*>(dlsym(library, name)) : nullptr;
    if (library != nullptr) {
        // This gives back only the count that dlopen added. The returned pointer stays usable
        // because the layer keeps the library loaded; it is null if the library or the name was
        // not found.
        dlclose(library);
    }
    return function;
}

TEST_F(Rdbms, FailedCloseIsRecordedAndTheObjectFreedAnyway) {
    rdbms::IDatabase* database = rdbms::CreateDatabaseInstance(m_dir.File("test.db").c_str());
    ASSERT_NE(database, nullptr);
    // A statement prepared with SQLite's own call keeps the connection busy.
    sqlite3* handle = database->GetHandle();
    // The layer knows nothing of this statement, so it holds no reference that could delay the
    // close. The raw connection handle was fetched beforehand because the database object is gone
    // after its release.
    sqlite3_stmt* foreign = nullptr;
    ASSERT_EQ(Real<decltype(sqlite3_prepare_v2)>("sqlite3_prepare_v2")(handle, "SELECT 1", -1, &foreign, nullptr),
              SQLITE_OK);
    // This is the last reference, so the destructor runs and its sqlite3_close is refused as busy,
    // for which SQLite's general text is "database is locked".
    database->Release();
    EXPECT_THAT(Pending(),
                ElementsAre(ExceptionIs(exceptions::CriticalError, "database is locked", "rdbms::Database::~Database",
                                        "SQLite API: sqlite3_close\nSQLite message: unable to close due to "
                                        "unfinalized statements or unfinished backups")));
    // SQLite kept the connection open; what it could not close is closed here.
    Real<decltype(sqlite3_finalize)>("sqlite3_finalize")(foreign);
    // The result SQLITE_OK proves two things: the connection was still open after the failed
    // close, and the foreign statement was all that held it. The statement must be finalized
    // first, or this close would fail in the same way.
    EXPECT_EQ(Real<decltype(sqlite3_close)>("sqlite3_close")(handle), SQLITE_OK);
}

TEST_F(Rdbms, BuildErrorDetailsJoinsTheGivenLines) {
    auto* statement = static_cast<rdbms::Statement*>(Prepare("SELECT 1 AS a"));
    ASSERT_NE(statement, nullptr);
    // A query passed in replaces the statement's own, while a null one falls back to it, as the
    // next checks show. A null API or column name drops its whole line, but the query line is
    // present even when the query is empty.
    EXPECT_EQ(statement->BuildErrorDetails("api", "name", "query"),
              "SQLite API: api\nParameter/Column: name\nStatement query: query");
    EXPECT_EQ(statement->BuildErrorDetails(nullptr, nullptr, nullptr), "Statement query: SELECT 1 AS a");
    EXPECT_EQ(statement->BuildErrorDetails("api", nullptr, nullptr), "SQLite API: api\nStatement query: SELECT 1 AS a");
    auto* empty = static_cast<rdbms::Statement*>(Prepare(""));
    EXPECT_EQ(empty->BuildErrorDetails(nullptr, "c", nullptr), "Parameter/Column: c\nStatement query: ");
}

TEST_F(Rdbms, ErrorMessagesAreSqlitesOwnTexts) {
    // The extended code is reduced to its primary one for the text: 2067 is 8 * 256 + 19, and 19
    // is the general constraint error. Which constraint failed can be learned only from the
    // connection's own message.
    EXPECT_STREQ(rdbms::GetErrorMessage(SQLITE_CONSTRAINT_UNIQUE), "constraint failed");
    EXPECT_STREQ(rdbms::GetErrorMessage(1), "SQL logic error");
    EXPECT_THAT(Pending(), IsEmpty());
}

// Several threads use one connection at once, each through statements of its own, and the
// connection's last reference goes on whichever thread releases last.
TEST(RdbmsConcurrency, OneConnectionServesSeveralThreads) {
    ASSERT_FALSE(frwman::StartUsingQOX());
    qox_test::TempDir dir;
    rdbms::IDatabase* database = rdbms::CreateDatabaseInstance(dir.File("shared.db").c_str());
    ASSERT_NE(database, nullptr);
    rdbms::IStatement* create = database->CreateStatement("CREATE TABLE t (thread INTEGER, n INTEGER)");
    create->Step();
    create->Release();

    constexpr int kThreads = 4;
    constexpr int kRows = 100;
    std::atomic<int> failures{0};
    // Each thread counts down once it holds its statements and with them references to the
    // database. The main thread must not release its own reference earlier, or a slow thread would
    // call CreateStatement on a destroyed object.
    std::latch prepared(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Each thread starts and stops its own use of the library. Failures are counted and
            // not asserted, since a fatal assertion would leave only the thread's function and
            // skip the count down and the releases.
            if (frwman::StartUsingQOX()) {
                ++failures;
                // The failing path has to count down as well, otherwise the main thread would wait
                // for ever.
                prepared.count_down();
                return;
            }
            rdbms::IStatement* insert = database->CreateStatement("INSERT INTO t VALUES (:thread, :n)");
            rdbms::IStatement* count = database->CreateStatement("SELECT count(*) AS c FROM t WHERE thread = :thread");
            prepared.count_down();
            // A missing statement skips the loop but not the rest, so the other one is still
            // released and the failure is counted once below.
            for (int n = 0; insert != nullptr && n < kRows; ++n) {
                insert->Bind(":thread", static_cast<long long>(t));
                insert->Bind(":n", static_cast<long long>(n));
                insert->Step();
                insert->Reset();
            }
            if (count != nullptr) {
                count->Bind(":thread", static_cast<long long>(t));
                count->Step();
                // The query counts only the rows marked with this thread's number, so 100 is
                // expected however far the other threads have got.
                if (count->GetColumnValueInteger("c") != kRows) {
                    ++failures;
                }
            }
            // The pending list belongs to the thread, so this sees only what its own calls
            // recorded, and the main thread's check after the joins cannot stand in for it.
            if (insert == nullptr || count == nullptr || !Pending().empty()) {
                ++failures;
            }
            // The releases come before StopUsingQOX, as in the fixture. The thread that releases
            // the last statement also closes the connection.
            if (insert != nullptr) {
                insert->Release();
            }
            if (count != nullptr) {
                count->Release();
            }
            frwman::StopUsingQOX();
        });
    }
    prepared.wait();
    database->Release();  // the threads' statements keep the connection open while they run
    for (auto& thread : threads) {
        // All threads are joined before the counter is read and before the temporary directory
        // with the database file goes out of scope.
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_THAT(Pending(), IsEmpty());
    frwman::StopUsingQOX();
}

}  // namespace

namespace {

// A library that breaks SQLite's contract (the stub, on request) is recorded against, never
// crashed on nor let throw: success without a connection, a negative column count, a negative size
// of a text or blob.
TEST(RdbmsMisbehavingLibrary, ContractBreachesAreRecorded) {
    // The stub is looked for beside the running executable, found through /proc, so the working
    // directory does not matter.
    const auto stubDirectory = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "sqlite_stubs";
    const std::string stub = (stubDirectory / "sqlite_stub_complete.so").string();
    if (!std::filesystem::exists(stub)) GTEST_SKIP() << "the stub library is not built: " << stub;
    // Each case runs in a client process of its own, because this process already works with the
    // real library and the environment that selects the stub has to be set before the start.
    qox_test::Client client;
    client.WriteConfig(qox_test::ConfigBuilder().Text());
    using Recorded = ::testing::Matcher<const std::vector<qox_test::ClientException>&>;
    // A case names the environment switch, the section of the client's output to look at, the
    // values the client must print and the exceptions it must report in that section.
    struct Case {
        const char* misbehaviour;
        const char* section;
        std::vector<std::pair<std::string, std::string>> values;
        Recorded recorded;
    };
    // The three breaches come at different stages. Without a connection there is no database; with
    // a negative column count the database exists but the statement is refused; with negative
    // sizes the statement exists and only the two reads fail. The open case is recorded as "out of
    // memory", although the stub reported success.
    const Case cases[] = {
        {"QOX_STUB_OPEN_WITHOUT_HANDLE",
         "open",
         {{"database", "null"}},
         ElementsAre(ExceptionIs(exceptions::CriticalError, "out of memory", "rdbms::Database::Database",
                                 "SQLite API: sqlite3_open_v2"))},
        {"QOX_STUB_NEGATIVE_COLUMN_COUNT",
         "prepare",
         {{"database", "object"}, {"statement", "null"}},
         ElementsAre(
             ExceptionIs(exceptions::CriticalError, "unknown error", "rdbms::Statement::Statement",
                         "SQLite API: sqlite3_column_count\nStatement query: SELECT 'abc' AS a, x'0102' AS b"))},
        {"QOX_STUB_NEGATIVE_COLUMN_BYTES",
         "read",
         {{"statement", "object"}, {"text", "null"}, {"length", "7"}, {"blob", "null"}, {"nBytes", "7"}},
         ElementsAre(ExceptionIs(exceptions::CriticalError, "unknown error", "rdbms::Statement::GetColumnValueText",
                                 StartsWith("SQLite API: sqlite3_column_bytes\nParameter/Column: a\n")),
                     ExceptionIs(exceptions::CriticalError, "unknown error", "rdbms::Statement::GetColumnValueBlob",
                                 StartsWith("SQLite API: sqlite3_column_bytes\nParameter/Column: b\n")))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.misbehaviour);
        qox_test::ProcessOptions options;
        // Only the switch of the current case is set, so the stub breaks one rule at a time and a
        // recorded exception can be traced to it.
        options.extraEnvironment = {"QOX_SQLITE_LIBRARY=" + stub, std::string(c.misbehaviour) + "=1"};
        options.removeEnvironment = {"QOX_OPENCL_LIBRARY"};
        const auto result =
            client.Run("rdbms-misbehaving-library", {client.Dir().File("misbehaving.sqlite"), "read"}, options);
        // The exit code comes first: a crash or an escaped exception in the client would show
        // here, and its output is printed with the failure.
        ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
        const auto values = qox_test::ParseValues(result.out);
        const auto sections = qox_test::ParseSections(result.out);
        for (const auto& [key, value] : c.values) {
            // The key is asserted before at() is used, which would throw on a missing one. The
            // section below is checked in the same way.
            ASSERT_EQ(values.count(key), 1u) << key << "\n" << result.out;
            EXPECT_EQ(values.at(key), value) << key;
        }
        ASSERT_EQ(sections.count(c.section), 1u) << result.out;
        EXPECT_THAT(sections.at(c.section), c.recorded);
    }
}

}  // namespace
