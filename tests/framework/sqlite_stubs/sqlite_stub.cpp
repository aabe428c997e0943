// A stand-in for the SQLite library with a chosen part of its interface. Each exported sqlite3_*
// function forwards to the real library, which the stub opens itself at run time (it is not a link
// dependency, so a lookup in the stub never falls through to the real library's symbols).
//
// Built three times: QOX_STUB_WITHOUT_ERRSTR leaves out only sqlite3_errstr; QOX_STUB_PARTIAL leaves
// out the step, the reset and the binds instead (it keeps sqlite3_errstr), so that a statement can be
// prepared but not run; QOX_STUB_COMPLETE leaves out nothing.
//
// Each breaks SQLite's contract on request, for the layer's handling of a library that misbehaves:
// QOX_STUB_OPEN_WITHOUT_HANDLE=1 makes sqlite3_open_v2 report success without handing out a
// connection, QOX_STUB_NEGATIVE_COLUMN_COUNT=1 makes sqlite3_column_count return -1,
// QOX_STUB_NEGATIVE_COLUMN_BYTES=1 makes sqlite3_column_bytes return -1.
#include <dlfcn.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>

namespace {

void* RealFunction(const char* name) {
    static void* library = dlopen("libsqlite3.so.0", RTLD_NOW | RTLD_LOCAL);
    void* function = library != nullptr ? dlsym(library, name) : nullptr;
    if (function == nullptr) {
        std::fprintf(stderr, "sqlite stub: cannot forward %s\n", name);
        std::abort();
    }
    return function;
}

// How many sqlite3_* calls reached the stub; lets a test see that nothing was called after a
// failed lookup.
int s_calls = 0;

}  // namespace

#define QOX_FORWARD(result, name, parameters, arguments)                        \
    extern "C" __attribute__((visibility("default"))) result name parameters {  \
        using Function = result(*) parameters;                                  \
        static Function real = reinterpret_cast<Function>(RealFunction(#name)); \
        ++s_calls;                                                              \
        return real arguments;                                                  \
    }

extern "C" __attribute__((visibility("default"))) int qox_stub_call_count() { return s_calls; }

namespace {

bool Misbehaves(const char* how) {
    const char* value = std::getenv(how);
    return value != nullptr && value[0] == '1';
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int sqlite3_open_v2(const char* file, sqlite3** db, int flags,
                                                                      const char* vfs) {
    using Function = int (*)(const char*, sqlite3**, int, const char*);
    static Function real = reinterpret_cast<Function>(RealFunction("sqlite3_open_v2"));
    ++s_calls;
    if (Misbehaves("QOX_STUB_OPEN_WITHOUT_HANDLE")) {
        *db = nullptr;
        return SQLITE_OK;
    }
    return real(file, db, flags, vfs);
}

extern "C" __attribute__((visibility("default"))) int sqlite3_column_count(sqlite3_stmt* statement) {
    using Function = int (*)(sqlite3_stmt*);
    static Function real = reinterpret_cast<Function>(RealFunction("sqlite3_column_count"));
    ++s_calls;
    return Misbehaves("QOX_STUB_NEGATIVE_COLUMN_COUNT") ? -1 : real(statement);
}

QOX_FORWARD(int, sqlite3_extended_result_codes, (sqlite3 * db, int on), (db, on))
QOX_FORWARD(int, sqlite3_close, (sqlite3 * db), (db))
QOX_FORWARD(int, sqlite3_errcode, (sqlite3 * db), (db))
QOX_FORWARD(const char*, sqlite3_errmsg, (sqlite3 * db), (db))
QOX_FORWARD(sqlite3_mutex*, sqlite3_db_mutex, (sqlite3 * db), (db))
QOX_FORWARD(void, sqlite3_mutex_enter, (sqlite3_mutex * mutex), (mutex))
QOX_FORWARD(void, sqlite3_mutex_leave, (sqlite3_mutex * mutex), (mutex))
QOX_FORWARD(int, sqlite3_prepare_v2,
            (sqlite3 * db, const char* sql, int nBytes, sqlite3_stmt** statement, const char** tail),
            (db, sql, nBytes, statement, tail))
QOX_FORWARD(const char*, sqlite3_column_name, (sqlite3_stmt * statement, int column), (statement, column))
QOX_FORWARD(int, sqlite3_finalize, (sqlite3_stmt * statement), (statement))
QOX_FORWARD(const char*, sqlite3_sql, (sqlite3_stmt * statement), (statement))
QOX_FORWARD(int, sqlite3_bind_parameter_index, (sqlite3_stmt * statement, const char* name), (statement, name))
QOX_FORWARD(int, sqlite3_clear_bindings, (sqlite3_stmt * statement), (statement))
QOX_FORWARD(int, sqlite3_column_type, (sqlite3_stmt * statement, int column), (statement, column))
QOX_FORWARD(sqlite3_int64, sqlite3_column_int64, (sqlite3_stmt * statement, int column), (statement, column))
QOX_FORWARD(double, sqlite3_column_double, (sqlite3_stmt * statement, int column), (statement, column))
QOX_FORWARD(const unsigned char*, sqlite3_column_text, (sqlite3_stmt * statement, int column), (statement, column))
QOX_FORWARD(const void*, sqlite3_column_blob, (sqlite3_stmt * statement, int column), (statement, column))

extern "C" __attribute__((visibility("default"))) int sqlite3_column_bytes(sqlite3_stmt* statement, int column) {
    using Function = int (*)(sqlite3_stmt*, int);
    static Function real = reinterpret_cast<Function>(RealFunction("sqlite3_column_bytes"));
    ++s_calls;
    return Misbehaves("QOX_STUB_NEGATIVE_COLUMN_BYTES") ? -1 : real(statement, column);
}

#ifndef QOX_STUB_PARTIAL
QOX_FORWARD(int, sqlite3_step, (sqlite3_stmt * statement), (statement))
QOX_FORWARD(int, sqlite3_reset, (sqlite3_stmt * statement), (statement))
QOX_FORWARD(int, sqlite3_bind_int64, (sqlite3_stmt * statement, int index, sqlite3_int64 value),
            (statement, index, value))
QOX_FORWARD(int, sqlite3_bind_double, (sqlite3_stmt * statement, int index, double value), (statement, index, value))
QOX_FORWARD(int, sqlite3_bind_text,
            (sqlite3_stmt * statement, int index, const char* text, int nBytes, void (*destructor)(void*)),
            (statement, index, text, nBytes, destructor))
QOX_FORWARD(int, sqlite3_bind_blob,
            (sqlite3_stmt * statement, int index, const void* blob, int nBytes, void (*destructor)(void*)),
            (statement, index, blob, nBytes, destructor))
#endif

#if !defined(QOX_STUB_WITHOUT_ERRSTR) && !defined(QOX_STUB_PARTIAL) && !defined(QOX_STUB_COMPLETE)
#error "choose a variant"
#endif
#ifndef QOX_STUB_WITHOUT_ERRSTR
QOX_FORWARD(const char*, sqlite3_errstr, (int code), (code))
#endif
