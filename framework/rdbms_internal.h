// Internals of the SQLite access layer shared with the tests: the implementation classes, the
// entry-point lookup and the SQLite error texts.
#ifndef QOX64_RDBMS_INTERNAL_H
#define QOX64_RDBMS_INTERNAL_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "rdbms.h"

namespace rdbms {

// The address of an SQLite entry point, cast to its real type by the caller.
using EntryPointAddress = void (*)();

// Looks the SQLite entry point `name` up in the SQLite library (loading the optional libraries on
// the first call in the process; that failure is thrown as exceptions::IException*). A missing entry
// point records "Could not load a function (see details) from the SQLite DLL." (FatalError, details
// "<name>: POSIX API: dlsym: <the loader's diagnostic>", inner exception with that diagnostic and
// "POSIX API: dlsym") and returns null.
// Any thread.
EntryPointAddress ImportFromSQLite(const char* name);

// SQLite's English text for a result code (extended codes included); when sqlite3_errstr cannot be
// resolved, "Failed to retrieve a message for the error due to an unexpected failure." after the
// lookup recorded its own exception. The text is static.
const char* GetErrorMessage(int resultCode);

class Statement;

// A database connection, reference counted: the client's reference plus one per live statement.
class Database final : public IDatabase {
public:
    // Opens (or creates) the file. Failures are recorded on the calling thread; the object is then to
    // be given back with Release.
    explicit Database(const char* databaseFilePath);

    // Drops one reference (ReleaseReference).
    void Release() override;
    sqlite3* GetHandle() override { return m_handle; }
    IStatement* CreateStatement(const char* query) override;

    // Atomic, acquire-release; any thread. The last ReleaseReference closes and frees the connection.
    void AddReference() noexcept;
    void ReleaseReference() noexcept;

    std::int32_t GetReferenceCount() const noexcept { return m_refCount.load(std::memory_order_acquire); }

private:
    ~Database();

    sqlite3* m_handle;
    std::atomic<std::int32_t> m_refCount;
};

// One prepared statement. Its plain fields (m_stepped) belong to whichever single thread uses it.
class Statement final : public IStatement {
public:
    // Takes a reference on the connection and prepares the first SQL statement of the query. Failures
    // are recorded; the object is then to be given back with Release.
    Statement(Database* database, const char* query);

    void Release() override;
    sqlite3_stmt* GetHandle() override { return m_handle; }
    const char* GetQuery() override;
    void Bind(const char* paramName, const void* blob, int nBytes) override;
    void Bind(const char* paramName, const char* text) override;
    void Bind(const char* paramName, double value) override;
    void Bind(const char* paramName, long long value) override;
    void ClearBindings() override;
    void Step() override;
    void Reset() override;
    long long GetColumnValueInteger(const char* columnName) override;
    double GetColumnValueFloat(const char* columnName) override;
    const char* GetColumnValueText(const char* columnName) override;
    const void* GetColumnValueBlob(const char* columnName, int& nBytes) override;

    // rdbms::BindText and rdbms::GetColumnText: the text Bind and getter with a length.
    void BindText(const char* paramName, const char* text, std::size_t length);
    const char* GetColumnValueText(const char* columnName, std::size_t& length);

    // The details text of the statement's exceptions: "SQLite API: <apiText>\n" when apiText is given,
    // "Parameter/Column: <paramOrColumn>\n" when that is given, then always "Statement query: " and
    // the query (query when given, else this statement's SQL while it has a handle, else nothing).
    std::string BuildErrorDetails(const char* apiText, const char* paramOrColumn, const char* query);

    using ColumnMap = std::map<std::string, std::int32_t, std::less<>>;

    // The handle of the connection the statement was created on.
    sqlite3* GetConnectionHandle() { return m_database->GetHandle(); }

