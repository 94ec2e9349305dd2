#pragma once
// Owning pointers to C libraries' objects, each freed by its library's function.
#include <memory>

namespace tez {

template <auto Free>
struct CFree {
    template <class T>
    void operator()(T* p) const {
        Free(p);
    }
};

// unique_ptr never calls the deleter on null.
template <class T, auto Free>
using CPtr = std::unique_ptr<T, CFree<Free>>;

}  // namespace tez
