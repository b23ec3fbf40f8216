// Reference ownership for the module: every temporary lives in a Ref, so it is
// released on every path, failure paths included.
#pragma once

#include "compat.hpp"

namespace vstrings {

/// An owned strong reference; it releases the object when it goes out of scope.
/// Made only through the named constructors, never converted to a raw pointer
/// implicitly. An empty Ref returned by a function means "a Python error is set".
class Ref {
public:
    Ref() noexcept = default;

    /// Takes over a new reference (the result of a C API call that returns one).
    [[nodiscard]] static Ref steal(PyObject* object) noexcept { return Ref(object); }
    /// Adds a reference to a borrowed object.
    [[nodiscard]] static Ref borrow(PyObject* object) noexcept {
        Py_XINCREF(object);
        return Ref(object);
    }

    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : object_(other.object_) { other.object_ = nullptr; }
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            PyObject* old = object_;
            object_ = other.object_;
            other.object_ = nullptr;
            Py_XDECREF(old);
        }
        return *this;
    }
    ~Ref() { Py_XDECREF(object_); }

    [[nodiscard]] PyObject* get() const noexcept { return object_; }
    /// Hands the reference back to the caller, who now owns it.
    [[nodiscard]] PyObject* release() noexcept {
        PyObject* object = object_;
        object_ = nullptr;
        return object;
    }
    void reset() noexcept { Py_CLEAR(object_); }
    explicit operator bool() const noexcept { return object_ != nullptr; }

private:
    explicit Ref(PyObject* object) noexcept : object_(object) {}
    PyObject* object_ = nullptr;
};

/// The pending exception, taken out of the interpreter for the lifetime of the
/// object and put back on destruction.
class PendingError {
public:
    PendingError() noexcept : exception_(compat::take_raised_exception()) {}
    PendingError(const PendingError&) = delete;
    PendingError& operator=(const PendingError&) = delete;
    PendingError(PendingError&&) = delete;
    PendingError& operator=(PendingError&&) = delete;
    ~PendingError() { compat::set_raised_exception(exception_); }

private:
    PyObject* exception_;
};

/// The raised exception, taken out of the interpreter (empty when none is set).
[[nodiscard]] inline Ref take_raised_exception() noexcept {
    return Ref::steal(compat::take_raised_exception());
}

/// Makes `exception` the raised exception again.
inline void raise_again(Ref exception) noexcept {
    compat::set_raised_exception(exception.release());
}

}  // namespace vstrings
