#pragma once
// Key material in libsodium's guarded heap: guard pages, a canary, locked
// pages, no access between uses, zeroed on release.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <span>
#include <vector>

#include "util/result.hpp"

namespace tez::vault {

// Fails when libsodium cannot be initialised.
Status ensure_sodium();

// Wipes its memory before handing it back, for plaintext that is not key material.
template <class T>
struct ZeroingAllocator {
    using value_type = T;
    ZeroingAllocator() = default;
    template <class U>
    ZeroingAllocator(const ZeroingAllocator<U>&) {}
    T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, std::size_t n);
    template <class U>
    bool operator==(const ZeroingAllocator<U>&) const { return true; }
};

void secure_zero(void* p, std::size_t n);

template <class T>
void ZeroingAllocator<T>::deallocate(T* p, std::size_t n) {
    secure_zero(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
}

using SecureBytes = std::vector<std::uint8_t, ZeroingAllocator<std::uint8_t>>;

class GuardedKey {
public:
    static constexpr std::size_t kSize = 32;

    // A key filled by `fill` (given writable memory); no access once it returns.
    static Result<GuardedKey> make(const std::function<Status(std::span<std::uint8_t, kSize>)>& fill);

    GuardedKey(GuardedKey&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    GuardedKey& operator=(GuardedKey&& o) noexcept;
    GuardedKey(const GuardedKey&) = delete;
    GuardedKey& operator=(const GuardedKey&) = delete;
    ~GuardedKey();

    // Makes the key readable for the duration of `use`. Not thread-safe: the
    // owner serialises uses.
    template <class F>
    auto with(F&& use) const {
        struct Reseal {
            const GuardedKey* k;
            ~Reseal() { k->seal(); }
        } reseal{this};
        unseal();
        return use(std::span<const std::uint8_t, kSize>(p_, kSize));
    }

    // Constant-time comparison.
    [[nodiscard]] bool equals(const GuardedKey& other) const;

private:
    explicit GuardedKey(std::uint8_t* p) : p_(p) {}
    void unseal() const;
    void seal() const;
    std::uint8_t* p_ = nullptr;
};

}  // namespace tez::vault
