#include "vault/guarded.hpp"

#include <sodium.h>

namespace tez::vault {

Status ensure_sodium() {
    static const bool ok = sodium_init() >= 0;
    if (!ok) return err("libsodium could not be initialised");
    return {};
}

void secure_zero(void* p, std::size_t n) { sodium_memzero(p, n); }

Result<GuardedKey> GuardedKey::make(const std::function<Status(std::span<std::uint8_t, kSize>)>& fill) {
    if (auto ok = ensure_sodium(); !ok) return err(ok.error());
    auto* p = static_cast<std::uint8_t*>(sodium_malloc(kSize));
    if (!p) return err("guarded allocation failed");
    GuardedKey k(p);  // frees on every path out
    if (auto ok = fill(std::span<std::uint8_t, kSize>(p, kSize)); !ok) return err(ok.error());
    k.seal();
    return k;
}

GuardedKey& GuardedKey::operator=(GuardedKey&& o) noexcept {
    if (this != &o) {
        if (p_) sodium_free(p_);
        p_ = o.p_;
        o.p_ = nullptr;
    }
    return *this;
}

GuardedKey::~GuardedKey() {
    // sodium_free makes the region writable, checks the canary and zeroes it.
    if (p_) sodium_free(p_);
}

void GuardedKey::unseal() const { sodium_mprotect_readonly(p_); }
void GuardedKey::seal() const { sodium_mprotect_noaccess(p_); }

bool GuardedKey::equals(const GuardedKey& other) const {
    if (this == &other) return true;
    return with([&](auto a) { return other.with([&](auto b) { return sodium_memcmp(a.data(), b.data(), kSize) == 0; }); });
}

}  // namespace tez::vault
