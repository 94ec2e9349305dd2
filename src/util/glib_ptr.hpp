#pragma once
// Owning pointers to GLib's objects, through CPtr like every other C object.
#include <gio/gio.h>

#include "util/c_ptr.hpp"

namespace tez {

using GChars = CPtr<gchar, g_free>;
using GErr = CPtr<GError, g_error_free>;
template <class T>
using GRef = CPtr<T, g_object_unref>;

}  // namespace tez
