#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "QuillmereCore/SQL/DBError.hpp"
#include "QuillmereCore/SQL/Row.hpp"
#include "QuillmereCore/SQL/SQLValue.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace quillmere {

/// One SQLite connection shared by every thread of the process. Every statement runs under a
/// recursive lock, and an outermost transaction holds that lock from BEGIN to COMMIT, so any
/// thread may call any operation; the thread running a transaction may call anything (nested
/// transactions included) from inside its body.
///
/// Every failure is thrown as a `DBError`. The connection keeps the statements it compiled for
/// `query`, `each`, `eachValues`, `integers` and `execute` in a small cache keyed by their SQL
/// text (the most recently used ones, reset and unbound after each run, finalized when the
/// connection closes), so that SQL run again and again is compiled once. A `Prepared` handle
/// is compiled for its caller alone.
class Database {
public:
    /// How much compiling the connection has done since it was opened: statements compiled, and
    /// the time spent compiling them.
    struct Statistics {
        std::int64_t compiled = 0;
        double compileSeconds = 0;
        bool operator==(const Statistics&) const = default;
    };
    /// The cache's size when the connection opens.
    static constexpr std::size_t defaultCachedStatements = 64;

    /// One statement prepared once, for an operation that runs it many times (each row of a
    /// long insert): it saves compiling the SQL on every run. It belongs to the operation that
    /// made it and must not outlive its `Database`; keep it no longer than the operation.
    class Prepared {
    public:
        Prepared(Prepared&& other) noexcept;
        Prepared& operator=(Prepared&&) = delete;
        Prepared(const Prepared&) = delete;
        ~Prepared();

        /// Binds the arguments as `Database::execute` does, runs the statement to completion
        /// and returns the number of rows it changed.
        std::int64_t execute(const Arguments& args);
        template <class... Ts>
        requires(sizeof...(Ts) > 0 && (std::is_constructible_v<Argument, const Ts&> &&
                                       ...)) std::int64_t execute(const Ts&... args) {
            return execute(Arguments{Argument(args)...});
        }
        /// Binds the arguments and returns the first column of every row, as
        /// `Database::integers` does.
        std::vector<std::int64_t> integers(const Arguments& args);
        /// Binds the arguments and hands each row's values to `visit`, as
        /// `Database::eachValues` does.
        void eachValues(const Arguments& args,
                        const std::function<void(std::vector<SQLValue>&)>& visit);

    private:
        friend class Database;
        Prepared(Database& db, sqlite3_stmt* statement, std::string sql)
            : db_(&db), statement_(statement), sql_(std::move(sql)) {}
        Database* db_;
        sqlite3_stmt* statement_;
        std::string sql_;
    };

    /// Compiles one statement for repeated runs; throws `DBError` of kind `prepare`.
    Prepared prepare(std::string_view sql);

    /// Opens (read-write: creating) the file. Read-write connections use write-ahead logging with
    /// synchronous=NORMAL and enforce foreign keys; read-only ones are query-only. Both wait up to
    /// 5000 ms for a lock held by another process. Throws `DBError` (kind `open`, the message
    /// ending in " (" + path + ")" when SQLite itself could not open the file).
    explicit Database(const std::filesystem::path& path, bool readOnly = false);
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    ~Database();

    /// Runs one or more statements without arguments or results (pragmas, schema blocks).
    void exec(std::string_view sql);

    /// Runs one statement and returns all its rows in SQLite's order. A text argument is bound
    /// whole, NUL characters included; surplus arguments are ignored and unbound parameters are
    /// NULL.
    std::vector<Row> query(std::string_view sql, const Arguments& args = {});
    template <class... Ts>
    requires(sizeof...(Ts) > 0 && (std::is_constructible_v<Argument, const Ts&> &&
                                   ...)) std::vector<Row> query(std::string_view sql,
                                                                const Ts&... args) {
        return query(sql, Arguments{Argument(args)...});
    }

    /// Runs one statement and hands each row to `visit` as it is stepped, keeping none of them:
    /// for reading more rows than are worth holding at once. `visit` may run other statements.
    void each(std::string_view sql, const Arguments& args,
              const std::function<void(const Row&)>& visit);

