#include "QuillmereCore/SQL/Database.hpp"

#include <sqlite3.h>
#include <sys/statvfs.h>

#include <chrono>
#include <list>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "QuillmereCore/System/PrivateFiles.hpp"

namespace quillmere {

namespace {

struct Finalize {
    void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, Finalize>;

// Makes SQLite copy bound texts and bytes at bind time, so arguments need not outlive the bind.
const sqlite3_destructor_type transient = SQLITE_TRANSIENT;

void bind(sqlite3_stmt* s, const Arguments& args) {
    int position = 1;
    for (const Argument& arg : args) {
        const SQLValue& v = arg.value();
        switch (v.kind()) {
        case SQLValue::Kind::int_:
            sqlite3_bind_int64(s, position, *v.intValue());
            break;
        case SQLValue::Kind::double_:
            sqlite3_bind_double(s, position, *v.doubleValue());
            break;
        case SQLValue::Kind::text:
            // Bound by its byte length, so that a NUL inside the text is kept rather than
            // ending it there.
            sqlite3_bind_text64(s, position, v.textValue()->data(), v.textValue()->size(),
                                transient, SQLITE_UTF8);
            break;
        case SQLValue::Kind::blob: {
            // An empty vector may have no storage, and a null pointer would bind NULL.
            static const std::uint8_t none = 0;
            const Blob& bytes = *v.blobValue();
            sqlite3_bind_blob64(s, position, bytes.empty() ? &none : bytes.data(), bytes.size(),
                                transient);
            break;
        }
        case SQLValue::Kind::null:
            sqlite3_bind_null(s, position);
            break;
        }
        ++position;
    }
}

Statement compile(sqlite3* handle, const std::string& sql) {
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(handle, sql.c_str(), -1, &raw, nullptr);
    Statement statement(raw);
    if (rc != SQLITE_OK || !statement)
        throw DBError::prepare(sqlite3_errmsg(handle), sql, sqlite3_extended_errcode(handle));
    return statement;
}

SQLValue columnValue(sqlite3_stmt* s, int column) {
    switch (sqlite3_column_type(s, column)) {
    case SQLITE_INTEGER:
        return SQLValue::int_(sqlite3_column_int64(s, column));
    case SQLITE_FLOAT:
        return SQLValue::double_(sqlite3_column_double(s, column));
    case SQLITE_TEXT: {
        auto text = reinterpret_cast<const char*>(sqlite3_column_text(s, column));
        int length = sqlite3_column_bytes(s, column);
        return SQLValue::text(text ? std::string(text, static_cast<std::size_t>(length))
                                   : std::string());
    }
    case SQLITE_BLOB: {
        auto bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(s, column));
        int length = sqlite3_column_bytes(s, column);
        return SQLValue::blob(bytes ? Blob(bytes, bytes + length) : Blob());
    }
    default:
        return SQLValue::null();
    }
}

bool onReadOnlyFileSystem(const std::filesystem::path& path) {
    struct statvfs info {};
    const auto folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    return ::statvfs(folder.c_str(), &info) == 0 && (info.f_flag & ST_RDONLY) != 0;
}

// Every byte outside the URI's plain characters is escaped, so that "?", "#" and "%" in a folder
// name stay part of the path.
std::string immutableURI(const std::filesystem::path& path) {
    static const char hex[] = "0123456789ABCDEF";
    std::string uri = "file:";
    const auto absolute = std::filesystem::absolute(path);
    for (unsigned char c : absolute.native()) {
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
            c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
            uri += static_cast<char>(c);
        } else {
            uri += '%';
            uri += hex[c >> 4];
            uri += hex[c & 0xF];
        }
    }
    return uri + "?immutable=1";
}

}  // namespace

namespace {

/// Steps a compiled statement, handing each row to `visit`, which may take it over; `sql` names
/// the statement in errors.
void stepRows(sqlite3* handle, sqlite3_stmt* s, const std::string& sql,
              const std::function<void(Row&)>& visit) {
    // The columns are read once the first row is there: a statement kept from an earlier run is
    // compiled again inside its first step when the schema has changed since, and its columns
    // may have changed with it.
    int columns = -1;
    std::vector<std::string> names;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        if (columns < 0) {
            columns = sqlite3_column_count(s);
            names.reserve(static_cast<std::size_t>(columns));
            for (int i = 0; i < columns; ++i) {
                const char* name = sqlite3_column_name(s, i);
                names.emplace_back(name ? name : "");
            }
        }
        Row row;
        for (int i = 0; i < columns; ++i)
            row.values.insert_or_assign(names[static_cast<std::size_t>(i)], columnValue(s, i));
        visit(row);
    }
    if (rc != SQLITE_DONE)
        throw DBError::step(sqlite3_errmsg(handle), sql, sqlite3_extended_errcode(handle));
}

