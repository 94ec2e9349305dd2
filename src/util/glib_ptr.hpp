#pragma once
// Owning pointers to GLib's objects, through CPtr like every other C object.
#include <gio/gio.h>

#include "util/c_ptr.hpp"

namespace tez {

using GChars = CPtr<gchar, g_free>;
using GErr = CPtr<GError, g_error_free>;

// A GError** out-parameter that fills `to` when the call's full expression ends,
// as std::out_ptr does: `finish(result, GErrOut{e})`.
struct GErrOut {
    GErr& to;
    GError* raw = nullptr;
    explicit GErrOut(GErr& t) : to(t) {}
    GErrOut(const GErrOut&) = delete;
    GErrOut& operator=(const GErrOut&) = delete;
    ~GErrOut() { to.reset(raw); }
    operator GError**() { return &raw; }
};
template <class T>
using GRef = CPtr<T, g_object_unref>;

}  // namespace tez
