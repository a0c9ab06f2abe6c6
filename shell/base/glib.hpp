// Owning handles for GLib and GObject resources. Every reference the shell takes is held by one of these,
// so an early return cannot leak and no path frees twice.
#pragma once

#include <glib-object.h>

#include <memory>
#include <string>
#include <string_view>

namespace shell::glib {

struct ObjectUnref {
    void operator()(gpointer object) const noexcept { g_object_unref(object); }
};
struct Free {
    void operator()(gpointer memory) const noexcept { g_free(memory); }
};
struct BytesUnref {
    void operator()(GBytes* bytes) const noexcept { g_bytes_unref(bytes); }
};
struct VariantUnref {
    void operator()(GVariant* variant) const noexcept { g_variant_unref(variant); }
};
struct VariantIterFree {
    void operator()(GVariantIter* iter) const noexcept { g_variant_iter_free(iter); }
};

// One GObject reference (unique_ptr never calls the deleter on null).
template <class T>
using Object = std::unique_ptr<T, ObjectUnref>;
// A string or block from g_malloc.
using Chars = std::unique_ptr<char, Free>;
using Bytes = std::unique_ptr<GBytes, BytesUnref>;
using Variant = std::unique_ptr<GVariant, VariantUnref>;
// An iterator that g_variant_get made for an array ("as", "a{sv}", ...).
using VariantIter = std::unique_ptr<GVariantIter, VariantIterFree>;

// The text of an error a GLib call reported, or `fallback` when it failed without saying why.
inline std::string error_text(const GError* error, std::string_view fallback) {
    return error ? std::string(error->message) : std::string(fallback);
}

// The GError out-parameter of a GLib call: pass `error.out()`, read it, and it is freed with the handle.
class Error {
public:
    Error() = default;
    Error(const Error&) = delete;
    Error& operator=(const Error&) = delete;
    ~Error() { g_clear_error(&error_); }

    // Clears any earlier error, so one handle can serve several calls in a row.
    GError** out() noexcept {
        g_clear_error(&error_);
        return &error_;
    }
    const GError* get() const noexcept { return error_; }
    // For the calls that take a GError* to report without taking it (the handle still frees it).
    GError* get() noexcept { return error_; }
    explicit operator bool() const noexcept { return error_ != nullptr; }
    std::string text(std::string_view fallback) const { return error_text(error_, fallback); }

private:
    GError* error_ = nullptr;
};

}  // namespace shell::glib
