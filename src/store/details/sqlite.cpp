/*
 * Wraps a SQLite connection with a small cache of prepared statements, statements that return
 * themselves to that cache when destroyed, deferred transactions that roll back unless committed,
 * and strict column readers. prepare_cached lends a cached statement, searching newest first, or
 * prepares a new one. The Statement destructor resets it, clears its bindings and gives it back,
 * where it becomes the newest entry and the oldest beyond kStatementCacheCapacity is finalized.
 * Every failure becomes the same db_error_message, so callers learn only that the database failed.
 */
#include "store/details/sqlite.h"

#include "store/job_store.h"
#include "util/text.h"

#include <algorithm>
#include <cstring>
#include <sqlite3.h>

namespace tolvaren::store::details {

namespace {

std::unexpected<UserMessage> database_failure()
{
    return std::unexpected(db_error_message());
}

Result<void> check(int code)
{
    // Any code other than SQLITE_OK becomes the one database failure; the SQLite code itself is
    // not kept.
    if (code != SQLITE_OK)
        return database_failure();
    return {};
}

} // namespace

// The statement is owned from here and handed back to `owner` on destruction, so the connection
// must outlive it.
Statement::Statement(Connection& owner, std::string sql, sqlite3_stmt* statement)
    : m_owner(&owner)
    , m_sql(std::move(sql))
    , m_statement(statement)
{
}

Statement::Statement(Statement&& other) noexcept
    : m_owner(other.m_owner)
    , m_sql(std::move(other.m_sql))
    , m_statement(std::exchange(other.m_statement, nullptr))
{
}

Statement::~Statement()
{
    if (!m_statement)
        return;
    // Reset ends a step left part-way and cleared bindings are NULL, so the next borrower starts
    // from a clean statement.
    sqlite3_reset(m_statement);
    sqlite3_clear_bindings(m_statement);
    m_owner->give_back(std::move(m_sql), m_statement);
}

Result<void> Statement::bind_text(int index, std::string_view text)
{
    // SQLITE_TRANSIENT makes SQLite copy the bytes now, so `text` need not outlive the call; the
    // explicit length allows a view that is not null-terminated.
    return check(sqlite3_bind_text64(m_statement, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Result<void> Statement::bind_optional_text(int index, std::optional<std::string> const& text)
{
    if (!text)
        return check(sqlite3_bind_null(m_statement, index));
    return bind_text(index, *text);
}

Result<void> Statement::bind_int64(int index, std::int64_t number)
{
    return check(sqlite3_bind_int64(m_statement, index, number));
}

Result<void> Statement::bind_optional_int64(int index, std::optional<std::int64_t> number)
{
    if (!number)
        return check(sqlite3_bind_null(m_statement, index));
    return bind_int64(index, *number);
}

Result<bool> Statement::step()
{
    switch (sqlite3_step(m_statement)) {
    case SQLITE_ROW:
        return true;
    case SQLITE_DONE:
        return false;
    default:
        return database_failure();
    }
}

Result<void> Statement::run()
{
    // Steps to SQLITE_DONE and discards any rows; a failing step stops the loop with the failure.
    while (TRY(step())) { }
    return {};
}

Connection::Connection(sqlite3* database)
    : m_database(database)
{
}

Connection::~Connection()
{
    // Cached statements are finalized first, because sqlite3_close refuses to close a connection
    // that still has unfinalized statements.
    for (auto& entry : m_cache)
        sqlite3_finalize(entry.statement);
    m_cache.clear();
    sqlite3_close(m_database);
}

Result<Statement> Connection::prepare_cached(std::string_view sql)
{
    auto found
        = std::find_if(m_cache.rbegin(), m_cache.rend(), [&](CacheEntry const& entry) { return entry.sql == sql; });
    if (found != m_cache.rend()) {
        auto entry = std::move(*found);
        // The entry leaves the cache while lent, so a second prepare of the same text during that
        // time prepares a fresh statement.
        m_cache.erase(std::next(found).base());
        return Statement(*this, std::move(entry.sql), entry.statement);
    }
    sqlite3_stmt* statement = nullptr;
    // A null statement with SQLITE_OK means the text held no statement (only whitespace or
    // comments), which is treated as a failure too.
    if (sqlite3_prepare_v3(
            m_database, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &statement, nullptr)
            != SQLITE_OK
        || !statement) {
        sqlite3_finalize(statement);
        return database_failure();
    }
    return Statement(*this, std::string(sql), statement);
}

void Connection::give_back(std::string sql, sqlite3_stmt* statement)
{
    // Two live copies of one SQL text (a statement used while the same text is borrowed): keep one.
    auto same = std::find_if(m_cache.begin(), m_cache.end(), [&](CacheEntry const& entry) { return entry.sql == sql; });
    if (same != m_cache.end()) {
        sqlite3_finalize(same->statement);
        m_cache.erase(same);
    }
    m_cache.push_back({ std::move(sql), statement });
    // Entries run from oldest returned to newest, so the front is the least recently returned and
    // is the one dropped.
    if (m_cache.size() > kStatementCacheCapacity) {
        sqlite3_finalize(m_cache.front().statement);
        m_cache.erase(m_cache.begin());
    }
}

Result<void> Connection::execute_batch(char const* sql)
{
    // sqlite3_exec runs every statement in `sql`, while prepare_cached prepares only the first
    // one.
    return check(sqlite3_exec(m_database, sql, nullptr, nullptr, nullptr));
}

bool Connection::in_transaction() const
{
    return sqlite3_get_autocommit(m_database) == 0;
}

Result<Transaction> Transaction::begin(Connection& connection)
{
    // DEFERRED takes no database lock until the transaction's first read or write.
    auto statement = TRY(connection.prepare_cached("BEGIN DEFERRED"));
    TRY(statement.run());
    return Transaction(connection);
}

Transaction::Transaction(Transaction&& other) noexcept
    : m_connection(other.m_connection)
    , m_done(std::exchange(other.m_done, true))
{
}

Transaction::~Transaction()
{
    // Nothing to do once committed, or when SQLite has already ended the transaction itself, so no
    // stray ROLLBACK is sent.
    if (m_done || !m_connection->in_transaction())
        return;
    // The rollback's own failure changes nothing for the caller: its message is already decided.
    if (auto statement = m_connection->prepare_cached("ROLLBACK"))
        (void)statement->run();
}

Result<void> Transaction::commit()
{
    auto statement = TRY(m_connection->prepare_cached("COMMIT"));
    TRY(statement.run());
    // Set only after COMMIT succeeds; a failed commit leaves it false, so the destructor rolls
    // back if the transaction is still open.
    m_done = true;
    return {};
}

Result<std::string> column_text(sqlite3_stmt* row, int column)
{
    // Strict: an integer, real or blob in the column is a failure, not converted to text.
    if (sqlite3_column_type(row, column) != SQLITE_TEXT)
        return database_failure();
    auto const* bytes = reinterpret_cast<char const*>(sqlite3_column_text(row, column));
    auto const size = static_cast<std::size_t>(sqlite3_column_bytes(row, column));
    // sqlite3_column_bytes called after sqlite3_column_text gives the UTF-8 length, and a null
    // pointer is read as empty text.
    std::string_view text(bytes ? bytes : "", bytes ? size : 0);
    // Stored bytes that are not valid UTF-8 fail like any other database error.
    if (!util::is_valid_utf8(text))
        return database_failure();
    return std::string(text);
}

Result<std::optional<std::string>> column_optional_text(sqlite3_stmt* row, int column)
{
    // Only NULL becomes an empty optional; other non-text types still fail inside column_text.
    if (sqlite3_column_type(row, column) == SQLITE_NULL)
        return std::optional<std::string>();
    return TRY(column_text(row, column));
}

Result<std::int64_t> column_int64(sqlite3_stmt* row, int column)
{
    // A REAL, or TEXT holding digits, fails rather than being converted.
    if (sqlite3_column_type(row, column) != SQLITE_INTEGER)
        return database_failure();
    return static_cast<std::int64_t>(sqlite3_column_int64(row, column));
}

Result<std::optional<std::int64_t>> column_optional_int64(sqlite3_stmt* row, int column)
{
    if (sqlite3_column_type(row, column) == SQLITE_NULL)
        return std::optional<std::int64_t>();
    return TRY(column_int64(row, column));
}

} // namespace tolvaren::store::details
