#pragma once
// A value or an error text. Commands return these; nothing is thrown across the bridge.
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace tez {

template <class E = std::string>
struct Err {
    Err() = default;
    // A constructor, not an aggregate: Err(x) then builds with every compiler.
    Err(E e) : error(std::move(e)) {}
    E error;
};

template <class E>
Err(E) -> Err<E>;

inline Err<std::string> err(std::string e) { return Err<std::string>{std::move(e)}; }

template <class T, class E = std::string>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    template <class F>
    Result(Err<F> e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}

    [[nodiscard]] bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    const E& error() const { return std::get<1>(v_); }
    E& error() { return std::get<1>(v_); }

private:
    std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
public:
    Result() = default;
    template <class F>
    Result(Err<F> e) : e_(E(std::move(e.error))) {}

    [[nodiscard]] bool ok() const { return !e_.has_value(); }
    explicit operator bool() const { return ok(); }
    const E& error() const { return *e_; }
    E& error() { return *e_; }

private:
    std::optional<E> e_;
};

using Status = Result<void>;

}  // namespace tez