    /// Runs one statement and hands each row's values, by column position, to `visit` as it is
    /// stepped: for scans of many rows, without building a `Row` of named values for each.
    /// `visit` may take the values over; every row's are read afresh.
    void eachValues(std::string_view sql, const Arguments& args,
                    const std::function<void(std::vector<SQLValue>&)>& visit);

    /// The first column of every row, in SQLite's order, where it holds an INTEGER (other
    /// values are skipped): for long lists of ids, without building a `Row` for each.
    std::vector<std::int64_t> integers(std::string_view sql, const Arguments& args = {});

    /// Runs one statement to completion (skipping any rows) and returns the number of rows it
    /// changed.
    std::int64_t execute(std::string_view sql, const Arguments& args = {});
    template <class... Ts>
    requires(sizeof...(Ts) > 0 &&
             (std::is_constructible_v<Argument, const Ts&> && ...)) std::int64_t
        execute(std::string_view sql, const Ts&... args) {
        return execute(sql, Arguments{Argument(args)...});
    }

    /// The connection's last inserted row id. It belongs to the connection, not to the caller: read
    /// it inside the same `transaction` as the INSERT it belongs to.
    std::int64_t lastInsertRowID();

    /// Runs `body` as one transaction ("BEGIN IMMEDIATE;" … "COMMIT;"), or, when a transaction is
    /// already running on this connection, as part of it. The outermost call rolls everything back
    /// when `body` or the commit throws, and rethrows that error (a failing rollback is ignored).
    /// An inner call runs under a savepoint of its own: when its body throws, its statements are
    /// undone and the error passes on, so an outer body that catches it never commits half of
    /// the inner change.
    template <class Body> auto transaction(Body&& body) -> std::invoke_result_t<Body&>;

    /// "?,?,?" with one placeholder per element, for binding a list of ids as arguments
    /// ("… WHERE id IN (" + placeholders(ids.size()) + ")") instead of writing them into the SQL.
    static std::string placeholders(std::size_t count);

    const std::filesystem::path& path() const { return path_; }
    bool readOnly() const { return readOnly_; }
    /// How many `transaction` calls are running on this connection (0 outside any).
    std::int64_t transactionDepth();

    Statistics statistics();
    /// Sets how many compiled statements the connection keeps (0 keeps none, compiling every
    /// statement for each run); statements beyond the new size are finalized at once.
    void setCachedStatements(std::size_t count);

private:
    struct Close {
        void operator()(sqlite3* handle) const noexcept;
    };

    void rollbackQuietly() noexcept;
    void rollbackToQuietly(const std::string& savepoint) noexcept;
    static std::string savepointName(std::int64_t depth);

    class StatementCache;
    struct StatementCacheDelete {
        void operator()(StatementCache* cache) const noexcept;
    };

    std::unique_ptr<sqlite3, Close> handle_;
    // Declared after the handle, so that its statements are finalized before the handle closes.
    std::unique_ptr<StatementCache, StatementCacheDelete> statements_;
    std::recursive_mutex lock_;
    std::filesystem::path path_;
    bool readOnly_ = false;
    std::int64_t transactionDepth_ = 0;
};

template <class Body> auto Database::transaction(Body&& body) -> std::invoke_result_t<Body&> {
    using Result = std::invoke_result_t<Body&>;
    std::lock_guard guard(lock_);
    if (transactionDepth_ >= 1) {
        struct Depth {
            std::int64_t& depth;
            explicit Depth(std::int64_t& d) : depth(d) { ++depth; }
            ~Depth() { --depth; }
        } depth(transactionDepth_);
        const std::string name = savepointName(transactionDepth_);
        exec("SAVEPOINT " + name + ";");
        try {
            if constexpr (std::is_void_v<Result>) {
                body();
                exec("RELEASE " + name + ";");
            } else {
                Result result = body();
                exec("RELEASE " + name + ";");
                return result;
            }
        } catch (...) {
            rollbackToQuietly(name);
            throw;
        }
    } else {
        exec("BEGIN IMMEDIATE;");
        transactionDepth_ = 1;
        try {
            if constexpr (std::is_void_v<Result>) {
                body();
                transactionDepth_ = 0;
                exec("COMMIT;");
            } else {
                Result result = body();
                transactionDepth_ = 0;
                exec("COMMIT;");
                return result;
            }
        } catch (...) {
            transactionDepth_ = 0;
            rollbackQuietly();
            throw;
        }
    }
}

}  // namespace quillmere