    bool IsStepped() const noexcept { return m_stepped; }
    // Whether the last step found a row that the getters can read.
    bool HasRow() const noexcept { return m_running; }
    const ColumnMap& GetColumns() const noexcept { return m_columns; }

private:
    // The statement's reference on its connection, given back when the statement goes, also when its
    // construction throws (out of memory) half-way.
    class ConnectionReference {
    public:
        explicit ConnectionReference(Database* database) noexcept : m_database(database) { m_database->AddReference(); }
        ~ConnectionReference() { m_database->ReleaseReference(); }
        ConnectionReference(const ConnectionReference&) = delete;
        ConnectionReference& operator=(const ConnectionReference&) = delete;
        Database* operator->() const noexcept { return m_database; }

    private:
        Database* m_database;
    };

    ~Statement();

    // What distinguishes the four getters in their shared steps.
    struct Getter {
        const char* location;
        int typeCode;
        const char* typeMessage;
        const char* typeApiLine;
    };
    // Steps shared by the getters: the column's index, or -1 when the getter must return its
    // neutral value. Inlined into each getter is only the usual read (the name expected next on a
    // row under way); everything else, and every failure, is out of line in FindColumnElsewhere and
    // RecordColumnFailure, so that the getters stay as short as the raw calls they wrap allow.
    int FindColumn(const Getter& getter, const char* columnName);
    [[gnu::noinline]] int FindColumnElsewhere(const Getter& getter, const char* columnName);
    // The type step: index when the column's current value has the getter's type.
    int CheckColumnType(const Getter& getter, const char* columnName, int index);
    // sqlite3_column_bytes of the column; empty when that call failed (recorded, as is a negative
    // size).
    std::optional<int> ColumnBytes(const char* location, const char* columnName, int index);
    [[gnu::noinline, gnu::cold]] void RecordColumnFailure(const Getter& getter, const char* message,
                                                          const char* apiText, const char* columnName);
    // The body of every getter: the trace, the column's index, then the value that read(index)
    // takes from SQLite (an empty optional when that call failed, recorded); neutral when a step
    // fails. Defined and instantiated in rdbms.cpp.
    template <typename T, typename Read>
    T ReadColumn(const Getter& getter, const char* columnName, T neutral, Read&& read);
    // The body of every Bind: the trace, the parameter's index, then the SQLite bind call through
    // entry with the index and values. Defined and instantiated in rdbms.cpp.
    template <typename Entry, typename... Values>
    void BindValue(const char* paramName, const char* apiName, Entry& entry, Values... values);
    // Steps shared by the binds: the parameter's index. Returns whether it was found; nothing is
    // bound when not (the failure is recorded). The name expected next is tried inline, anything
    // else out of line.
    bool FindParameter(const char* paramName, int& index);
    [[gnu::noinline]] bool FindParameterElsewhere(const char* paramName, int& index);
    // Fills the column map from the prepared statement's result columns. Returns whether it
    // succeeded (a failure is recorded).
    bool LoadColumns(const char* location);
    // SQLite re-prepares a statement whose schema changed on the step that starts a run, and the
    // result columns may then differ (SELECT * after ALTER TABLE): the first read of a run compares
    // them with the map and reloads it when they changed. Returns whether that succeeded (a failure is
    // recorded).
    bool CheckColumns(const char* location);

    sqlite3_stmt* m_handle;
    ConnectionReference m_database;
    bool m_stepped;
    ColumnMap m_columns;
    // The map entry for each result column by index (a later duplicate name points at the first
    // column's entry), and where the next lookup is tried first: rows are usually read column after
    // column in the same order, and one text comparison then replaces the walk of the map.
    std::vector<const ColumnMap::value_type*> m_resultColumns;
    std::size_t m_nextColumn = 0;
    // Whether the last step returned a row (a run is under way), and whether the map was compared
    // with the result columns since the current run started.
    bool m_running = false;
    bool m_columnsChecked = true;
    // The parameter names that SQLite has found, with their indices, in the order first bound; the
    // next bind tries the entry after the last one used first. A parameter's index follows from the
    // SQL text alone, which re-preparing keeps, so an entry stays true for the statement's life.
    struct Parameter {
        std::string name;
        int index;
    };
    std::vector<Parameter> m_parameters;
    std::size_t m_nextParameter = 0;
};

}  // namespace rdbms

#endif  // QOX64_RDBMS_INTERNAL_H
