// SQLite access layer. SQLite is never linked: sqlite3.h supplies only the types, constants and
// prototypes, and every function is resolved by name in the library that frwman::Dependencies loads.
#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "exceptions_internal.h"
#include "frwman_dependencies.h"
#include "platform.h"
#include "rdbms_internal.h"
#include "rtman_internal.h"

namespace rdbms {

namespace {

constexpr char kSourceFile[] = "rdbms.cpp";
using Site = exceptions::SiteIn<kSourceFile>;

constexpr const char* kMemoryFailure = "Memory allocation failed.";

// The number of exceptions pending on the calling thread. A factory compares it before and after its
// own work: that work failed exactly when it recorded something, whatever was pending before.
std::size_t PendingCount() noexcept {
    const std::list<exceptions::IException*>* pending = frwman::tlsPendingExceptions;
    return pending != nullptr ? pending->size() : 0;
}

// One SQLite entry point, resolved by name on first use (frwman::LazyEntryPoint).
template <typename Fn>
using EntryPoint = frwman::LazyEntryPoint<Fn, ImportFromSQLite>;

#define QOX_SQLITE_ENTRY_POINT(function) EntryPoint<decltype(::function)> function##_entry(#function)

QOX_SQLITE_ENTRY_POINT(sqlite3_open_v2);
QOX_SQLITE_ENTRY_POINT(sqlite3_extended_result_codes);
QOX_SQLITE_ENTRY_POINT(sqlite3_close);
QOX_SQLITE_ENTRY_POINT(sqlite3_errstr);
QOX_SQLITE_ENTRY_POINT(sqlite3_errcode);
QOX_SQLITE_ENTRY_POINT(sqlite3_errmsg);
QOX_SQLITE_ENTRY_POINT(sqlite3_db_mutex);
QOX_SQLITE_ENTRY_POINT(sqlite3_mutex_enter);
QOX_SQLITE_ENTRY_POINT(sqlite3_mutex_leave);
QOX_SQLITE_ENTRY_POINT(sqlite3_prepare_v2);
QOX_SQLITE_ENTRY_POINT(sqlite3_column_count);
QOX_SQLITE_ENTRY_POINT(sqlite3_column_name);
QOX_SQLITE_ENTRY_POINT(sqlite3_finalize);
QOX_SQLITE_ENTRY_POINT(sqlite3_sql);
QOX_SQLITE_ENTRY_POINT(sqlite3_bind_parameter_index);
QOX_SQLITE_ENTRY_POINT(sqlite3_bind_int64);
QOX_SQLITE_ENTRY_POINT(sqlite3_bind_double);
QOX_SQLITE_ENTRY_POINT(sqlite3_bind_text);
QOX_SQLITE_ENTRY_POINT(sqlite3_bind_blob);
QOX_SQLITE_ENTRY_POINT(sqlite3_clear_bindings);
QOX_SQLITE_ENTRY_POINT(sqlite3_step);
QOX_SQLITE_ENTRY_POINT(sqlite3_reset);
QOX_SQLITE_ENTRY_POINT(sqlite3_column_type);
QOX_SQLITE_ENTRY_POINT(sqlite3_column_int64);
QOX_SQLITE_ENTRY_POINT(sqlite3_column_double);
QOX_SQLITE_ENTRY_POINT(sqlite3_column_text);
QOX_SQLITE_ENTRY_POINT(sqlite3_column_blob);
QOX_SQLITE_ENTRY_POINT(sqlite3_column_bytes);

#undef QOX_SQLITE_ENTRY_POINT

// What Call gives back: the function's result, empty when it could not be called; for a function
// without result, whether it was called.
template <typename Result>
struct CallOutcome {
    using Type = std::optional<Result>;
};
template <>
struct CallOutcome<void> {
    using Type = bool;
};

// The seam through which every SQLite call goes: resolve, and stop at once (nothing returned) when
// the lookup failed and has been recorded; otherwise call.
template <typename Fn, typename... Args>
[[gnu::always_inline]] inline auto Call(EntryPoint<Fn>& entry, Args... args) ->
    typename CallOutcome<std::invoke_result_t<Fn*, Args...>>::Type {
    Fn* function = entry.Resolve();
    if constexpr (std::is_void_v<std::invoke_result_t<Fn*, Args...>>) {
        if (function == nullptr) {
            return false;
        }
        function(args...);
        return true;
    } else {
        if (function == nullptr) {
            return std::nullopt;
        }
        return function(args...);
    }
}

// "\nSQLite message: " and the connection's own message, when it has one that says more than the
// result code's text. The connection's mutex keeps another thread from replacing the message while
// it is copied.
void AppendConnectionMessage(std::string& details, sqlite3* connection, const char* resultText) {
    if (connection == nullptr) {
        return;
    }
    // The unlock is resolved before the lock is taken, so that nothing can keep it from running.
    const auto mutex = Call(sqlite3_db_mutex_entry, connection);
    auto* const leave = sqlite3_mutex_leave_entry.Resolve();
    if (!mutex || leave == nullptr || !Call(sqlite3_mutex_enter_entry, *mutex)) {
        return;
    }
    struct Unlock {
        decltype(leave) function;
        sqlite3_mutex* mutex;
        ~Unlock() { function(mutex); }
    };
    std::string message;
    {
        const Unlock unlock{leave, *mutex};
        if (const auto code = Call(sqlite3_errcode_entry, connection); code && *code != SQLITE_OK) {
            if (const auto text = Call(sqlite3_errmsg_entry, connection); text && *text != nullptr) {
                message = *text;
            }
        }
    }
    if (!message.empty() && message != resultText) {
        details += "\nSQLite message: ";
        details += message;
    }
}

// What a failed status call is recorded with, built only once it has failed.
struct FailureText {
    std::string details;
    sqlite3* connection;  // whose own message is added, or null
};

// The describe step of a failed call on a statement: the statement's details for `apiText`, and the
// connection whose own message is added (null for none).
auto DescribeStatementCall(Statement& statement, const char* apiText, sqlite3* connection) {
    return [&statement, apiText, connection] {
        return FailureText{statement.BuildErrorDetails(apiText, nullptr, nullptr), connection};
    };
}

// The same for a call on the statement's own handle, with its connection's message while it has a
// handle. The connection is looked up only once the call has failed: the calls that come here run
// on every row and almost never fail.
auto DescribeStatementCall(Statement& statement, const char* apiText) {
    return [&statement, apiText] {
        sqlite3* const connection = statement.GetHandle() != nullptr ? statement.GetConnectionHandle() : nullptr;
        return FailureText{statement.BuildErrorDetails(apiText, nullptr, nullptr), connection};
    };
}

// The seam for calls that return a status: resolve, call, and record a status outside `accepted`
// (CriticalError, message GetErrorMessage(status), the details that `describe` builds). Returns the
// accepted status, or nothing when the call failed in either way, so that the operation stops.
// The calls come here on every row and almost never fail: the seam is inlined into each operation,
// and what a failure needs stays out of line (RecordStatusFailure).
template <typename Describe>
[[gnu::noinline, gnu::cold]] void RecordStatusFailure(const Site& site, int status, Describe& describe) {
    const char* message = GetErrorMessage(status);
    FailureText text = describe();
    AppendConnectionMessage(text.details, text.connection, message);
    exceptions::RecordException(exceptions::CriticalError, message, site, text.details.c_str());
}

template <typename Fn, typename Describe, typename... Args>
[[gnu::always_inline]] inline std::optional<int> CallForStatus(const Site& site, EntryPoint<Fn>& entry,
                                                               std::initializer_list<int> accepted, Describe&& describe,
                                                               Args... args) {
    // Call's steps, written out: its optional would go through memory on this path.
    Fn* function = entry.Resolve();
    if (function == nullptr) {
        return std::nullopt;
    }
    const int status = function(args...);
    for (const int ok : accepted) {
        if (status == ok) {
            return status;
        }
    }
    RecordStatusFailure(site, status, describe);
    return std::nullopt;
}

// CallForStatus for the callers that need only to know whether to go on: whether the call succeeded.
template <typename Fn, typename Describe, typename... Args>
[[gnu::always_inline]] inline bool CallChecked(const Site& site, EntryPoint<Fn>& entry,
                                               std::initializer_list<int> accepted, Describe&& describe, Args... args) {
    return CallForStatus(site, entry, accepted, std::forward<Describe>(describe), args...).has_value();
}

using exceptions::WithoutThrowing;

}  // namespace

// ImportFromSQLite is defined with the loader (frwman_dependencies.cpp).

const char* GetErrorMessage(int resultCode) {
    QOX_TRACE_CALL(kSourceFile, "rdbms::GetErrorMessage");
    const auto text = Call(sqlite3_errstr_entry, resultCode);
    if (!text || *text == nullptr) {
        return "Failed to retrieve a message for the error due to an unexpected failure.";
    }
    return *text;
}

// ---- interfaces ----

IDatabase::IDatabase() noexcept = default;
IDatabase::IDatabase(const IDatabase&) noexcept = default;
IDatabase& IDatabase::operator=(const IDatabase&) noexcept = default;
IDatabase::~IDatabase() = default;

IStatement::IStatement() noexcept = default;
IStatement::IStatement(const IStatement&) noexcept = default;
IStatement& IStatement::operator=(const IStatement&) noexcept = default;
IStatement::~IStatement() = default;

// ---- Database ----

IDatabase* CreateDatabaseInstance(const char* databaseFilePath) {
    static constexpr const char* kLocation = "rdbms::CreateDatabaseInstance";
    QOX_TRACE_CALL(kSourceFile, kLocation);
    const std::size_t pendingBefore = PendingCount();
    Database* database = nullptr;
    try {
        database = new Database(databaseFilePath);
    } catch (const std::bad_alloc&) {
        exceptions::RecordException(exceptions::CriticalError, kMemoryFailure, Site(kLocation), nullptr);
        return nullptr;
    }
    if (PendingCount() != pendingBefore) {
        database->Release();
        return nullptr;
    }
    return database;
}

Database::Database(const char* databaseFilePath) : m_handle(nullptr), m_refCount(0) {
    static constexpr const char* kLocation = "rdbms::Database::Database";
    m_refCount.fetch_add(1, std::memory_order_acq_rel);
    QOX_TRACE_CALL(kSourceFile, kLocation);

    // Read-write, created when missing, serialized threading mode: one connection may serve
    // several threads. A handle is written even on most failures; the destructor closes it.
    constexpr int kFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
    if (!CallChecked(
            kLocation, sqlite3_open_v2_entry, {SQLITE_OK},
            [this] {
                return FailureText{"SQLite API: sqlite3_open_v2", m_handle};
            },
            databaseFilePath, &m_handle, kFlags, static_cast<const char*>(nullptr))) {
        return;
    }
    if (m_handle == nullptr) {
        // Success without a connection breaks SQLite's contract (it leaves the handle null only when
        // it had no memory for one, and says so); every later call would be handed a null connection.
        exceptions::RecordException(exceptions::CriticalError, GetErrorMessage(SQLITE_NOMEM), Site(kLocation),
                                    "SQLite API: sqlite3_open_v2");
        return;
    }
    CallChecked(
        kLocation, sqlite3_extended_result_codes_entry, {SQLITE_OK},
        [this] {
            return FailureText{"SQLite API: sqlite3_extended_result_codes", m_handle};
        },
        m_handle, 1);
}

Database::~Database() {
    static constexpr const char* kLocation = "rdbms::Database::~Database";
    WithoutThrowing([this] {
        QOX_TRACE_CALL(kSourceFile, kLocation);
        CallChecked(
            kLocation, sqlite3_close_entry, {SQLITE_OK},
            [this] {
                return FailureText{"SQLite API: sqlite3_close", m_handle};
            },
            m_handle);
    });
}

void Database::Release() { ReleaseReference(); }

void Database::AddReference() noexcept { m_refCount.fetch_add(1, std::memory_order_acq_rel); }

void Database::ReleaseReference() noexcept {
    // Acquire-release: the destroying thread sees every other holder's use of the connection.
    if (m_refCount.fetch_add(-1, std::memory_order_acq_rel) == 1) {
        delete this;
    }
}

IStatement* Database::CreateStatement(const char* query) {
    static constexpr const char* kLocation = "rdbms::Database::CreateStatement";
    QOX_TRACE_CALL(kSourceFile, kLocation);
    const std::size_t pendingBefore = PendingCount();
    Statement* statement = nullptr;
    try {
        statement = new Statement(this, query);
    } catch (const std::bad_alloc&) {
        exceptions::RecordException(exceptions::CriticalError, kMemoryFailure, Site(kLocation), nullptr);
        return nullptr;
    }
    if (PendingCount() != pendingBefore) {
        statement->Release();
        return nullptr;
    }
    return statement;
}

// ---- Statement ----

Statement::Statement(Database* database, const char* query)
    : m_handle(nullptr), m_database(database), m_stepped(false) {
    static constexpr const char* kLocation = "rdbms::Statement::Statement";
    QOX_TRACE_CALL(kSourceFile, kLocation);

    // The terminating zero is part of the byte count; -1 lets SQLite refuse a null query itself.
    const int nBytes = query != nullptr ? static_cast<int>(std::strlen(query) + 1) : -1;
    if (!CallChecked(
            kLocation, sqlite3_prepare_v2_entry, {SQLITE_OK},
            [&] {
                return FailureText{BuildErrorDetails("sqlite3_prepare_v2", nullptr, query), m_database->GetHandle()};
            },
            m_database->GetHandle(), query, nBytes, &m_handle, static_cast<const char**>(nullptr))) {
        return;
    }

    try {
        LoadColumns(kLocation);
    } catch (...) {
        // The destructor does not run for a half-made object; the connection reference is given back
        // by its member.
        Call(sqlite3_finalize_entry, m_handle);
        throw;
    }
}

bool Statement::LoadColumns(const char* location) {
    m_columns.clear();
    m_resultColumns.clear();
    m_nextColumn = 0;
    const auto count = Call(sqlite3_column_count_entry, m_handle);
    if (!count) {
        return false;
    }
    if (*count < 0) {
        // No SQLite returns that; taken as the status of a failed call rather than as a size.
        exceptions::RecordException(exceptions::CriticalError, GetErrorMessage(*count), Site(location),
                                    BuildErrorDetails("sqlite3_column_count", nullptr, nullptr).c_str());
        return false;
    }
    m_resultColumns.reserve(static_cast<std::size_t>(*count));
    for (int index = 0; index < *count; ++index) {
        const auto name = Call(sqlite3_column_name_entry, m_handle, index);
        if (!name) {
            return false;
        }
        if (*name == nullptr) {
            // SQLite gives no name only when it ran out of memory.
            exceptions::RecordException(exceptions::CriticalError, kMemoryFailure, Site(location),
                                        BuildErrorDetails("sqlite3_column_name", nullptr, nullptr).c_str());
            return false;
        }
        // emplace keeps the first column of a name: later duplicates are not inserted.
        m_resultColumns.push_back(&*m_columns.emplace(*name, index).first);
    }
    return true;
}

bool Statement::CheckColumns(const char* location) {
    const auto count = Call(sqlite3_column_count_entry, m_handle);
    if (!count) {
        return false;
    }
    bool same = static_cast<std::size_t>(*count) == m_resultColumns.size();
    for (int index = 0; same && index < *count; ++index) {
        const auto name = Call(sqlite3_column_name_entry, m_handle, index);
        if (!name) {
            return false;
        }
        same = *name != nullptr &&
               std::strcmp(*name, m_resultColumns[static_cast<std::size_t>(index)]->first.c_str()) == 0;
    }
    if (!same) {
        try {
            if (!LoadColumns(location)) {
                return false;
            }
        } catch (const std::bad_alloc&) {
            m_columns.clear();
            m_resultColumns.clear();
            exceptions::RecordException(exceptions::CriticalError, kMemoryFailure, Site(location), nullptr);
            return false;
        }
    }
    m_columnsChecked = true;
    return true;
}

Statement::~Statement() {
    static constexpr const char* kLocation = "rdbms::Statement::~Statement";
    WithoutThrowing([this] {
        QOX_TRACE_CALL(kSourceFile, kLocation);
        // SQLite frees the statement whatever finalize returns; the handle goes before the details are
        // built, so their query line is empty.
        sqlite3_stmt* handle = m_handle;
        m_handle = nullptr;
        sqlite3* const connection = handle != nullptr ? m_database->GetHandle() : nullptr;
        CallChecked(kLocation, sqlite3_finalize_entry, {SQLITE_OK},
                    DescribeStatementCall(*this, "sqlite3_finalize", connection), handle);
    });
    // m_database gives the connection reference back after this body, then the map goes.
}

void Statement::Release() { delete this; }

const char* Statement::GetQuery() {
    QOX_TRACE_CALL(kSourceFile, "rdbms::Statement::GetQuery");
    if (m_handle == nullptr) {
        return "";
    }
    const auto query = Call(sqlite3_sql_entry, m_handle);
    if (!query) {
        return "unexpected error trying to retrieve the query";
    }
    return *query != nullptr ? *query : "";
}

std::string Statement::BuildErrorDetails(const char* apiText, const char* paramOrColumn, const char* query) {
    std::string details;
    if (apiText != nullptr) {
        details += "SQLite API: ";
        details += apiText;
        details += '\n';
    }
    if (paramOrColumn != nullptr) {
        details += "Parameter/Column: ";
        details += paramOrColumn;
        details += '\n';
    }
    details += "Statement query: ";
    if (query != nullptr) {
        details += query;
    } else if (m_handle != nullptr) {
        details += GetQuery();
    }
    return details;
}

namespace {

// Whether the C text is name: compared byte by byte up to the name's length, so that a shorter
// text stops the comparison at its terminating zero and nothing beyond it is read. The names are a
// few bytes long: this is cheaper than a call to strcmp.
[[gnu::always_inline]] inline bool IsName(const std::string& name, const char* text) noexcept {
    const std::size_t length = name.size();
    const char* const data = name.data();
    for (std::size_t i = 0; i < length; ++i) {
        if (text[i] != data[i]) {
            return false;
        }
    }
    return text[length] == '\0';
}

}  // namespace

[[gnu::always_inline]] inline bool Statement::FindParameter(const char* paramName, int& index) {
    // The usual bind: the name that comes after the last one bound, as on the run before.
    if (paramName != nullptr && m_nextParameter < m_parameters.size()) [[likely]] {
        const Parameter& expected = m_parameters[m_nextParameter];
        if (IsName(expected.name, paramName)) {
            index = expected.index;
            m_nextParameter = m_nextParameter + 1 < m_parameters.size() ? m_nextParameter + 1 : 0;
            return true;
        }
    }
    return FindParameterElsewhere(paramName, index);
}

bool Statement::FindParameterElsewhere(const char* paramName, int& index) {
    if (paramName != nullptr && !m_parameters.empty()) {
        const std::size_t count = m_parameters.size();
        for (std::size_t tried = 0, at = m_nextParameter; tried < count; ++tried, at = at + 1 < count ? at + 1 : 0) {
            if (IsName(m_parameters[at].name, paramName)) {
                index = m_parameters[at].index;
                m_nextParameter = at + 1 < count ? at + 1 : 0;
                return true;
            }
        }
    }
    const auto found = Call(sqlite3_bind_parameter_index_entry, m_handle, paramName);
    if (!found) {
        return false;
    }
    if (*found == 0) {
        exceptions::RecordException(exceptions::Error,
                                    "The specified parameter name was not found. Please check SQLite documentation.",
                                    Site("rdbms::Statement::Bind"),
                                    BuildErrorDetails("sqlite3_bind_parameter_index", paramName, nullptr).c_str());
        return false;
    }
    index = *found;
    try {
        m_parameters.push_back(Parameter{paramName, index});
        // Names are usually bound in the same order on every run: after the last new one, the first.
        m_nextParameter = 0;
    } catch (const std::bad_alloc&) {
        // Not kept: the next bind of the name asks SQLite again.
    }
    return true;
}

// SQLite leaves a negative blob size undefined; such a bind is refused as SQLite refuses other misuse.
// Every other bind is defined for every value.
bool IsDefinedBind(const void*, int nBytes, sqlite3_destructor_type) noexcept { return nBytes >= 0; }
template <typename... Values>
bool IsDefinedBind(Values...) noexcept {
    return true;
}

template <typename Entry, typename... Values>
void Statement::BindValue(const char* paramName, const char* apiName, Entry& entry, Values... values) {
    static constexpr const char* kLocation = "rdbms::Statement::Bind";
    QOX_TRACE_CALL(kSourceFile, kLocation);
    int index = 0;
    if (!FindParameter(paramName, index)) {
        return;
    }
    const auto describe = DescribeStatementCall(*this, apiName);
    if (!IsDefinedBind(values...)) {
        const char* message = GetErrorMessage(SQLITE_MISUSE);
        exceptions::RecordException(exceptions::CriticalError, message, Site(kLocation), describe().details.c_str());
        return;
    }
    CallChecked(kLocation, entry, {SQLITE_OK}, describe, m_handle, index, values...);
}

void Statement::Bind(const char* paramName, const void* blob, int nBytes) {
    BindValue(paramName, "sqlite3_bind_blob", sqlite3_bind_blob_entry, blob, nBytes, SQLITE_TRANSIENT);
}

void Statement::Bind(const char* paramName, const char* text) {
    BindValue(paramName, "sqlite3_bind_text", sqlite3_bind_text_entry, text, -1, SQLITE_TRANSIENT);
}

void Statement::BindText(const char* paramName, const char* text, std::size_t length) {
    if (length > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        // SQLite's own answer to a text beyond its limit, without handing it a length it cannot take.
        static constexpr const char* kLocation = "rdbms::Statement::Bind";
        QOX_TRACE_CALL(kSourceFile, kLocation);
        int index = 0;
        if (FindParameter(paramName, index)) {
            exceptions::RecordException(exceptions::CriticalError, GetErrorMessage(SQLITE_TOOBIG), Site(kLocation),
                                        DescribeStatementCall(*this, "sqlite3_bind_text")().details.c_str());
        }
        return;
    }
    BindValue(paramName, "sqlite3_bind_text", sqlite3_bind_text_entry, text, static_cast<int>(length),
              SQLITE_TRANSIENT);
}

void Statement::Bind(const char* paramName, double value) {
    BindValue(paramName, "sqlite3_bind_double", sqlite3_bind_double_entry, value);
}

void Statement::Bind(const char* paramName, long long value) {
    BindValue(paramName, "sqlite3_bind_int64", sqlite3_bind_int64_entry, static_cast<sqlite3_int64>(value));
}

void Statement::ClearBindings() {
    static constexpr const char* kLocation = "rdbms::Statement::ClearBindings";
    QOX_TRACE_CALL(kSourceFile, kLocation);
    if (m_handle == nullptr) {
        // A statement without SQL has nothing bound, and SQLite would dereference the null handle.
        return;
    }
    CallChecked(kLocation, sqlite3_clear_bindings_entry, {SQLITE_OK},
                DescribeStatementCall(*this, "sqlite3_clear_bindings"), m_handle);
}

void Statement::Step() {
    static constexpr const char* kLocation = "rdbms::Statement::Step";
    QOX_TRACE_CALL(kSourceFile, kLocation);
    if (!m_running) {
        // This step starts a run, on which SQLite may re-prepare the statement.
        m_columnsChecked = false;
    }
    const std::optional<int> status = CallForStatus(kLocation, sqlite3_step_entry, {SQLITE_ROW, SQLITE_DONE},
                                                    DescribeStatementCall(*this, "sqlite3_step"), m_handle);
    // After the end or a failure, the next step starts a new run.
    if (status) {
        m_stepped = true;
        m_running = *status == SQLITE_ROW;
    } else {
        m_running = false;
    }
}

void Statement::Reset() {
    static constexpr const char* kLocation = "rdbms::Statement::Reset";
    QOX_TRACE_CALL(kSourceFile, kLocation);
    // SQLite resets the statement even when it reports the last step's failure.
    m_running = false;
    if (CallChecked(kLocation, sqlite3_reset_entry, {SQLITE_OK}, DescribeStatementCall(*this, "sqlite3_reset"),
                    m_handle)) {
        m_stepped = false;
    }
}

[[gnu::always_inline]] inline int Statement::FindColumn(const Getter& getter, const char* columnName) {
    // The usual read: a row under way (so stepped), its columns checked, and the name the one that
    // comes after the last one read, as on the row before.
    if (m_running && m_columnsChecked && columnName != nullptr && m_nextColumn < m_resultColumns.size()) [[likely]] {
        const ColumnMap::value_type* expected = m_resultColumns[m_nextColumn];
        if (IsName(expected->first, columnName)) {
            m_nextColumn = m_nextColumn + 1 < m_resultColumns.size() ? m_nextColumn + 1 : 0;
            return CheckColumnType(getter, columnName, expected->second);
        }
    }
    return FindColumnElsewhere(getter, columnName);
}

[[gnu::always_inline]] inline int Statement::CheckColumnType(const Getter& getter, const char* columnName, int index) {
    const auto type = Call(sqlite3_column_type_entry, m_handle, index);
    if (!type) {
        return -1;
    }
    if (*type != getter.typeCode) [[unlikely]] {
        RecordColumnFailure(getter, getter.typeMessage, getter.typeApiLine, columnName);
        return -1;
    }
    return index;
}

std::optional<int> Statement::ColumnBytes(const char* location, const char* columnName, int index) {
    const auto size = Call(sqlite3_column_bytes_entry, m_handle, index);
    if (size && *size < 0) [[unlikely]] {
        // No SQLite returns that; taken as the status of a failed call rather than handed on as a
        // size, which a caller would read that far (a text's length became 2^64 - 1).
        exceptions::RecordException(exceptions::CriticalError, GetErrorMessage(*size), Site(location),
                                    BuildErrorDetails("sqlite3_column_bytes", columnName, nullptr).c_str());
        return std::nullopt;
    }
    return size;
}

void Statement::RecordColumnFailure(const Getter& getter, const char* message, const char* apiText,
                                    const char* columnName) {
    exceptions::RecordException(exceptions::Error, message, Site(getter.location),
                                BuildErrorDetails(apiText, columnName, nullptr).c_str());
}

int Statement::FindColumnElsewhere(const Getter& getter, const char* columnName) {
    const char* const location = getter.location;
    if (!m_stepped) {
        RecordColumnFailure(getter, "Cannot retrieve a value before stepping into the query execution.", nullptr,
                            columnName);
        return -1;
    }
    if (!m_running) {
        // The execution has finished (or its last step failed): SQLite has no row to read from.
        RecordColumnFailure(getter, "Cannot retrieve a value: the last step found no row.", nullptr, columnName);
        return -1;
    }
    if (!m_columnsChecked && !CheckColumns(location)) {
        return -1;
    }
    const ColumnMap::value_type* found = nullptr;
    if (columnName != nullptr) {
        if (m_nextColumn < m_resultColumns.size() && IsName(m_resultColumns[m_nextColumn]->first, columnName)) {
            found = m_resultColumns[m_nextColumn];
            ++m_nextColumn;
        } else {
            // A string_view measures the name once instead of at every comparison of the tree walk.
            const auto entry = m_columns.find(std::string_view(columnName));
            if (entry != m_columns.end()) {
                found = &*entry;
                m_nextColumn = static_cast<std::size_t>(entry->second) + 1;
            }
        }
        if (m_nextColumn >= m_resultColumns.size()) {
            m_nextColumn = 0;
        }
    }
    if (found == nullptr) {
        RecordColumnFailure(getter, "The specified column name was not found.", nullptr, columnName);
        return -1;
    }
    return CheckColumnType(getter, columnName, found->second);
}

template <typename T, typename Read>
T Statement::ReadColumn(const Getter& getter, const char* columnName, T neutral, Read&& read) {
    QOX_TRACE_CALL(kSourceFile, getter.location);
    const int index = FindColumn(getter, columnName);
    if (index < 0) {
        return neutral;
    }
    return read(index).value_or(neutral);
}

long long Statement::GetColumnValueInteger(const char* columnName) {
    static constexpr Getter kGetter{"rdbms::Statement::GetColumnValueInteger", SQLITE_INTEGER,
                                    "The specified column does not hold an integer number as value.",
                                    "sqlite3_column_type did not return SQLITE_INTEGER"};
    return ReadColumn(kGetter, columnName, 0LL, [this](int index) -> std::optional<long long> {
        const auto value = Call(sqlite3_column_int64_entry, m_handle, index);
        return value ? std::optional<long long>(static_cast<long long>(*value)) : std::nullopt;
    });
}

double Statement::GetColumnValueFloat(const char* columnName) {
    static constexpr Getter kGetter{"rdbms::Statement::GetColumnValueFloat", SQLITE_FLOAT,
                                    "The specified column does not hold a floating point number as value.",
                                    "sqlite3_column_type did not return SQLITE_FLOAT"};
    return ReadColumn(kGetter, columnName, 0.0,
                      [this](int index) { return Call(sqlite3_column_double_entry, m_handle, index); });
}

const char* Statement::GetColumnValueText(const char* columnName) {
    static constexpr Getter kGetter{"rdbms::Statement::GetColumnValueText", SQLITE_TEXT,
                                    "The specified column does not hold a text as value.",
                                    "sqlite3_column_type did not return SQLITE_TEXT"};
    return ReadColumn(
        kGetter, columnName, static_cast<const char*>(nullptr), [this](int index) -> std::optional<const char*> {
            const auto value = Call(sqlite3_column_text_entry, m_handle, index);
            return value ? std::optional<const char*>(reinterpret_cast<const char*>(*value)) : std::nullopt;
        });
}

const char* Statement::GetColumnValueText(const char* columnName, std::size_t& length) {
    static constexpr Getter kGetter{"rdbms::Statement::GetColumnValueText", SQLITE_TEXT,
                                    "The specified column does not hold a text as value.",
                                    "sqlite3_column_type did not return SQLITE_TEXT"};
    return ReadColumn(kGetter, columnName, static_cast<const char*>(nullptr),
                      [this, &length, columnName](int index) -> std::optional<const char*> {
                          // The text first, its size second, as for a blob: the size is then that of
                          // the text given.
                          const auto text = Call(sqlite3_column_text_entry, m_handle, index);
                          if (!text) {
                              return std::nullopt;
                          }
                          const auto size = ColumnBytes(kGetter.location, columnName, index);
                          if (!size) {
                              return std::nullopt;
                          }
                          length = static_cast<std::size_t>(*size);
                          return reinterpret_cast<const char*>(*text);
                      });
}

const void* Statement::GetColumnValueBlob(const char* columnName, int& nBytes) {
    static constexpr Getter kGetter{"rdbms::Statement::GetColumnValueBlob", SQLITE_BLOB,
                                    "The specified column does not hold a blob as value.",
                                    "sqlite3_column_type did not return SQLITE_BLOB"};
    return ReadColumn(kGetter, columnName, static_cast<const void*>(nullptr),
                      [this, &nBytes, columnName](int index) -> std::optional<const void*> {
                          // The blob first, its size second: SQLite documents that order as the one
                          // that leaves the pointer valid.
                          const auto blob = Call(sqlite3_column_blob_entry, m_handle, index);
                          if (!blob) {
                              return std::nullopt;
                          }
                          const auto size = ColumnBytes(kGetter.location, columnName, index);
                          if (!size) {
                              return std::nullopt;
                          }
                          nBytes = *size;
                          return *blob;
                      });
}

namespace {

// The layer's own statement behind the interface, or null after recording an Error: the functions
// beside the interface reach what only the layer's statement has.
Statement* OwnStatement(IStatement& statement, const char* location) {
    auto* own = dynamic_cast<Statement*>(&statement);
    if (own == nullptr) {
        exceptions::RecordException(
            exceptions::Error, "The statement was not created by rdbms::IDatabase::CreateStatement.", Site(location));
    }
    return own;
}

}  // namespace

bool StepRow(IStatement& statement) {
    static constexpr const char* kLocation = "rdbms::StepRow";
    QOX_TRACE_CALL(kSourceFile, kLocation);
    Statement* own = OwnStatement(statement, kLocation);
    if (own == nullptr) {
        return false;
    }
    own->Step();
    return own->HasRow();
}

void BindText(IStatement& statement, const char* paramName, const char* text, std::size_t length) {
    static constexpr const char* kLocation = "rdbms::BindText";
    QOX_TRACE_CALL(kSourceFile, kLocation);
    if (Statement* own = OwnStatement(statement, kLocation); own != nullptr) {
        own->BindText(paramName, text, length);
    }
}

const char* GetColumnText(IStatement& statement, const char* columnName, std::size_t& length) {
    static constexpr const char* kLocation = "rdbms::GetColumnText";
    QOX_TRACE_CALL(kSourceFile, kLocation);
    Statement* own = OwnStatement(statement, kLocation);
    return own != nullptr ? own->GetColumnValueText(columnName, length) : nullptr;
}

}  // namespace rdbms
