// SQLite access: database connections and prepared statements over the SQLite library, which qox64
// loads at run time (it never links against it).
//
// Failures are recorded: a failing operation records an exceptions::IException as the calling
// thread's pending exception (rtman::IRuntimeManager::GetPendingException) and returns a neutral
// value (null, 0, 0.0 or nothing). Callers test the pending exception after each call that matters.
//
// What can leave an operation, and nothing else:
// - CreateDatabaseInstance: a thrown exceptions::IException*, which the caller owns and releases,
//   when its call is the first to need the SQLite library and the library cannot be loaded
//   (FatalError "Could not load the SQLite DLL."); a later call tries again. Every other operation
//   works on an object that exists only once the library is loaded, and so never throws it.
// - Every operation except GetHandle and Release: std::bad_alloc, when memory runs out while the call
//   is traced or while a failure is being recorded (its exception, its details text, or the thread's
//   list of pending exceptions); that failure is then not recorded. A failed allocation of the
//   connection or statement object itself is recorded ("Memory allocation failed."), not thrown.
// - GetHandle, Release and base::DeleteXPObject: nothing. A failure that Release cannot record is
//   dropped; the object is freed all the same.
// A failing write of the error log never leaves an operation: the failure is recorded as usual and
// the log's own trouble is reported once on the standard error stream.
//
// Every operation may be called from any thread that has started the framework
// (frwman::StartUsingQOX). Connections are opened in SQLite's serialized mode, so one connection and
// its statements may be used from several threads; a single statement object keeps plain state and
// must be used by one thread at a time.
#ifndef QOX64_RDBMS_H
#define QOX64_RDBMS_H

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

#include "base.h"
#include "exceptions.h"
#include "qox64_export.h"
#include "rtman.h"

struct sqlite3;
struct sqlite3_stmt;

namespace rdbms {

namespace detail {
// The integer types that IStatement's inline Bind takes: every one but long long (a virtual Bind of
// its own), bool included, the character types left out.
template <typename T>
inline constexpr bool kBindableInteger =
    std::is_integral_v<T> && !std::is_same_v<T, long long> && !std::is_same_v<T, char> && !std::is_same_v<T, wchar_t> &&
#if defined(__cpp_char8_t)
    !std::is_same_v<T, char8_t> &&
#endif
    !std::is_same_v<T, char16_t> && !std::is_same_v<T, char32_t>;
}  // namespace detail

class IStatement;
// Declared here for IStatement's string binds; its contract is given below, beside GetColumnText.
QOX64_API void BindText(IStatement& statement, const char* paramName, const char* text, std::size_t length);

// One prepared SQL statement. Created by IDatabase::CreateStatement; the client owns it and gives it
// back with Release (or base::DeleteXPObject), which finalizes it and drops its reference on the
// connection.
class QOX64_API IStatement : public base::IFrameworkObject {
public:
    IStatement() noexcept;
    IStatement(const IStatement&) noexcept;
    IStatement& operator=(const IStatement&) noexcept;

    // The SQLite statement handle; null for a query that holds no SQL (empty or only a comment).
    virtual sqlite3_stmt* GetHandle() = 0;

    // The statement's SQL text, owned by SQLite and valid while the statement lives; the empty text
    // for a statement without SQL.
    virtual const char* GetQuery() = 0;

    // Bind a value to the named parameter, prefix included (":name", "@name", "$name"). Text and blob
    // are copied at once, so the caller's buffer may go right after the call; a null text or blob
    // binds NULL. A name the statement does not have is recorded (Error); SQLite's refusals, such as a
    // bind while the statement is running, are recorded (CriticalError). Nothing is returned.
    //
    // Text is taken as UTF-8 and, in a UTF-8 database (SQLite's default), stored byte for byte as
    // given: neither the layer nor SQLite checks it, so text that is not valid UTF-8 is stored and
    // read back unchanged (SQL's own text functions, such as length() or upper(), give undefined
    // results on it, as SQLite documents; a database made UTF-16 by its client converts text on the
    // way in and out, and such text does not survive that).
    // The text Bind takes a C string and so ends at the first NUL character: what follows it is not
    // stored. rdbms::BindText binds text of a known length with every byte, NUL characters included.
    virtual void Bind(const char* paramName, const void* blob, int nBytes) = 0;
    virtual void Bind(const char* paramName, const char* text) = 0;
    virtual void Bind(const char* paramName, double value) = 0;
    virtual void Bind(const char* paramName, long long value) = 0;

