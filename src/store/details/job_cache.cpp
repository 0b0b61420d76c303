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
    , m_chunks(std::make_shared<ItemsJsonChunks>())
{
    std::vector<std::string> texts;
    texts.reserve(items.size());
    columns.items.clear();
    columns.items.reserve(items.size());
    m_positions.reserve(items.size());
    for (auto& placed : items) {
        texts.push_back(item_text(placed.item));
        m_slots.emplace(placed.item.item_id, columns.items.size());
        m_positions.push_back(placed.position);
        columns.items.push_back(std::move(placed.item));
    }
    m_record = std::make_shared<JobRecord>(std::move(columns));
    rechunk(0, std::move(texts));
}

JobRecord& CachedJob::writable_record()
{
    return unshared(m_record);
}

std::string& CachedJob::writable_chunk(std::size_t chunk)
{
    return unshared(unshared(m_chunks)[chunk]);
}

void CachedJob::set_job_columns(JobRecord&& columns)
{
    auto& record = writable_record();
    columns.items = std::move(record.items);
    record = std::move(columns);
}

std::size_t CachedJob::start_of(std::size_t index) const
{
    return index % kItemsPerChunk == 0 ? 0 : m_ends[index - 1] + 1; // the run's start, or after the comma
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

// Item `index` keeps its place: only the texts after it in its run move.
void CachedJob::replace_text(std::size_t index, std::string const& text)
{
    auto& chunk = writable_chunk(index / kItemsPerChunk);
    auto const start = start_of(index);
    auto const old_length = m_ends[index] - start;
    chunk.replace(start, old_length, text);
    auto const delta = static_cast<std::ptrdiff_t>(text.size()) - static_cast<std::ptrdiff_t>(old_length);
    auto const run_end = std::min(m_ends.size(), (index / kItemsPerChunk + 1) * kItemsPerChunk);
    for (auto i = index; i < run_end; ++i)
        m_ends[i] = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(m_ends[i]) + delta);
}

// The texts of the items from `first` (the start of a run) to the end, as they stand.
std::vector<std::string> CachedJob::texts_from(std::size_t first) const
{
    std::vector<std::string> texts;
    texts.reserve(m_ends.size() - first);
    for (auto i = first; i < m_ends.size(); ++i) {
        auto const& chunk = *(*m_chunks)[i / kItemsPerChunk];
        auto const start = start_of(i);
        texts.emplace_back(chunk, start, m_ends[i] - start);
    }
    return texts;
}

// The runs from the one that starts at item `first` are made again from `texts`, the texts of the
// items from there to the end; the runs before it stay as they are, shared or not.
void CachedJob::rechunk(std::size_t first, std::vector<std::string> texts)
{
    auto& chunks = unshared(m_chunks);
    chunks.resize(first / kItemsPerChunk);
    m_ends.resize(first);
    for (std::size_t i = 0; i < texts.size(); i += kItemsPerChunk) {
        auto chunk = std::make_shared<std::string>();
        for (auto j = i; j < std::min(texts.size(), i + kItemsPerChunk); ++j) {
            if (j != i)
                chunk->push_back(',');
            chunk->append(texts[j]);
            m_ends.push_back(chunk->size());
        }
        chunks.push_back(std::move(chunk));
    }
}

void CachedJob::reindex(std::size_t from)
{
    auto const& items = m_record->items;
    for (auto i = from; i < items.size(); ++i)
        m_slots[items[i].item_id] = i;
}

void CachedJob::put_item(PlacedItem&& placed)
{
    auto const count = m_positions.size();
    auto const found = m_slots.find(placed.item.item_id);
    auto const old = found == m_slots.end() ? count : found->second;
    if (old < count && m_positions[old] == placed.position) {
        replace_text(old, item_text(placed.item));
        writable_record().items[old] = std::move(placed.item);
        return;
    }
    // Its place among the others; found among them as they are, the old one included, it is one less
    // once the old one is gone from before it.
    auto index = place_for(placed);
    if (old < count && index > old)
        --index;
    auto text = item_text(placed.item);
    auto& record = writable_record();
    if (old == count && index == count && count % kItemsPerChunk != 0) {
        // A new item after all others, in the last run, which has room: one text appended there.
        auto& chunk = writable_chunk(count / kItemsPerChunk);
        chunk.push_back(',');
        chunk.append(text);
        m_ends.push_back(chunk.size());
    } else {
        // Every run from the first text that moves is made again.
        auto const first = std::min(index, old) / kItemsPerChunk * kItemsPerChunk;
        auto texts = texts_from(first);
        if (old < count)
            texts.erase(texts.begin() + static_cast<std::ptrdiff_t>(old - first));
        texts.insert(texts.begin() + static_cast<std::ptrdiff_t>(index - first), std::move(text));
        rechunk(first, std::move(texts));
    }
    if (old < count) {
        record.items.erase(record.items.begin() + static_cast<std::ptrdiff_t>(old));
        m_positions.erase(m_positions.begin() + static_cast<std::ptrdiff_t>(old));
    }
    record.items.insert(record.items.begin() + static_cast<std::ptrdiff_t>(index), std::move(placed.item));
    m_positions.insert(m_positions.begin() + static_cast<std::ptrdiff_t>(index), placed.position);
    reindex(std::min(index, old));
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
    return StoredJob(m_record, m_chunks);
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
