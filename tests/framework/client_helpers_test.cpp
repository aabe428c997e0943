// What the installed headers give a client so that it writes less by hand: the owning handle, the
// binds of the obvious types, the raise and create helpers that fill in the caller's place, and the
// accessor to an exception's cause. Linked against the shared library, as a client is.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <qox64/qox64.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "qox_test_support.h"

namespace {

using qox_test::ExceptionIs;
using ::testing::HasSubstr;

// The initializer runs during static initialization, so the environment is registered before main
// runs any test. GoogleTest takes ownership of the object passed to it, which is why nothing here
// deletes it. The variable exists only for that side effect.
[[maybe_unused]] ::testing::Environment* const kConfiguration =
    ::testing::AddGlobalTestEnvironment(new qox_test::ConfigurationBesideExecutable(qox_test::ConfigBuilder().Text()));

class StartedClient : public ::testing::Test {
protected:
    // StartUsingQOX returns true on failure, hence ASSERT_FALSE. A fatal failure here skips the
    // test body, but GoogleTest still calls TearDown.
    void SetUp() override { ASSERT_FALSE(frwman::StartUsingQOX()); }
    void TearDown() override {
        // A case that left an exception pending fails here rather than pass unseen.
        base::Owned<exceptions::IException> left(rtman::GetRuntimeManagerInstance()->TakePendingException());
        // The streamed message is evaluated only when the expectation fails, so GetWhat() is not
        // called through an empty handle.
        EXPECT_EQ(left.get(), nullptr) << left->GetWhat();
        frwman::StopUsingQOX();
    }