    // Sets every parameter back to NULL.
    virtual void ClearBindings() = 0;

    // Runs the statement to its next row or to its end. Either is success; whether a row is ready is
    // not reported here: rdbms::StepRow steps and says so. A failure is recorded and the statement
    // keeps its state.
    virtual void Step() = 0;

    // Makes the statement ready to run again. The bindings are kept.
    virtual void Reset() = 0;

    // Read the named column (exact, case-sensitive name; with duplicate names, the first column) of
    // the current row. Reading before a successful Step (or after a Reset), when the last step found
    // no row (the execution has finished, or the step failed), an unknown name, or a value of another
    // storage class (NULL included: nothing is converted) records an Error and returns the neutral
    // value. Text and blob pointers are owned by SQLite and valid until the statement is stepped,
    // reset or released. The blob getter writes the size to nBytes only on success; a blob of zero
    // bytes comes back as null with nBytes 0, as SQLite gives it. The text getter gives the stored
    // bytes unchanged with a terminating zero after them; read as a C string, a text that holds a NUL
    // character ends there: rdbms::GetColumnText gives its length too.
    virtual long long GetColumnValueInteger(const char* columnName) = 0;
    virtual double GetColumnValueFloat(const char* columnName) = 0;
    virtual const char* GetColumnValueText(const char* columnName) = 0;
    virtual const void* GetColumnValueBlob(const char* columnName, int& nBytes) = 0;

    // Binds of the other obvious types, inline: each forwards to one of the four above, so that
    // `Bind(":n", 5)`, a size_t, a bool or a std::string bind what they say instead of failing to
    // compile (the four alone make an int, a size_t or a bool ambiguous and a std::string unmatched).
    // Same threads, failures and copying as the four. Character types (char, wchar_t, char8_t,
    // char16_t, char32_t) are not taken as numbers: bind a text.
    //
    // Every integer type binds as SQLite's 64-bit signed integer (bool as 1 or 0). An unsigned value
    // above 9223372036854775807 (a size_t or uint64_t that does not fit) is never wrapped into a
    // negative number nor rounded into a float: it records an Error ("The value does not fit SQLite's
    // 64-bit signed integer.", location "rdbms::IStatement::Bind", details naming the parameter and
    // the query) and binds nothing, so the parameter keeps what it had.
    template <typename Integer, typename = std::enable_if_t<detail::kBindableInteger<Integer>>>
    void Bind(const char* paramName, Integer value) {
        if constexpr (std::is_unsigned_v<Integer> && sizeof(Integer) >= sizeof(long long)) {
            if (value > static_cast<Integer>(std::numeric_limits<long long>::max())) {
                RecordUnboundValue(paramName, "The value does not fit SQLite's 64-bit signed integer.");
                return;
            }
        }
        Bind(paramName, static_cast<long long>(value));
    }
    // A std::string or std::string_view binds every one of its bytes, NUL characters included, as
    // rdbms::BindText does (no copy is made before SQLite's own).
    void Bind(const char* paramName, const std::string& text) { BindText(*this, paramName, text.data(), text.size()); }
    void Bind(const char* paramName, std::string_view text) {
        BindText(*this, paramName, text.data() != nullptr ? text.data() : "", text.size());
    }

protected:
    ~IStatement();

private:
    // Records why a value of the inline binds was not bound, as the layer records a client's misuse.
    void RecordUnboundValue(const char* paramName, const char* what) {
        std::string details = "Parameter/Column: ";
        details += paramName != nullptr ? paramName : "";
        details += "\nStatement query: ";
        details += GetQuery();
        rtman::GetRuntimeManagerInstance()->RecordException(exceptions::CreateException(
            exceptions::Error, what, "rdbms::IStatement::Bind", "rdbms.h", __LINE__, details.c_str(), nullptr));
    }
};

// One database connection. Release (or base::DeleteXPObject) drops the client's reference; the
// connection closes when the last reference goes, which may be after the client released its own
// while statements created on it still live (each holds one reference).
class QOX64_API IDatabase : public base::IFrameworkObject {
public:
    IDatabase() noexcept;
    IDatabase(const IDatabase&) noexcept;
    IDatabase& operator=(const IDatabase&) noexcept;

