/*
 * Zeroes secret memory through OPENSSL_cleanse and keeps SecretBuffer, a move-only heap byte
 * array. release is the only place that frees the array, and it wipes the whole capacity first.
 * The destructor, move assignment and reserve all go through it, and append and resize grow only
 * through reserve, so no allocation is freed unwiped.
 */
#include "util/wipe.h"

#include <algorithm>
#include <cstring>
#include <openssl/crypto.h>
#include <utility>

namespace tolvaren::util {

void secure_wipe(void* data, std::size_t size)
{
    // A null pointer or zero size does nothing, so clear on a default-constructed buffer is
    // harmless.
    if (data && size > 0)
        OPENSSL_cleanse(data, size);
}

void wipe_string(std::string& text)
{
    // The buffer holds capacity() characters plus the terminator; small strings live inside the object.
    secure_wipe(text.data(), text.capacity());
    text.clear();
}

void wipe_bytes(std::vector<std::uint8_t>& bytes)
{
    // Capacity rather than size, so bytes left beyond size() by earlier use are zeroed too.
    secure_wipe(bytes.data(), bytes.capacity());
    bytes.clear();
}

SecretBuffer::SecretBuffer(std::size_t capacity)
{
    reserve(capacity);
}

SecretBuffer SecretBuffer::copy_of(std::string_view bytes)
{
    SecretBuffer buffer(bytes.size());
    buffer.append(bytes);
    return buffer;
}

SecretBuffer::~SecretBuffer()
{
    release();
}

SecretBuffer::SecretBuffer(SecretBuffer&& other) noexcept
    : m_data(std::exchange(other.m_data, nullptr))
    , m_size(std::exchange(other.m_size, 0))
    , m_capacity(std::exchange(other.m_capacity, 0))
{
}

SecretBuffer& SecretBuffer::operator=(SecretBuffer&& other) noexcept
{
    // Without this check, release would free the very array this object then takes back from
    // itself.
    if (this != &other) {
        release();
        m_data = std::exchange(other.m_data, nullptr);
        m_size = std::exchange(other.m_size, 0);
        m_capacity = std::exchange(other.m_capacity, 0);
    }
    return *this;
}

void SecretBuffer::release()
{
    if (m_data) {
        secure_wipe(m_data, m_capacity);
        delete[] m_data;
    }
    m_data = nullptr;
    m_size = 0;
    m_capacity = 0;
}

void SecretBuffer::reserve(std::size_t capacity)
{
    if (capacity <= m_capacity)
        return;
    // The new allocation is zeroed past m_size, and m_size is saved because release resets it to
    // zero.
    auto* grown = new std::uint8_t[capacity];
    if (m_size > 0)
        std::memcpy(grown, m_data, m_size);
    std::memset(grown + m_size, 0, capacity - m_size);
    auto size = m_size;
    release();
    m_data = grown;
    m_size = size;
    m_capacity = capacity;
}

void SecretBuffer::append(std::string_view bytes)
{
    if (bytes.empty())
        return;
    if (m_size + bytes.size() > m_capacity)
        reserve(std::max(m_capacity * 2, m_size + bytes.size()));
    std::memcpy(m_data + m_size, bytes.data(), bytes.size());
    m_size += bytes.size();
}

void SecretBuffer::append(std::span<std::uint8_t const> bytes)
{
    append(std::string_view(reinterpret_cast<char const*>(bytes.data()), bytes.size()));
}

void SecretBuffer::resize(std::size_t size)
{
    if (size > m_capacity)
        reserve(size);
    // Shrinking wipes the dropped tail; growing zeroes the added bytes.
    if (size < m_size)
        secure_wipe(m_data + size, m_size - size);
    else if (size > m_size)
        std::memset(m_data + m_size, 0, size - m_size);
    m_size = size;
}

void SecretBuffer::clear()
{
    // Wipes the full capacity, not just m_size, while m_data and m_capacity stay as they were.
    secure_wipe(m_data, m_capacity);
    m_size = 0;
}

} // namespace tolvaren::util
