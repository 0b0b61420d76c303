// Secure zeroing of secrets, and a small owning buffer for them. Every secret the client holds (the
// Key, the device secret, session and signing keys, intermediate key material) is overwritten with
// zeros before its memory is given back, over the whole allocation and not only the used part.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvaren::util {

// Zeroes `size` bytes in a way the compiler may not optimise away (OPENSSL_cleanse).
void secure_wipe(void* data, std::size_t size);

// Zeroes the whole capacity of the string, then empties it.
void wipe_string(std::string& text);
// Zeroes the whole capacity of the vector, then empties it.
void wipe_bytes(std::vector<std::uint8_t>& bytes);

template<std::size_t N> void wipe_array(std::array<std::uint8_t, N>& bytes)
{
    secure_wipe(bytes.data(), bytes.size());
}

// Wipes a string it does not own when the scope ends, on every path out of it.
class WipeOnExit {
public:
    explicit WipeOnExit(std::string& text)
        : m_text(text)
    {
    }
    ~WipeOnExit() { wipe_string(m_text); }
    WipeOnExit(WipeOnExit const&) = delete;
    WipeOnExit& operator=(WipeOnExit const&) = delete;

private:
    std::string& m_text;
};

// The standard allocator, except that every block is wiped before it is given back: for containers
// that grow while they may hold a secret (a connection's read buffer, a response body), where each
// growth would otherwise free an unwiped copy.
template<typename T> struct WipingAllocator : std::allocator<T> {
    using value_type = T;
    template<typename U> struct rebind {
        using other = WipingAllocator<U>;
    };
    WipingAllocator() = default;
    template<typename U> WipingAllocator(WipingAllocator<U> const&) noexcept { }
    void deallocate(T* block, std::size_t count)
    {
        secure_wipe(block, count * sizeof(T));
        std::allocator<T>::deallocate(block, count);
    }
    template<typename U> bool operator==(WipingAllocator<U> const&) const noexcept { return true; }
};

// An owning byte buffer for secrets. Growing moves the bytes into a larger allocation and wipes the
// old one, so no unwiped copy is left behind; the destructor wipes the whole capacity. Move-only.
class SecretBuffer {
public:
    SecretBuffer() = default;
    explicit SecretBuffer(std::size_t capacity);
    static SecretBuffer copy_of(std::string_view bytes);
    ~SecretBuffer();
    SecretBuffer(SecretBuffer&& other) noexcept;
    SecretBuffer& operator=(SecretBuffer&& other) noexcept;
    SecretBuffer(SecretBuffer const&) = delete;
    SecretBuffer& operator=(SecretBuffer const&) = delete;

    void append(std::string_view bytes);
    void append(std::span<std::uint8_t const> bytes);
    // Grows or shrinks the used part; new bytes are zero.
    void resize(std::size_t size);
    void reserve(std::size_t capacity);
    // Wipes everything and keeps the allocation.
    void clear();

    std::uint8_t* data() { return m_data; }
    std::uint8_t const* data() const { return m_data; }
    std::size_t size() const { return m_size; }
    std::size_t capacity() const { return m_capacity; }
    bool empty() const { return m_size == 0; }
    std::string_view view() const { return { reinterpret_cast<char const*>(m_data), m_size }; }
    std::span<std::uint8_t const> bytes() const { return { m_data, m_size }; }

private:
    void release();
    std::uint8_t* m_data { nullptr };
    std::size_t m_size { 0 };
    std::size_t m_capacity { 0 };
};

} // namespace tolvaren::util
