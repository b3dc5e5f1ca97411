// The function object of the module's operations: it binds like a Python
// function, carries the attributes that decorators read, and parses its
// arguments with the interpreter's own wording.
#pragma once

#include "ref.hpp"

#include <array>

namespace py {

// What one call of an operation sees: its arguments (the instance first, then
// the parameters in declared order) and the globals of the defining module.
class Frame {
public:
    Frame(PyObject* globals, PyObject* const* args) noexcept : globals_(globals), args_(args) {}
    Obj self() const noexcept { return args_[0]; }
    // The parameter at `index`, counting from 1 after the instance.
    Obj arg(int index) const noexcept { return args_[index]; }
    Obj globals() const noexcept { return globals_; }
    // A global name as the interpreter resolves it: the module, then the builtins.
    Ref global(Obj name) const;

private:
    PyObject* globals_;
    PyObject* const* args_;
};

using Body = Ref (*)(const Frame&);

constexpr int max_parameters = 2;

// An operation as a member table lists it.
struct OperationDef {
    const char* name;                                 // its __name__
    Body body;
    std::array<const char*, max_parameters> params;  // after the instance; nullptr ends the list
};

// Makes the function object for `def` in a class whose __qualname__ is
// `class_qualname`; `__module__` comes from the globals' __name__, as for a def.
Ref make_function(const OperationDef& def, Obj class_qualname, Obj globals);

// Resolves a global name against `globals` and the builtins (NameError otherwise).
Ref lookup_global(Obj globals, Obj name);

bool function_type_ready();

}  // namespace py
