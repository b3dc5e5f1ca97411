// The function object of the module's operations: it binds like a Python
// function, carries the attributes that Python's tools read (its code, its
// globals, weak references), parses its arguments with the interpreter's own
// wording and shows up in tracebacks as a Python function's frame does.
#pragma once

#include "error.hpp"
#include "interned.hpp"

#include <array>
#include <source_location>

namespace py {

class Frame;

// The body of an operation and the place where it is written, which its code
// object names in tracebacks.
struct Body {
    using Function = Ref (*)(const Frame&);
    Function function;
    const char* file;  // relative to the project: the build maps the source prefix away
    int line;
};

// Defines a body where it is written, at namespace scope:
//     const py::Body ns::name = py::body([](const Frame& f) -> Ref { ... });
inline Body body(Body::Function function, std::source_location where = std::source_location::current())
{
    return {function, where.file_name(), static_cast<int>(where.line())};
}

constexpr int max_parameters = 2;
constexpr int max_arguments = 1 + max_parameters;

// The function object's layout.
struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    Body::Function body;
    int argument_count;                  // the instance included
    PyObject* arguments[max_arguments];  // interned parameter names, "self" first
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* globals;
    PyObject* code;  // made once, for introspection and traceback entries
    PyObject* dict;
    PyObject* weakrefs;
};

// The type of the module's function objects.
extern PyTypeObject function_type;

inline bool is_function(PyObject* object) noexcept { return Py_TYPE(object) == &function_type; }
// The number of arguments a function object takes, the instance included.
inline int argument_count(PyObject* function) noexcept
{
    return reinterpret_cast<FunctionObject*>(function)->argument_count;
}

// What one call of an operation sees: its arguments (the instance first, then
// the parameters in declared order) and the function being run.
class Frame {
public:
    Frame(FunctionObject* function, PyObject* const* args) noexcept : function_(function), args_(args) {}
    Obj self() const noexcept { return args_[0]; }
    // The parameter at `index`, counting from 1 after the instance.
    Obj arg(int index) const noexcept { return args_[index]; }
    Obj globals() const noexcept { return function_->globals; }
    // A global name as the interpreter resolves it: the module, then the builtins.
    Ref global(const Name& name) const;

    // Adds this operation's entry to the traceback of the exception being
    // raised, once per exception, as a Python frame does on its way out.
    void add_traceback_entry() const noexcept;
    // The exception that had the entry is gone (suppressed or replaced).
    void forget_traceback_entry() const noexcept { traced_ = false; }

private:
    FunctionObject* function_;
    PyObject* const* args_;
    mutable bool traced_ = false;
};

// An operation as a member table lists it.
struct OperationDef {
    const char* name;                                // its __name__
    const Body* body;
    std::array<const char*, max_parameters> params;  // after the instance; nullptr ends the list
};

// Counts a call against the interpreter's recursion limit, as a Python
// function's frame does, so that runaway recursion through these functions
// (a super() loop, say) raises RecursionError instead of exhausting the stack.
class RecursionGuard {
public:
    RecursionGuard()
    {
        if (Py_EnterRecursiveCall("")) throw_error_set();
    }
    ~RecursionGuard()
    {
        if (may_touch_interpreter()) Py_LeaveRecursiveCall();
    }
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
};

// The depth of the direct calls that the fast paths make of the module's own
// bodies, on all threads together (they change it only with the GIL held).
// Within the bound they skip the interpreter's recursion count, which every
// call from Python makes; beyond it they make it too, so that a loop of direct
// calls (a method rebound to one that calls it back) still ends in
// RecursionError. Threads that add up past the bound only pay for the count.
inline int direct_call_depth = 0;
constexpr int direct_call_bound = 50;

class DirectCallGuard {
public:
    DirectCallGuard()
    {
        if (++direct_call_depth <= direct_call_bound) return;
        if (Py_EnterRecursiveCall("")) {
            --direct_call_depth;
            throw_error_set();
        }
        counted_ = true;
    }
    ~DirectCallGuard()
    {
        if (!may_touch_interpreter()) return;
        --direct_call_depth;
        if (counted_) Py_LeaveRecursiveCall();
    }
    DirectCallGuard(const DirectCallGuard&) = delete;
    DirectCallGuard& operator=(const DirectCallGuard&) = delete;

private:
    bool counted_ = false;
};

// Runs the body of `function` on `args` (the instance first, then exactly as
// many as its parameters), already placed: what a call through the
// interpreter does once it has bound the arguments. A failure leaves the
// operation's traceback entry. The caller holds the function and has counted
// the call (`Guard`).
template <class Guard>
Ref run_body(PyObject* function_object, PyObject* const* args)
{
    FunctionObject* function = reinterpret_cast<FunctionObject*>(function_object);
    Guard guard;
    Frame frame(function, args);
    try {
        return function->body(frame);
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        set_error_from_current_exception();
        frame.add_traceback_entry();
        throw_error_set();
    }
}

// Makes the function object for `def` in a class whose __qualname__ is
// `class_qualname`; `__module__` comes from the globals' __name__, as for a def.
Ref make_function(const OperationDef& def, Obj class_qualname, Obj globals);

// Resolves a global name against `globals` and the builtins (NameError otherwise).
Ref lookup_global(Obj globals, Obj name);

bool function_type_ready();

}  // namespace py
