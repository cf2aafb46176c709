#pragma once

#include <concepts>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

// Overwrites memory in a way the compiler may not remove.
void secure_wipe(void* data, std::size_t size) noexcept;

// Whether two buffers hold the same bytes, in time that depends only on `size` (sodium_memcmp), so a
// comparison with a secret tells nothing about where the first difference lies.
bool secure_equal(const void* a, const void* b, std::size_t size) noexcept;

// Wipes std::string contents over its whole capacity (the short-string buffer included) and empties it.
void wipe_string(std::string& s) noexcept;

// Destroys the elements first (so each can wipe what it owns), then zeroes the whole storage.
template <class T, class A> void wipe_vector(std::vector<T, A>& v) noexcept {
    v.clear();
    secure_wipe(v.data(), v.capacity() * sizeof(T));
}

// An allocator that zeroes every block before it is given back, so that growth and release of a secret
// buffer leave no copies behind.
template <class T> struct WipingAllocator {
    using value_type = T;
    WipingAllocator() noexcept = default;
    template <class U> WipingAllocator(const WipingAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        secure_wipe(p, n * sizeof(T));
        std::allocator<T>{}.deallocate(p, n);
    }
    template <class U> bool operator==(const WipingAllocator<U>&) const noexcept { return true; }
};

// Secret bytes (keys, decrypted payloads); wiped when released or reallocated.
class SecretBytes : public std::vector<unsigned char, WipingAllocator<unsigned char>> {
    using Base = std::vector<unsigned char, WipingAllocator<unsigned char>>;

public:
    using Base::Base;
    SecretBytes() = default;
    SecretBytes(const SecretBytes&) = default;
    SecretBytes& operator=(const SecretBytes&) = default;
    SecretBytes(SecretBytes&&) noexcept = default;
    SecretBytes& operator=(SecretBytes&&) noexcept = default;
    ~SecretBytes() { secure_wipe(data(), capacity()); }

    void wipe() noexcept {
        secure_wipe(data(), capacity());
        clear();
    }
    std::string_view view() const noexcept { return {reinterpret_cast<const char*>(data()), size()}; }

    // Constant time over the contents (the lengths are compared first). A template so that it is chosen
    // over std::vector's comparison for two secret buffers only.
    template <std::same_as<SecretBytes> T> friend bool operator==(const T& a, const T& b) noexcept {
        return a.size() == b.size() && secure_equal(a.data(), b.data(), a.size());
    }
};

// Secret text (passphrases, passwords, private keys, JSON that held secrets). The destructor and the
// moves wipe the short-string buffer too, which the allocator never sees.
class SecretString : public std::basic_string<char, std::char_traits<char>, WipingAllocator<char>> {
    using Base = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

public:
    using Base::Base;
    SecretString() = default;
    explicit SecretString(std::string_view s)
        : Base(s.data(), s.size()) {}
    SecretString(const SecretString&) = default;
    SecretString& operator=(const SecretString&) = default;
    SecretString(SecretString&& other) noexcept
        : Base(std::move(static_cast<Base&>(other))) {
        other.wipe();
    }
    SecretString& operator=(SecretString&& other) noexcept {
        if (this != &other) {
            wipe();
            Base::operator=(std::move(static_cast<Base&>(other)));
            other.wipe();
        }
        return *this;
    }
    ~SecretString() { secure_wipe(data(), capacity() + 1); }

    void wipe() noexcept {
        secure_wipe(data(), capacity() + 1);
        clear();
    }
    std::string_view view() const noexcept { return {data(), size()}; }

    // Constant time over the contents (the lengths are compared first); chosen over std::basic_string's
    // comparison for two secret texts. Comparisons with plain text keep the standard operators.
    template <std::same_as<SecretString> T> friend bool operator==(const T& a, const T& b) noexcept {
        return a.size() == b.size() && secure_equal(a.data(), b.data(), a.size());
    }
};

} // namespace tolvane