    // Hands the pending exception to the caller, or an empty handle when there is none. A test
    // that expects a recorded exception must take it this way before it ends, or TearDown reports
    // it as a failure.
    static base::Owned<exceptions::IException> TakePending() {
        return base::Owned<exceptions::IException>(rtman::GetRuntimeManagerInstance()->TakePendingException());
    }
};

// --- base::Owned -----------------------------------------------------------------------------

// A framework object that counts its releases; Release does not free it, so the test can look.
class Counted : public base::IFrameworkObject {
public:
    virtual ~Counted() = default;
    // Only counts, so a double release shows up as 2 instead of corrupting memory, and automatic
    // or static objects can be handed to an owning handle.
    void Release() override { ++releases; }
    int releases = 0;
};
// Adds nothing to its base; it is there so that conversions between handles of related types can
// be checked.
class DerivedCounted final : public Counted {};

// A copy would leave two handles that each release the same object, so ownership can only be
// moved.
static_assert(!std::is_copy_constructible_v<base::Owned<rdbms::IDatabase>>);
static_assert(!std::is_copy_assignable_v<base::Owned<rdbms::IDatabase>>);
static_assert(std::is_nothrow_move_constructible_v<base::Owned<rdbms::IStatement>>);
static_assert(std::is_nothrow_move_assignable_v<base::Owned<exceptions::IException>>);
// Tested on rvalues because a conversion also moves ownership. Derived to base is implicit, like
// the pointer conversion beneath it; base to derived would need a downcast and is refused.
static_assert(std::is_convertible_v<base::Owned<DerivedCounted>&&, base::Owned<Counted>>);
static_assert(!std::is_convertible_v<base::Owned<Counted>&&, base::Owned<DerivedCounted>>);
static_assert(!std::is_convertible_v<Counted*, base::Owned<Counted>>, "taking ownership is explicit");
// The handle stores nothing beside the pointer, neither a flag nor a deleter.
static_assert(sizeof(base::Owned<opencl::IBuffer>) == sizeof(opencl::IBuffer*));

// Each case works on two fresh counters, and the totals are compared after its function has
// returned, when the handles inside it are already destroyed. An expected count therefore includes
// the release at scope end.
TEST(Owned, ReleasesExactlyOnceWhateverTheHandleDoes) {
    struct Case {
        const char* name;
        std::function<void(Counted& a, Counted& b)> use;
        int releasesOfA;
        int releasesOfB;
    };
    const Case cases[] = {
        {"scope end", [](Counted& a, Counted&) { base::Owned<Counted> owned(&a); }, 1, 0},
        {"empty handle", [](Counted&, Counted&) { base::Owned<Counted> owned(nullptr); }, 0, 0},
        {"release() gives up ownership",
         [](Counted& a, Counted&) {
             base::Owned<Counted> owned(&a);
             // Nobody releases the object after this, so its count stays 0. With a real framework
             // object the caller would now owe the Release.
             EXPECT_EQ(owned.release(), &a);
             EXPECT_FALSE(owned);
         },
         0, 0},
        {"reset releases the old and takes the new",
         [](Counted& a, Counted& b) {
             base::Owned<Counted> owned(&a);
             owned.reset(&b);
             // Checked while the handle is still alive: this release can only come from reset().
             // The single release of b follows at scope end, giving 1 and 1.
             EXPECT_EQ(a.releases, 1);
             EXPECT_EQ(owned.get(), &b);
         },
         1, 1},
        {"assigning nullptr releases",
         [](Counted& a, Counted&) {
             base::Owned<Counted> owned(&a);
             owned = nullptr;
             // Again read before the scope ends, so the assignment itself must have released the
             // object, not the destructor.
             EXPECT_EQ(a.releases, 1);
             EXPECT_TRUE(owned == nullptr);
         },
         1, 0},
        {"move construction moves ownership",
         [](Counted& a, Counted&) {
             base::Owned<Counted> first(&a);
             base::Owned<Counted> second(std::move(first));
             // Because the first handle is empty, its destructor releases nothing, and the total
             // for a is 1 and not 2.
             EXPECT_EQ(first.get(), nullptr);  // NOLINT: a moved-from handle is empty, by contract
             EXPECT_EQ(second.get(), &a);
         },
         1, 0},
        {"move assignment releases the target's object",
         [](Counted& a, Counted& b) {
             base::Owned<Counted> first(&a);
             base::Owned<Counted> second(&b);
             second = std::move(first);
             // The target lets go of its old object during the assignment, while the moved object
             // is untouched until the target is destroyed. That gives b its release first and a
             // its release at scope end.
             EXPECT_EQ(b.releases, 1);
             EXPECT_EQ(a.releases, 0);
         },
         1, 1},
        {"a derived handle converts",
         [](Counted&, Counted&) {
             static DerivedCounted derived;
             // A static object keeps its count when the tests are repeated in one process, so it
             // starts again from zero here.
             derived.releases = 0;
             {
                 // The temporary handle gives up the object during the conversion. When the inner
                 // block ends only the converted handle releases it, so the count below is 1. The
                 // case uses neither a nor b, hence the expected 0 and 0.
                 base::Owned<Counted> owned{base::Owned<DerivedCounted>(&derived)};
                 EXPECT_EQ(owned.get(), &derived);
             }
             EXPECT_EQ(derived.releases, 1);
         },
         0, 0},
        {"swap",
         [](Counted& a, Counted& b) {
             base::Owned<Counted> first(&a);
             base::Owned<Counted> second(&b);
             // Swapping exchanges the pointers without releasing either object; each is then
             // released once, by the other handle.
             first.swap(second);
             EXPECT_EQ(first.get(), &b);
             EXPECT_EQ(&*second, &a);
         },
         1, 1},
        {"Own deduces the type",
         [](Counted& a, Counted&) {
             auto owned = base::Own(&a);
             static_assert(std::is_same_v<decltype(owned), base::Owned<Counted>>);
         },
         1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Counted a;
        Counted b;
        c.use(a, b);
        EXPECT_EQ(a.releases, c.releasesOfA);
        EXPECT_EQ(b.releases, c.releasesOfB);
    }
}

// Leaves a scope holding framework objects in three ways: an early return, a normal end and a
// caught exception. It then reopens the same database file to see what was stored.
TEST_F(StartedClient, OwnedConnectionsStatementsAndExceptionsGoBackOnEveryWayOut) {
    qox_test::TempDir dir;
    const auto store = [&](bool leaveEarly) {
        base::Owned<rdbms::IDatabase> database(rdbms::CreateDatabaseInstance(dir.File("owned.db").c_str()));
        if (!database) return;
        // The table is created only if absent because the function runs twice on the same file.
        base::Owned<rdbms::IStatement> create(database->CreateStatement("CREATE TABLE IF NOT EXISTS t (v INTEGER)"));
        create->Step();
        base::Owned<rdbms::IStatement> insert(database->CreateStatement("INSERT INTO t VALUES (:v)"));
        insert->Bind(":v", 1);
        if (leaveEarly) return;  // the three go back here, statements before their connection
        insert->Step();
    };
    // The first call returns after binding but before stepping the insert, so it adds no row. The
    // second call steps it and adds one, which is why the count at the end is 1.
    store(true);
    store(false);
    try {
        exceptions::RaiseHere(exceptions::Error, "raised", "client::Store");
    } catch (exceptions::IException* raised) {
        // The exception is thrown as a pointer, so the handler owns it and must release it; the
        // handle does so even if a later line leaves the block.
        base::Owned<exceptions::IException> error(raised);
        EXPECT_STREQ(error->GetWhat(), "raised");
    }
    // What is left is checked by LeakSanitizer, and every connection closed: the file can be read.
    base::Owned<rdbms::IDatabase> database(rdbms::CreateDatabaseInstance(dir.File("owned.db").c_str()));
    ASSERT_TRUE(database);
    base::Owned<rdbms::IStatement> count(database->CreateStatement("SELECT count(*) AS n FROM t"));
    ASSERT_TRUE(rdbms::StepRow(*count));
    EXPECT_EQ(count->GetColumnValueInteger("n"), 1);
}

// --- IStatement's inline binds ------------------------------------------------------------------

// Whether IStatement::Bind(":v", value) compiles for a value of type T.
template <typename T, typename = void>
struct CanBind : std::false_type {};
// Chosen only when the Bind expression is well formed for T. A deleted or ambiguous overload makes
// the substitution fail without a compile error, and the primary template then answers false.
template <typename T>
struct CanBind<T, std::void_t<decltype(std::declval<rdbms::IStatement&>().Bind(":v", std::declval<T>()))>>
    : std::true_type {};

static_assert(CanBind<int>::value && CanBind<std::size_t>::value && CanBind<bool>::value);
static_assert(CanBind<std::string>::value && CanBind<const std::string&>::value && CanBind<std::string_view>::value);
// The 8-bit integer types are aliases of signed or unsigned char, which are distinct from plain
// char. They must be accepted even though plain char is refused below.
static_assert(CanBind<std::uint8_t>::value && CanBind<std::int16_t>::value && CanBind<unsigned long long>::value);
// Without the refusal a character would convert silently to its code: 'A' would be stored as the
// integer 65.
static_assert(!CanBind<char>::value && !CanBind<wchar_t>::value && !CanBind<char16_t>::value &&
                  !CanBind<char32_t>::value,
              "a character is not taken as a number");

// Both uses of :v are the same SQLite parameter, so one bind feeds both columns. The first shows
// the storage class that was bound, the second the value in a form that can be compared as text
// whatever its type.
constexpr char kBindQuery[] = "SELECT typeof(:v) AS type, CAST(:v AS TEXT) AS text";

TEST_F(StartedClient, BindsOfTheObviousTypesBindWhatTheySay) {
    qox_test::TempDir dir;
    base::Owned<rdbms::IDatabase> database(rdbms::CreateDatabaseInstance(dir.File("binds.db").c_str()));
    ASSERT_TRUE(database);
    base::Owned<rdbms::IStatement> select(database->CreateStatement(kBindQuery));
    ASSERT_TRUE(select);

    // The view used below covers only the first three bytes and no zero follows them. A bind that
    // ignored the length would read on and bring in at least the 'd'.
    const char notTerminated[] = {'a', 'b', 'c', 'd'};
    const std::string text = "h\xc3\xa9llo";
    struct Case {
        const char* name;
        std::function<void(rdbms::IStatement&)> bind;
        const char* type;
        const char* text;
    };
    // Literal 0 is also a null pointer constant, so it could match a text overload; the expected
    // "integer" type proves that it does not. The limits of each integer type are included to
    // catch truncation or a lost sign.
    const Case cases[] = {
        {"int literal", [](rdbms::IStatement& s) { s.Bind(":v", 5); }, "integer", "5"},
        {"literal 0 (no null text)", [](rdbms::IStatement& s) { s.Bind(":v", 0); }, "integer", "0"},
        {"negative int", [](rdbms::IStatement& s) { s.Bind(":v", -7); }, "integer", "-7"},
        {"short", [](rdbms::IStatement& s) { s.Bind(":v", static_cast<short>(-32768)); }, "integer", "-32768"},
        {"unsigned short", [](rdbms::IStatement& s) { s.Bind(":v", static_cast<unsigned short>(65535)); }, "integer",
         "65535"},
        {"int8_t", [](rdbms::IStatement& s) { s.Bind(":v", static_cast<std::int8_t>(-128)); }, "integer", "-128"},
        {"uint8_t", [](rdbms::IStatement& s) { s.Bind(":v", static_cast<std::uint8_t>(255)); }, "integer", "255"},
        {"unsigned", [](rdbms::IStatement& s) { s.Bind(":v", UINT_MAX); }, "integer", "4294967295"},
        {"long minimum", [](rdbms::IStatement& s) { s.Bind(":v", std::numeric_limits<std::int64_t>::min()); },
         "integer", "-9223372036854775808"},
        {"size_t", [](rdbms::IStatement& s) { s.Bind(":v", std::size_t{42}); }, "integer", "42"},
        {"uint64_t at the largest value that fits",
         [](rdbms::IStatement& s) {
             // This is 2^63 - 1, the largest signed 64-bit value, cast back to unsigned so that
             // the call goes through the unsigned bind.
             s.Bind(":v", static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
         },
         "integer", "9223372036854775807"},
        {"unsigned long long", [](rdbms::IStatement& s) { s.Bind(":v", 7ULL); }, "integer", "7"},
        {"long long (the virtual one)", [](rdbms::IStatement& s) { s.Bind(":v", -3LL); }, "integer", "-3"},
        {"true", [](rdbms::IStatement& s) { s.Bind(":v", true); }, "integer", "1"},
        {"false", [](rdbms::IStatement& s) { s.Bind(":v", false); }, "integer", "0"},
        {"std::string", [&](rdbms::IStatement& s) { s.Bind(":v", text); }, "text", "h\xc3\xa9llo"},
        {"temporary std::string", [](rdbms::IStatement& s) { s.Bind(":v", std::string("temp")); }, "text", "temp"},
        {"empty std::string", [](rdbms::IStatement& s) { s.Bind(":v", std::string()); }, "text", ""},
        {"std::string_view without a terminating zero",
         [&](rdbms::IStatement& s) { s.Bind(":v", std::string_view(notTerminated, 3)); }, "text", "abc"},
        {"string literal (the virtual one)", [](rdbms::IStatement& s) { s.Bind(":v", "lit"); }, "text", "lit"},
        {"double (the virtual one)", [](rdbms::IStatement& s) { s.Bind(":v", 2.5); }, "real", "2.5"},
        {"float", [](rdbms::IStatement& s) { s.Bind(":v", 0.5f); }, "real", "0.5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // SQLite refuses to bind to a statement that has been stepped and not reset. A reset keeps
        // the old values, so they are cleared separately; otherwise a bind that did nothing could
        // pass on the previous case's value.
        select->Reset();
        select->ClearBindings();
        c.bind(*select);
        ASSERT_TRUE(rdbms::StepRow(*select));
        EXPECT_STREQ(select->GetColumnValueText("type"), c.type);
        EXPECT_STREQ(select->GetColumnValueText("text"), c.text);
        // A failing bind records its exception instead of throwing it, so it has to be asked for
        // explicitly. Doing it per case ties a failure to the case named in the trace.
        base::Owned<exceptions::IException> pending = TakePending();
        EXPECT_EQ(pending.get(), nullptr) << pending->GetWhat();
    }
}

// Covers unsigned values above the signed 64-bit range. Each must be refused with a recorded
// exception rather than wrapped to a negative number.
TEST_F(StartedClient, ValuesThatWouldBindSomethingElseAreRecordedAndLeaveTheParameter) {
    qox_test::TempDir dir;
    base::Owned<rdbms::IDatabase> database(rdbms::CreateDatabaseInstance(dir.File("binds.db").c_str()));
    ASSERT_TRUE(database);
    base::Owned<rdbms::IStatement> select(database->CreateStatement(kBindQuery));
    ASSERT_TRUE(select);

    constexpr char kTooLarge[] = "The value does not fit SQLite's 64-bit signed integer.";
    struct Case {
        const char* name;
        std::function<void(rdbms::IStatement&)> bind;
        const char* what;
    };
    const Case cases[] = {
        {"uint64_t maximum", [](rdbms::IStatement& s) { s.Bind(":v", std::numeric_limits<std::uint64_t>::max()); },
         kTooLarge},
        {"one above the largest that fits",
         [](rdbms::IStatement& s) {
             // The sum is computed in unsigned arithmetic, so it does not overflow:
             // 9223372036854775807 + 1 gives 9223372036854775808, the smallest value that must be
             // refused.
             s.Bind(":v", static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1);
         },
         kTooLarge},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        select->Reset();
        // A known value goes in first so that a refused bind can be told from a wrong one. If the
        // unsigned maximum were wrapped, the row would show -1 instead of 11.
        select->Bind(":v", 11);
        c.bind(*select);
        base::Owned<exceptions::IException> pending = TakePending();
        EXPECT_THAT(pending.get(), ExceptionIs(exceptions::Error, c.what, "rdbms::IStatement::Bind",
                                               std::string("Parameter/Column: :v\nStatement query: ") + kBindQuery));
        ASSERT_TRUE(pending);
        // The range check sits in the header's inline code, so the exception names that header and
        // not the file of the calling test.
        EXPECT_STREQ(pending->GetSourceFile(), "rdbms.h");
        // Nothing was bound: the parameter keeps its value.
        ASSERT_TRUE(rdbms::StepRow(*select));
        EXPECT_STREQ(select->GetColumnValueText("text"), "11");
    }
}

TEST_F(StartedClient, StringBindsKeepEveryByteNulCharactersIncluded) {
    qox_test::TempDir dir;
    base::Owned<rdbms::IDatabase> database(rdbms::CreateDatabaseInstance(dir.File("binds.db").c_str()));
    ASSERT_TRUE(database);
    base::Owned<rdbms::IStatement> select(database->CreateStatement("SELECT :v AS value"));
    ASSERT_TRUE(select);
    // The explicit length keeps all three bytes; construction from the literal alone would stop at
    // the embedded zero and hold just "a".
    const std::string withZero("a\0b", 3);
    const std::function<void(rdbms::IStatement&)> binds[] = {
        [&](rdbms::IStatement& s) { s.Bind(":v", withZero); },
        [&](rdbms::IStatement& s) { s.Bind(":v", std::string_view(withZero)); },
    };
    for (const auto& bind : binds) {
        select->Reset();
        bind(*select);
        ASSERT_TRUE(rdbms::StepRow(*select));
        // Compared as a view with its own length, since a C string comparison would end at the
        // zero and miss a lost 'b'.
        EXPECT_EQ(rdbms::GetColumnTextView(*select, "value"), withZero);
        base::Owned<exceptions::IException> pending = TakePending();
        EXPECT_EQ(pending.get(), nullptr) << pending->GetWhat();
    }
}

// --- CreateHere, RaiseHere -------------------------------------------------------------------------

TEST_F(StartedClient, RaiseHereAndCreateHereFillInTheCallersFileAndLine) {
    std::uint32_t causeLine = 0;
    std::uint32_t raiseLine = 0;
    try {
        // Opened before the exceptions are created, so that the call stack captured in them
        // contains this scope's name; the handler looks for it.
        QOX_TRACE_SCOPE("client_helpers_test.cpp", "client::Open");
        // clang-format off
        causeLine = __LINE__; exceptions::IException* cause = exceptions::CreateHere(exceptions::Warning, "offline", "client::Connect", "store: a");
        // The assignment and the call must share one line, as above, or __LINE__ would differ from
        // the line the helper captures. The cause is handed over to the raised exception, so this
        // test never releases it itself.
        raiseLine = __LINE__; exceptions::RaiseHere(exceptions::CriticalError, "could not open", "client::Open", "invoice 7", cause);
        // clang-format on
    } catch (exceptions::IException* raised) {
        base::Owned<exceptions::IException> error(raised);
        EXPECT_THAT(error.get(), ExceptionIs(exceptions::CriticalError, "could not open", "client::Open", "invoice 7"));
        EXPECT_STREQ(error->GetSourceFile(), "client_helpers_test.cpp");
        EXPECT_EQ(error->GetLine(), raiseLine);
        EXPECT_THAT(error->GetCallStack(), HasSubstr("@ client::Open"));
        // The returned pointer is borrowed: the outer exception still holds the cause, so it is
        // not wrapped in an owning handle and is valid while the outer one lives.
        const exceptions::IException* cause = exceptions::GetInnerException(error.get());
        EXPECT_THAT(cause, ExceptionIs(exceptions::Warning, "offline", "client::Connect", "store: a"));
        ASSERT_NE(cause, nullptr);
        EXPECT_STREQ(cause->GetSourceFile(), "client_helpers_test.cpp");
        EXPECT_EQ(cause->GetLine(), causeLine);
        // Returning from the handler is the only passing way out; control gets past the try
        // statement only if nothing was thrown.
        return;
    }
    FAIL() << "RaiseHere returned";
}

// Uses a plain TEST, without the fixture that starts the framework: creating an exception has to
// work before any start.
TEST(SourceFileName, DropsTheDirectories) {
    // Only the name reaches the exception, whatever path the build gave the compiler.
    EXPECT_STREQ(exceptions::SourceFileName(std::source_location::current()), "client_helpers_test.cpp");
    base::Owned<exceptions::IException> made(exceptions::CreateHere(exceptions::Error, "w", "l"));
    // Details that the caller leaves out read back as an empty string, not as null.
    EXPECT_STREQ(made->GetDetails(), "");
    EXPECT_STREQ(made->GetSourceFile(), "client_helpers_test.cpp");
}

// --- GetInnerException ----------------------------------------------------------------------------

// An implementation of IException that is not the library's: it has no chain the library can walk.
class ForeignException final : public exceptions::IException {
public:
    // Does nothing because the test keeps the object in automatic storage and no reference is
    // counted.
    void Release() override {}
    void AddReference() override {}
    void ReleaseReference() override {}
    void Show() override {}
    std::uint32_t GetThreadId() const override { return 0; }
    exceptions::Priority GetPriority() const override { return exceptions::Error; }
    std::int64_t GetTime() const override { return 0; }
    const char* GetTimeText() const override { return ""; }
    const char* GetWhat() const override { return "foreign"; }
    const char* GetLocation() const override { return ""; }
    const char* GetSourceFile() const override { return ""; }
    std::uint32_t GetLine() const override { return 0; }
    const char* GetDetails() const override { return ""; }
    const char* GetCallStack() const override { return ""; }
};

TEST(GetInnerException, WalksTheChainOfCauses) {
    // The chain is built from the innermost cause outwards, because each exception receives its
    // cause at creation.
    exceptions::IException* root =
        exceptions::CreateException(exceptions::Error, "root cause", "client::A", "a.cpp", 1, "why", nullptr);
    exceptions::IException* middle =
        exceptions::CreateException(exceptions::CriticalError, "middle", "client::B", "b.cpp", 2, nullptr, root);
    // Only the outermost exception needs a handle. It holds the middle one, which holds the root,
    // so releasing it lets go of the whole chain.
    base::Owned<exceptions::IException> outer(
        exceptions::CreateException(exceptions::FatalError, "outer", "client::C", "c.cpp", 3, nullptr, middle));

    std::string chain;
    // Starts at the outer exception itself and ends when there is no further cause, so the
    // outermost text comes first.
    for (const exceptions::IException* cause = outer.get(); cause != nullptr;
         cause = exceptions::GetInnerException(cause)) {
        chain += std::string(cause->GetWhat()) + ";";
    }
    EXPECT_EQ(chain, "outer;middle;root cause;");
    // The accessor returns the very object passed in at creation, not a copy. It answers null both
    // for the end of the chain and for a null argument, which lets a loop like the one above stop
    // without extra checks.
    EXPECT_EQ(exceptions::GetInnerException(outer.get()), middle);
    EXPECT_EQ(exceptions::GetInnerException(middle), root);
    EXPECT_EQ(exceptions::GetInnerException(root), nullptr);
    EXPECT_EQ(exceptions::GetInnerException(nullptr), nullptr);

    // A cause kept beyond its outer exception's life, as the header says.
    exceptions::IException* kept = exceptions::GetInnerException(middle);
    // The extra reference must be taken before the outer exception is released, since until then
    // the chain holds the only one. After the release below it is what keeps the root alive.
    kept->AddReference();
    outer.reset();
    EXPECT_STREQ(kept->GetWhat(), "root cause");
    // Gives back the last reference; the pointer must not be used after this.
    kept->ReleaseReference();

    // An object of another implementation yields null, so a client may pass any IException without
    // knowing where it came from.
    ForeignException foreign;
    EXPECT_EQ(exceptions::GetInnerException(&foreign), nullptr);
}

}  // namespace
