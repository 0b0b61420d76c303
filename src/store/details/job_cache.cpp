#include "store/details/job_cache.h"

#include "store/details/sqlite.h"

#include <algorithm>
#include <atomic>
#include <sqlite3.h>

namespace tolvaren::store::details {

namespace {

// The items statement's order: items with a position first, by position, then those without; ties
// by item id in byte order (SQLite's BINARY collation, as std::string compares).
bool ordered_before(std::optional<std::int64_t> const& position, std::string const& item_id,
    std::optional<std::int64_t> const& other_position, std::string const& other_item_id)
{
    if (position.has_value() != other_position.has_value())
        return position.has_value();
    if (position && *position != *other_position)
        return *position < *other_position;
    return item_id < other_item_id;
}

std::string item_text(JobItemRecord const& item)
{
    util::json::Writer writer;
    write_job_item(writer, item);
    return writer.take();
}

// Another holder may have dropped its share on another thread just now; its reads of the shared
// value happen before the change that follows.
template<typename T> T& unshared(std::shared_ptr<T>& value)
{
    if (value.use_count() == 1)
        std::atomic_thread_fence(std::memory_order_acquire);
    else
        value = std::make_shared<T>(*value);
    return *value;
}

} // namespace

CachedJob::CachedJob(std::string owner_scope, JobRecord columns, std::vector<PlacedItem> items)
    : m_owner_scope(std::move(owner_scope))
{
    auto json = std::make_shared<std::string>("[");
    columns.items.clear();
    columns.items.reserve(items.size());
    m_positions.reserve(items.size());
    m_ends.reserve(items.size());
    for (auto& placed : items) {
        if (!columns.items.empty())
            json->push_back(',');
        json->append(item_text(placed.item));
        m_ends.push_back(json->size());
        m_slots.emplace(placed.item.item_id, columns.items.size());
        m_positions.push_back(placed.position);
        columns.items.push_back(std::move(placed.item));
    }
    json->push_back(']');
    m_items_json = std::move(json);
    m_record = std::make_shared<JobRecord>(std::move(columns));
}

JobRecord& CachedJob::writable_record()
{
    return unshared(m_record);
}

std::string& CachedJob::writable_items_json()
{
    return unshared(m_items_json);
}

void CachedJob::set_job_columns(JobRecord&& columns)
{
    auto& record = writable_record();
    columns.items = std::move(record.items);
    record = std::move(columns);
}

std::size_t CachedJob::start_of(std::size_t index) const
{
    return index == 0 ? 1 : m_ends[index - 1] + 1; // after "[" or after the comma
}

std::size_t CachedJob::place_for(PlacedItem const& placed) const
{
    auto const& items = m_record->items;
    std::size_t low = 0, high = items.size();
    while (low < high) {
        auto const middle = (low + high) / 2;
        if (ordered_before(m_positions[middle], items[middle].item_id, placed.position, placed.item.item_id))
            low = middle + 1;
        else
            high = middle;
    }
    return low;
}

void CachedJob::shift_ends(std::size_t from, std::ptrdiff_t delta)
{
    for (auto i = from; i < m_ends.size(); ++i)
        m_ends[i] = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(m_ends[i]) + delta);
}

void CachedJob::reindex(std::size_t from)
{
    auto const& items = m_record->items;
    for (auto i = from; i < items.size(); ++i)
        m_slots[items[i].item_id] = i;
}

void CachedJob::erase_at(std::size_t index)
{
    auto& json = writable_items_json();
    auto& record = writable_record();
    auto const count = m_ends.size();
    if (count == 1) {
        json = "[]";
    } else if (index + 1 < count) {
        auto const start = start_of(index);
        auto const length = m_ends[index] + 1 - start; // the text and the comma after it
        json.erase(start, length);
        shift_ends(index + 1, -static_cast<std::ptrdiff_t>(length));
    } else {
        auto const start = m_ends[index - 1]; // the comma before the text, and the text
        json.erase(start, m_ends[index] - start);
    }
    m_slots.erase(record.items[index].item_id);
    record.items.erase(record.items.begin() + static_cast<std::ptrdiff_t>(index));
    m_positions.erase(m_positions.begin() + static_cast<std::ptrdiff_t>(index));
    m_ends.erase(m_ends.begin() + static_cast<std::ptrdiff_t>(index));
    reindex(index);
}