/// Steps a compiled statement, handing each row's values by position to `visit`; `sql` names
/// the statement in errors.
void stepValues(sqlite3* handle, sqlite3_stmt* s, const std::string& sql,
                const std::function<void(std::vector<SQLValue>&)>& visit) {
    std::vector<SQLValue> values;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        // Counted at each row, as in `stepRows`: a statement compiled again in its first step
        // may have other columns. A visit may also have moved the vector itself away.
        const int columns = sqlite3_column_count(s);
        values.resize(static_cast<std::size_t>(columns));
        for (int i = 0; i < columns; ++i)
            values[static_cast<std::size_t>(i)] = columnValue(s, i);
        visit(values);
    }
    if (rc != SQLITE_DONE)
        throw DBError::step(sqlite3_errmsg(handle), sql, sqlite3_extended_errcode(handle));
}

}  // namespace

/// The compiled statements of one connection, most recently used first. A statement is taken
/// out of the cache while it runs, so that a statement run from inside another's visit (the
/// same SQL included) gets one of its own; it goes back reset and unbound.
class Database::StatementCache {
public:
    explicit StatementCache(std::size_t capacity) : capacity_(capacity) {}

    /// The statement for `sql`, from the cache or newly compiled; throws `DBError` of kind
    /// `prepare`.
    Statement take(sqlite3* handle, const std::string& sql) {
        if (auto it = index_.find(sql); it != index_.end()) {
            const auto node = it->second;
            Statement statement = std::move(node->second);
            index_.erase(it);
            order_.erase(node);
            return statement;
        }
        return compileCounted(handle, sql);
    }

    /// A newly compiled statement for `sql`, counted in the statistics.
    Statement compileCounted(sqlite3* handle, const std::string& sql) {
        const auto started = std::chrono::steady_clock::now();
        Statement statement = compile(handle, sql);
        ++statistics_.compiled;
        statistics_.compileSeconds +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        return statement;
    }

    /// Keeps `statement` for the next run of `sql`, unless the cache holds one already or is
    /// full of more recent ones; otherwise it is finalized.
    void giveBack(std::string sql, Statement statement) noexcept {
        sqlite3_reset(statement.get());
        sqlite3_clear_bindings(statement.get());
        if (capacity_ == 0 || index_.contains(sql))
            return;
        try {
            order_.emplace_front(std::move(sql), std::move(statement));
            index_.emplace(order_.front().first, order_.begin());
        } catch (...) {
            // Out of memory: the statement is simply compiled again next time.
            if (!order_.empty() && !index_.contains(order_.front().first))
                order_.pop_front();
            return;
        }
        trim();
    }

    void resize(std::size_t capacity) {
        capacity_ = capacity;
        trim();
    }

    const Statistics& statistics() const { return statistics_; }

private:
    void trim() noexcept {
        while (order_.size() > capacity_) {
            index_.erase(order_.back().first);
            order_.pop_back();
        }
    }

    std::size_t capacity_;
    Statistics statistics_;
    std::list<std::pair<std::string, Statement>> order_;
    // Keys are views of the texts held in `order_`, whose nodes never move.
    std::unordered_map<std::string_view, std::list<std::pair<std::string, Statement>>::iterator>
        index_;
};

void Database::StatementCacheDelete::operator()(StatementCache* cache) const noexcept {
    std::default_delete<StatementCache>()(cache);
}

