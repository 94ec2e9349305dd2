#pragma once
// The one gateway to the desktop's credential store: the freedesktop Secret
// Service, reached through libsecret. One item per allowed key in the default
// collection, found by the attributes service and username. Every function
// here blocks; callers run them on the blocking pool. Nothing here logs.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app_identity.hpp"
#include "base/command_error.hpp"
#include "util/result.hpp"

namespace tez::keychain {

inline constexpr std::string_view kServiceName = identity::kIdentifier;

// A locked keyring can sit on an unlock prompt nobody answers; no credential
// call may wait longer than this by default.
inline constexpr std::chrono::milliseconds kDefaultTimeout{20'000};

// Windows keeps at most 2560 bytes of UTF-16; the same limit here keeps a value
// that works on one platform working on the other.
inline constexpr std::size_t kMaxValueUtf16Units = 1280;

// Bytes that held a secret. Held behind a pointer so moving never leaves a copy
// behind; wiped when it goes.
class SecretText {
public:
    SecretText() = default;
    explicit SecretText(std::string_view bytes);
    SecretText(SecretText&&) noexcept = default;
    SecretText& operator=(SecretText&& other) noexcept;
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;
    ~SecretText();

    [[nodiscard]] std::string_view view() const;
    [[nodiscard]] bool empty() const { return view().empty(); }

private:
    void wipe() noexcept;
    std::unique_ptr<std::string> bytes_;
};

// Overwrites the bytes of `s` and empties it.
void wipe(std::string& s) noexcept;

// One call's time budget, shared by every step of that call.
class Deadline {
public:
    explicit Deadline(std::chrono::milliseconds limit) : limit_(limit), at_(std::chrono::steady_clock::now() + limit) {}
    [[nodiscard]] std::chrono::steady_clock::time_point at() const { return at_; }
    [[nodiscard]] std::chrono::milliseconds limit() const { return limit_; }

private:
    std::chrono::milliseconds limit_;
    std::chrono::steady_clock::time_point at_;
};

// An opened entry: the item's identity in the store. Cheap; opened per operation.
struct CredentialEntry {
    std::string key;
    std::string label;  // "{key}.com.korvash.tez-helper"
};

[[nodiscard]] Result<void, CommandError> check_key_allowed(std::string_view key);

// Sets the store up on first use; a failure is kept for the process and
// returned, as "credential manager: {}", by every later call. A set-up that
// ran out of time is not kept: that call fails, and the next one tries again.
[[nodiscard]] Result<void, CommandError> ensure_credential_store(const Deadline& deadline);

[[nodiscard]] Result<CredentialEntry, CommandError> credential_entry(std::string_view key);

// None when no item exists.
[[nodiscard]] Result<std::optional<SecretText>, CommandError> get_credential(std::string_view key,
                                                                             const Deadline& deadline);
[[nodiscard]] Result<void, CommandError> set_credential(std::string_view key, std::string_view value,
                                                        const Deadline& deadline);
// Succeeds also when no item existed.
[[nodiscard]] Result<void, CommandError> delete_credential(std::string_view key, const Deadline& deadline);

// Fails with the store layer's description when the store has no default
// collection to keep items in (a keyring daemon started without being unlocked
// answers every lookup with "no entry" then, so those answers prove nothing).
[[nodiscard]] Result<void, std::string> check_default_collection(const Deadline& deadline);

// Reads the secret of an entry without the command wrapping: the value, none,
// or the layer's description of the failure. For the status probe.
[[nodiscard]] Result<std::optional<SecretText>, std::string> read_secret(const CredentialEntry& entry,
                                                                         const Deadline& deadline);

// The blocking tasks: set up the store, then run one operation.
[[nodiscard]] Result<std::optional<SecretText>, CommandError> credential_get_task(const std::string& key,
                                                                                  std::chrono::milliseconds limit);
[[nodiscard]] Result<void, CommandError> credential_set_task(const std::string& key, const SecretText& value,
                                                             std::chrono::milliseconds limit);
[[nodiscard]] Result<void, CommandError> credential_delete_task(const std::string& key,
                                                                std::chrono::milliseconds limit);

// Length of UTF-8 text in UTF-16 code units (characters outside the BMP count two).
[[nodiscard]] std::size_t utf16_units(std::string_view utf8);

}  // namespace tez::keychain
