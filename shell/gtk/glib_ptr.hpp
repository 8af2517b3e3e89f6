// Owning handles of GLib and GObject values: a reference or an allocation that the holder gives
// back (g_object_unref, g_free, g_bytes_unref...) when it goes, in place of a manual call on
// every path out. Values whose owner is someone else (a widget packed into a container, a
// toplevel window, a floating GVariant handed to a call) are not held in these.
#pragma once

#include <glib-object.h>
#include <glib.h>

#include <memory>

namespace dovra::shell::gtk {

// Gives a value back with `Free` (a function of one pointer argument).
template <auto Free>
struct FreeWith {
  template <typename T>
  void operator()(T* value) const noexcept {
    Free(value);
  }
};

// Owns one reference of a GObject.
template <typename T>
using GObjectPtr = std::unique_ptr<T, FreeWith<g_object_unref>>;

// Owns text GLib allocated (g_strdup, jsc_value_to_json...).
using GCharPtr = std::unique_ptr<char, FreeWith<g_free>>;

using GBytesPtr = std::unique_ptr<GBytes, FreeWith<g_bytes_unref>>;
using GErrorPtr = std::unique_ptr<GError, FreeWith<g_error_free>>;

}  // namespace dovra::shell::gtk