namespace {

/// A statement taken from the cache for one run, with its arguments bound; it goes back when
/// the run ends, however it ends.
template <class Cache> class Lease {
public:
    Lease(Cache& cache, sqlite3* handle, std::string_view sql, const Arguments& args)
        : cache_(cache), sql_(sql), statement_(cache.take(handle, sql_)) {
        bind(statement_.get(), args);
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { cache_.giveBack(std::move(sql_), std::move(statement_)); }

    sqlite3_stmt* get() const { return statement_.get(); }
    const std::string& sql() const { return sql_; }

private:
    Cache& cache_;
    std::string sql_;
    Statement statement_;
};

}  // namespace

void Database::Close::operator()(sqlite3* handle) const noexcept { sqlite3_close_v2(handle); }

Database::Database(const std::filesystem::path& path, bool readOnly)
    : path_(path), readOnly_(readOnly) {
    const int flags = readOnly ? SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX
                               : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
    // SQLite would create a new file under the umask, and its journal files take the file's
    // mode: made first for the owner alone, the library stays private.
    const std::string& name = path.native();
    if (!readOnly && !name.empty() && name.front() != ':' && !name.starts_with("file:"))
        privateFiles::createFile(path);
    // A library in write-ahead mode cannot be read where its "-shm" file cannot be made: on a
    // read-only file system nothing can change the file under us, so it is read as immutable.
    // Without a "-wal" file no connection has the library open, and a reader would leave the
    // two files behind: a look that must change nothing reads the file as it stands too.
    std::error_code walError;
    const bool immutable =
        readOnly && (onReadOnlyFileSystem(path) ||
                     (!name.empty() && name.front() != ':' && !name.starts_with("file:") &&
                      !std::filesystem::exists(name + "-wal", walError) && !walError));
    const std::string target = immutable ? immutableURI(path) : path.native();
    sqlite3* raw = nullptr;
    int rc =
        sqlite3_open_v2(target.c_str(), &raw, flags | (immutable ? SQLITE_OPEN_URI : 0), nullptr);
    std::unique_ptr<sqlite3, Close> handle(raw);
    if (rc != SQLITE_OK || !handle) {
        std::string message = handle ? sqlite3_errmsg(handle.get()) : "rc=" + std::to_string(rc);
        throw DBError::open(message + " (" + path.string() + ")",
                            handle ? sqlite3_extended_errcode(handle.get()) : rc);
    }
    sqlite3_busy_timeout(handle.get(), 5000);
    handle_ = std::move(handle);
    statements_.reset(new StatementCache(defaultCachedStatements));
    // A failing pragma throws out of the constructor; `handle_` then closes the connection.
    exec(readOnly ? "PRAGMA query_only=ON;"
                  : "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;");
}

Database::~Database() = default;

void Database::exec(std::string_view sql) {
    std::lock_guard guard(lock_);
    const std::string text(sql);
    char* error = nullptr;
    int rc = sqlite3_exec(handle_.get(), text.c_str(), nullptr, nullptr, &error);
    if (rc != SQLITE_OK) {
        std::string message = error ? error : sqlite3_errmsg(handle_.get());
        sqlite3_free(error);
        throw DBError::step(std::move(message), text, sqlite3_extended_errcode(handle_.get()));
    }
}

std::vector<Row> Database::query(std::string_view sql, const Arguments& args) {
    std::lock_guard guard(lock_);
    std::vector<Row> rows;
    Lease statement(*statements_, handle_.get(), sql, args);
    stepRows(handle_.get(), statement.get(), statement.sql(),
             [&rows](Row& row) { rows.push_back(std::move(row)); });
    return rows;
}

void Database::each(std::string_view sql, const Arguments& args,
                    const std::function<void(const Row&)>& visit) {
    std::lock_guard guard(lock_);
    Lease statement(*statements_, handle_.get(), sql, args);
    stepRows(handle_.get(), statement.get(), statement.sql(), [&visit](Row& row) { visit(row); });
}

void Database::eachValues(std::string_view sql, const Arguments& args,
                          const std::function<void(std::vector<SQLValue>&)>& visit) {
    std::lock_guard guard(lock_);
    Lease statement(*statements_, handle_.get(), sql, args);
    stepValues(handle_.get(), statement.get(), statement.sql(), visit);
}

std::vector<std::int64_t> Database::integers(std::string_view sql, const Arguments& args) {
    std::lock_guard guard(lock_);
    Lease statement(*statements_, handle_.get(), sql, args);
    sqlite3_stmt* s = statement.get();
    std::vector<std::int64_t> out;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW)
        if (sqlite3_column_type(s, 0) == SQLITE_INTEGER)
            out.push_back(sqlite3_column_int64(s, 0));
    if (rc != SQLITE_DONE)
        throw DBError::step(sqlite3_errmsg(handle_.get()), statement.sql(),
                            sqlite3_extended_errcode(handle_.get()));
    return out;
}

