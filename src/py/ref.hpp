// Reference handles: the ownership of every object pointer is visible where the
// handle is made.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <utility>

namespace py {

// True from the interpreter's exit hooks on (see shutdown.cpp), which run
// before it finalizes, or from the import on when no hook could be set.
extern std::atomic<bool> shutting_down;

// Whether this thread may touch the interpreter. It is false only while the
// interpreter finalizes and ends a daemon thread that asked for the GIL back:
// the C library then unwinds that thread's stack without the GIL. The normal
// path is a single load of the module's own flag.
inline bool may_touch_interpreter() noexcept
{
    if (!shutting_down.load(std::memory_order_relaxed)) return true;
    if (!_Py_IsFinalizing()) return true;
    PyThreadState* mine = PyGILState_GetThisThreadState();
    return mine != nullptr && mine == _PyThreadState_UncheckedGet();
}

// An owning reference. Move-only; made only through the explicit verbs
// `steal` (take over a new reference) and `borrow` (take a reference of one's own).
class Ref {
public:
    Ref() noexcept = default;
    static Ref steal(PyObject* object) noexcept { return Ref(object); }
    static Ref borrow(PyObject* object) noexcept
    {
        Py_XINCREF(object);
        return Ref(object);
    }

    Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept
    {
        Ref old(std::exchange(object_, std::exchange(other.object_, nullptr)));
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    // A reference dropped by a thread that no longer holds the GIL is left
    // alone: a leak at process exit rather than a corrupted heap.
    ~Ref()
    {
        if (object_ != nullptr && may_touch_interpreter()) Py_DECREF(object_);
    }

    PyObject* get() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }
    // Hands the reference to the caller (the interpreter, or a container that steals).
    PyObject* release() noexcept { return std::exchange(object_, nullptr); }
    Ref copy() const noexcept { return borrow(object_); }

private:
    explicit Ref(PyObject* object) noexcept : object_(object) {}
    PyObject* object_ = nullptr;
};

// A borrowed view, for arguments: valid while its owner holds the object.
class Obj {
public:
    Obj(PyObject* object) noexcept : object_(object) {}
    Obj(const Ref& ref) noexcept : object_(ref.get()) {}
    PyObject* get() const noexcept { return object_; }
    bool is(Obj other) const noexcept { return object_ == other.object_; }
    bool is_none() const noexcept { return object_ == Py_None; }

private:
    PyObject* object_;
};

}  // namespace py
