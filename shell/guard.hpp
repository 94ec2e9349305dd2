#pragma once
// Our functions that GLib, GTK or WebKit call: a throw unwinding through their
// C frames would end the process, so each such entry is wrapped, and a throw
// is logged with its message and stops there; the caller gets the neutral
// answer (FALSE, 0, nothing).
#include <algorithm>
#include <cstddef>
#include <type_traits>

#include "runtime/runtime.hpp"

namespace tez::shell {

template <std::size_t N>
struct CallbackName {
    constexpr CallbackName(const char (&text)[N]) { std::copy_n(text, N, name); }
    char name[N];
};

template <CallbackName Name, auto Fn>
struct Guard;

template <CallbackName Name, class R, class... A, R (*Fn)(A...)>
struct Guard<Name, Fn> {
    static R call(A... a) noexcept {
        if constexpr (std::is_void_v<R>) {
            rt::guarded(Name.name, [&] { Fn(a...); });
        } else {
            R r{};
            rt::guarded(Name.name, [&] { r = Fn(a...); });
            return r;
        }
    }
};

}  // namespace tez::shell

// The guarded form of a callback function, to hand to C.
#define TEZ_GUARDED(fn) (&::tez::shell::Guard<#fn, &fn>::call)