std::int64_t Database::execute(std::string_view sql, const Arguments& args) {
    std::lock_guard guard(lock_);
    Lease statement(*statements_, handle_.get(), sql, args);
    int rc;
    while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE)
        throw DBError::step(sqlite3_errmsg(handle_.get()), statement.sql(),
                            sqlite3_extended_errcode(handle_.get()));
    return sqlite3_changes(handle_.get());
}

Database::Prepared Database::prepare(std::string_view sql) {
    std::lock_guard guard(lock_);
    std::string text(sql);
    Statement statement = statements_->compileCounted(handle_.get(), text);
    return Prepared(*this, statement.release(), std::move(text));
}

Database::Prepared::Prepared(Prepared&& other) noexcept
    : db_(other.db_), statement_(other.statement_), sql_(std::move(other.sql_)) {
    other.statement_ = nullptr;
}

Database::Prepared::~Prepared() {
    if (statement_) {
        std::lock_guard guard(db_->lock_);
        sqlite3_finalize(statement_);
    }
}

std::int64_t Database::Prepared::execute(const Arguments& args) {
    std::lock_guard guard(db_->lock_);
    sqlite3* handle = db_->handle_.get();
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
    bind(statement_, args);
    int rc;
    while ((rc = sqlite3_step(statement_)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) {
        DBError error =
            DBError::step(sqlite3_errmsg(handle), sql_, sqlite3_extended_errcode(handle));
        sqlite3_reset(statement_);
        throw error;
    }
    const std::int64_t changed = sqlite3_changes(handle);
    sqlite3_reset(statement_);
    return changed;
}

std::vector<std::int64_t> Database::Prepared::integers(const Arguments& args) {
    std::lock_guard guard(db_->lock_);
    sqlite3* handle = db_->handle_.get();
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
    bind(statement_, args);
    std::vector<std::int64_t> out;
    int rc;
    while ((rc = sqlite3_step(statement_)) == SQLITE_ROW)
        if (sqlite3_column_type(statement_, 0) == SQLITE_INTEGER)
            out.push_back(sqlite3_column_int64(statement_, 0));
    if (rc != SQLITE_DONE) {
        DBError error =
            DBError::step(sqlite3_errmsg(handle), sql_, sqlite3_extended_errcode(handle));
        sqlite3_reset(statement_);
        throw error;
    }
    sqlite3_reset(statement_);
    return out;
}

void Database::Prepared::eachValues(const Arguments& args,
                                    const std::function<void(std::vector<SQLValue>&)>& visit) {
    std::lock_guard guard(db_->lock_);
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
    bind(statement_, args);
    try {
        stepValues(db_->handle_.get(), statement_, sql_, visit);
    } catch (...) {
        sqlite3_reset(statement_);
        throw;
    }
    sqlite3_reset(statement_);
}

std::int64_t Database::lastInsertRowID() {
    std::lock_guard guard(lock_);
    return sqlite3_last_insert_rowid(handle_.get());
}

Database::Statistics Database::statistics() {
    std::lock_guard guard(lock_);
    return statements_->statistics();
}

void Database::setCachedStatements(std::size_t count) {
    std::lock_guard guard(lock_);
    statements_->resize(count);
}

std::string Database::placeholders(std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i)
        text += i == 0 ? "?" : ",?";
    return text;
}

std::int64_t Database::transactionDepth() {
    std::lock_guard guard(lock_);
    return transactionDepth_;
}

std::string Database::savepointName(std::int64_t depth) {
    return "quillmere_nested_" + std::to_string(depth);
}

void Database::rollbackToQuietly(const std::string& savepoint) noexcept {
    try {
        // Undoes the inner statements and closes the savepoint; the outer transaction goes on.
        exec("ROLLBACK TO " + savepoint + "; RELEASE " + savepoint + ";");
    } catch (...) {
        // The error that ended the inner body is the one worth reporting.
    }
}

void Database::rollbackQuietly() noexcept {
    try {
        exec("ROLLBACK;");
    } catch (...) {
        // The error that ended the transaction is the one worth reporting.
    }
}

}  // namespace quillmere