    // The SQLite connection handle, for use with SQLite's own functions.
    virtual sqlite3* GetHandle() = 0;

    // Prepares the first SQL statement of the query text (the rest is ignored). Returns a statement
    // that the caller owns (base::Owned<rdbms::IStatement> gives it back on every way out), or null
    // when preparing failed (the failure is then recorded; exceptions that were already pending stay
    // first). Allocates.
    [[nodiscard]] virtual IStatement* CreateStatement(const char* query) = 0;

protected:
    ~IDatabase();
};

// Steps the statement as IStatement::Step does and says what the step found: true when a row is ready
// to be read, false when the execution has finished or the step failed (the failure is recorded as
// Step records it). For loops over an unknown number of rows:
//     while (rdbms::StepRow(*statement)) { total += statement->GetColumnValueInteger("amount"); }
// The statement must come from IDatabase::CreateStatement (any other implementation is recorded as
// an Error and false returned); the thread rules of Step apply.
[[nodiscard]] QOX64_API bool StepRow(IStatement& statement);

// Binds text of a known length to the named parameter: all `length` bytes from `text`, NUL characters
// included, stored as given (the text Bind's rules otherwise: copied at once, not checked to be
// UTF-8, a null text binds NULL, failures recorded as that Bind records them, location
// "rdbms::Statement::Bind"). A length above what SQLite takes (2^31 - 1 bytes) is recorded as SQLite's
// "string or blob too big" (CriticalError). The statement must come from IDatabase::CreateStatement
// (any other implementation is recorded as an Error and nothing is bound).
QOX64_API void BindText(IStatement& statement, const char* paramName, const char* text, std::size_t length);

inline void BindText(IStatement& statement, const char* paramName, std::string_view text) {
    // A view of nothing still binds the empty text, not NULL.
    BindText(statement, paramName, text.data() != nullptr ? text.data() : "", text.size());
}

// Reads a text column as IStatement::GetColumnValueText does (its failures, recorded with location
// "rdbms::Statement::GetColumnValueText", and the life of the pointer) and writes its length in bytes
// to `length`, NUL characters inside the text included (the terminating zero not counted). On a
// failure null is returned and `length` is left as it was. The statement must come from
// IDatabase::CreateStatement (any other implementation is recorded as an Error).
[[nodiscard]] QOX64_API const char* GetColumnText(IStatement& statement, const char* columnName, std::size_t& length);

// The same as a view: every byte of the text, or an empty view (data() null) after a failure. Valid
// as long as the pointer of GetColumnValueText is.
[[nodiscard]] inline std::string_view GetColumnTextView(IStatement& statement, const char* columnName) {
    std::size_t length = 0;
    const char* text = GetColumnText(statement, columnName, length);
    return text != nullptr ? std::string_view(text, length) : std::string_view();
}

// Opens the database file (UTF-8 path), creating it when it does not exist. Returns a connection that
// the caller owns (hold it in a base::Owned<rdbms::IDatabase>, <qox64/owned.h>, to give it back on
// every way out), or null when opening failed (the failure is then recorded; exceptions that were
// already pending stay first). Allocates; the first call in the process loads the SQLite library and
// throws exceptions::IException* when that fails.
[[nodiscard]] QOX64_API IDatabase* CreateDatabaseInstance(const char* databaseFilePath);

}  // namespace rdbms

#endif  // QOX64_RDBMS_H