void CachedJob::insert_at(std::size_t index, PlacedItem&& placed)
{
    auto& json = writable_items_json();
    auto& record = writable_record();
    auto const text = item_text(placed.item);
    auto const count = m_ends.size();
    std::size_t end;
    if (count == 0) {
        json = "[" + text + "]";
        end = 1 + text.size();
    } else if (index < count) {
        auto const start = start_of(index);
        json.insert(start, text + ",");
        end = start + text.size();
        shift_ends(index, static_cast<std::ptrdiff_t>(text.size() + 1));
    } else {
        auto const start = m_ends[count - 1];
        json.insert(start, "," + text);
        end = start + 1 + text.size();
    }
    m_ends.insert(m_ends.begin() + static_cast<std::ptrdiff_t>(index), end);
    m_positions.insert(m_positions.begin() + static_cast<std::ptrdiff_t>(index), placed.position);
    record.items.insert(record.items.begin() + static_cast<std::ptrdiff_t>(index), std::move(placed.item));
    reindex(index);
}

void CachedJob::put_item(PlacedItem&& placed)
{
    auto found = m_slots.find(placed.item.item_id);
    if (found != m_slots.end()) {
        auto const index = found->second;
        if (m_positions[index] == placed.position) {
            auto const text = item_text(placed.item);
            auto& json = writable_items_json();
            auto const start = start_of(index);
            auto const old_length = m_ends[index] - start;
            json.replace(start, old_length, text);
            shift_ends(index, static_cast<std::ptrdiff_t>(text.size()) - static_cast<std::ptrdiff_t>(old_length));
            writable_record().items[index] = std::move(placed.item);
            return;
        }
        erase_at(index);
    }
    auto const index = place_for(placed);
    insert_at(index, std::move(placed));
}

std::optional<std::optional<std::int64_t>> CachedJob::position_of(std::string const& item_id) const
{
    auto const found = m_slots.find(item_id);
    if (found == m_slots.end())
        return std::nullopt;
    return m_positions[found->second];
}

StoredJob CachedJob::share() const
{
    return StoredJob(m_record, m_items_json);
}

std::shared_ptr<CachedJob> JobCache::find(std::string_view job_id, std::string_view owner_scope)
{
    auto found = std::find_if(
        m_entries.begin(), m_entries.end(), [&](auto const& entry) { return entry->job_id() == job_id; });
    if (found == m_entries.end() || (*found)->owner_scope() != owner_scope)
        return nullptr;
    std::rotate(found, found + 1, m_entries.end());
    return m_entries.back();
}

CachedJob& JobCache::put(CachedJob&& job)
{
    erase(job.job_id());
    if (m_entries.size() == kCapacity)
        m_entries.erase(m_entries.begin());
    m_entries.push_back(std::make_shared<CachedJob>(std::move(job)));
    return *m_entries.back();
}

void JobCache::erase(std::string_view job_id)
{
    std::erase_if(m_entries, [&](auto const& entry) { return entry->job_id() == job_id; });
}

void JobCache::check_own_changes(Connection const& connection)
{
    if (m_total_changes != sqlite3_total_changes64(connection.get()))
        m_entries.clear();
}

void JobCache::note_own_changes(Connection const& connection)
{
    m_total_changes = sqlite3_total_changes64(connection.get());
}

Result<void> JobCache::check_data_version(Connection& connection)
{
    auto statement = TRY(connection.prepare_cached("PRAGMA data_version"));
    if (!TRY(statement.step()))
        return fail(db_error_message());
    auto const version = TRY(column_int64(statement.get(), 0));
    if (m_data_version != version)
        m_entries.clear();
    m_data_version = version;
    return {};
}

} // namespace tolvaren::store::details
