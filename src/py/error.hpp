// Failures of the C API as C++ exceptions, and the one boundary that turns them
// back into the interpreter's NULL-with-exception-set.
#pragma once

#include "ref.hpp"

#include <cxxabi.h>

#include <exception>
#include <new>

namespace py {

// Thrown when a Python exception is set. It carries nothing: the exception
// itself stays in the interpreter, so re-raising never replaces it.
struct ErrorSet {};

[[noreturn]] inline void throw_error_set() { throw ErrorSet{}; }

// A new reference from an API call; NULL means the call raised.
inline Ref take(PyObject* result)
{
    if (result == nullptr) throw_error_set();
    return Ref::steal(result);
}

// An API status (-1 on failure) or a truth value (0/1, -1 on failure).
inline int require(int status)
{
    if (status < 0) throw_error_set();
    return status;
}

// Raises `type(message)` from C++ code.
[[noreturn]] inline void raise(PyObject* type, const char* message)
{
    PyErr_SetString(type, message);
    throw_error_set();
}
[[noreturn]] inline void raise(PyObject* type, Obj message)
{
    PyErr_SetObject(type, message.get());
    throw_error_set();
}

// Inside a `catch (...)`: makes the C++ exception being handled a Python one
// (an ErrorSet already is one). The C library's forced unwind must have been
// caught and rethrown before: it is not an error and must pass untouched.
inline void set_error_from_current_exception() noexcept
{
    try {
        throw;
    } catch (const ErrorSet&) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error reported without an exception set");
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_SystemError, error.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
}

// The interpreter-facing edge of every C++ function: no C++ exception crosses
// it, except the C library's forced unwind that ends a thread, which must pass
// through untouched (so: no noexcept here).
template <class Body>
PyObject* boundary(Body&& body)
{
    try {
        return body().release();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        set_error_from_current_exception();
    }
    return nullptr;
}

// Keeps the exception being raised aside while cleanup code runs, then restores it.
class PendingError {
public:
    PendingError() noexcept { PyErr_Fetch(&type_, &value_, &traceback_); }
    ~PendingError()
    {
        if (may_touch_interpreter()) PyErr_Restore(type_, value_, traceback_);
    }
    PendingError(const PendingError&) = delete;
    PendingError& operator=(const PendingError&) = delete;

private:
    PyObject* type_;
    PyObject* value_;
    PyObject* traceback_;
};

}  // namespace py
