#include "function.hpp"

#include "dunder.hpp"
#include "error.hpp"
#include "attributes.hpp"
#include "ops.hpp"

#include <frameobject.h>

#include <algorithm>
#include <cstddef>
#include <iterator>

namespace py {
namespace {

FunctionObject* as_function(PyObject* object) { return reinterpret_cast<FunctionObject*>(object); }

// The parameter names as the interpreter lists missing ones: 'a', 'a' and 'b', 'a', 'b', and 'c'.
Ref format_names(PyObject* const* names, int count)
{
    Ref text = take(PyUnicode_FromString(""));
    for (int i = 0; i < count; ++i) {
        const char* separator = i == 0 ? "" : (i + 1 < count ? ", " : (count > 2 ? ", and " : " and "));
        Ref part = take(PyUnicode_FromFormat("%s%R", separator, names[i]));
        text = take(PyUnicode_Concat(text.get(), part.get()));
    }
    return text;
}

void raise_missing(FunctionObject* function, PyObject* const* slots)
{
    PyObject* missing[max_arguments];
    int count = 0;
    for (int i = 0; i < function->argument_count; ++i)
        if (slots[i] == nullptr) missing[count++] = function->arguments[i];
    Ref names = format_names(missing, count);
    PyErr_Format(PyExc_TypeError, "%U() missing %i required positional argument%s: %U", function->name,
                 count, count == 1 ? "" : "s", names.get());
    throw_error_set();
}

void raise_too_many(FunctionObject* function, Py_ssize_t given)
{
    int expected = function->argument_count;
    PyErr_Format(PyExc_TypeError, "%U() takes %d positional argument%s but %zd %s given", function->name,
                 expected, expected == 1 ? "" : "s", given, given == 1 ? "was" : "were");
    throw_error_set();
}

int parameter_index(FunctionObject* function, PyObject* keyword)
{
    for (int i = 0; i < function->argument_count; ++i)
        if (function->arguments[i] == keyword) return i;
    for (int i = 0; i < function->argument_count; ++i)
        if (require(PyObject_RichCompareBool(keyword, function->arguments[i], Py_EQ))) return i;
    return -1;
}

// Places the arguments into `slots` as a call of a Python function would, in
// the interpreter's order of checks.
void bind_arguments(FunctionObject* function, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    PyObject** slots)
{
    Py_ssize_t positional = nargs < function->argument_count ? nargs : function->argument_count;
    for (Py_ssize_t i = 0; i < positional; ++i) slots[i] = args[i];
    Py_ssize_t keyword_count = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < keyword_count; ++k) {
        PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
        if (!PyUnicode_Check(keyword)) {
            PyErr_Format(PyExc_TypeError, "%U() keywords must be strings", function->name);
            throw_error_set();
        }
        int index = parameter_index(function, keyword);
        if (index < 0) {
            PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", function->name,
                         keyword);
            throw_error_set();
        }
        if (slots[index] != nullptr) {
            PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", function->name,
                         keyword);
            throw_error_set();
        }
        slots[index] = args[nargs + k];
    }
    if (nargs > function->argument_count) raise_too_many(function, nargs);
    for (int i = 0; i < function->argument_count; ++i)
        if (slots[i] == nullptr) raise_missing(function, slots);
}

PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames)
{
    return boundary([&] {
        FunctionObject* function = as_function(callable);
        Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
        // All positional and exactly as many as the parameters: the caller's
        // array is the frame as it stands.
        PyObject* const* bound = args;
        PyObject* slots[max_arguments];
        if (kwnames != nullptr || nargs != function->argument_count) {
            std::fill(std::begin(slots), std::end(slots), nullptr);
            bind_arguments(function, args, nargs, kwnames, slots);
            bound = slots;
        }
        return run_body<RecursionGuard>(callable, bound);
    });
}

// Read through an instance: a bound method; through the class: the function itself.
PyObject* function_descr_get(PyObject* self, PyObject* instance, PyObject*)
{
    if (instance == nullptr || instance == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, instance);
}

int function_traverse(PyObject* self, visitproc visit, void* arg)
{
    FunctionObject* function = as_function(self);
    Py_VISIT(function->module);
    Py_VISIT(function->globals);
    Py_VISIT(function->code);
    Py_VISIT(function->dict);
    return 0;
}

int function_clear(PyObject* self)
{
    FunctionObject* function = as_function(self);
    Py_CLEAR(function->module);
    Py_CLEAR(function->globals);
    Py_CLEAR(function->code);
    Py_CLEAR(function->dict);
    return 0;
}

void function_dealloc(PyObject* self)
{
    PyObject_GC_UnTrack(self);
    FunctionObject* function = as_function(self);
    if (function->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
    function_clear(self);
    Py_CLEAR(function->name);
    Py_CLEAR(function->qualname);
    for (PyObject*& argument : function->arguments) Py_CLEAR(argument);
    PyObject_GC_Del(self);
}

PyObject* function_repr(PyObject* self)
{
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

// A read-only attribute held in the function object.
template <PyObject* FunctionObject::*member>
PyObject* get_member(PyObject* self, void*)
{
    PyObject* value = as_function(self)->*member;
    Py_INCREF(value);
    return value;
}

PyObject* get_none(PyObject*, void*) { Py_RETURN_NONE; }

// A function without annotations answers an empty dict, as a def does.
PyObject* get_annotations(PyObject*, void*) { return PyDict_New(); }

PyGetSetDef function_getset[] = {
    {"__name__", get_member<&FunctionObject::name>, nullptr, nullptr, nullptr},
    {"__qualname__", get_member<&FunctionObject::qualname>, nullptr, nullptr, nullptr},
    {"__module__", get_member<&FunctionObject::module>, nullptr, nullptr, nullptr},
    {"__globals__", get_member<&FunctionObject::globals>, nullptr, nullptr, nullptr},
    {"__code__", get_member<&FunctionObject::code>, nullptr, nullptr, nullptr},
    {"__doc__", get_none, nullptr, nullptr, nullptr},
    {"__defaults__", get_none, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_none, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Stored by reference, as pickle stores a Python function: its module and
// qualified name; copy takes such an object as it is.
PyObject* function_reduce(PyObject* self, PyObject*)
{
    Py_INCREF(as_function(self)->qualname);
    return as_function(self)->qualname;
}

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyTypeObject function_type = [] {
    PyTypeObject type{};
    Py_SET_REFCNT(reinterpret_cast<PyObject*>(&type), 1);
    type.tp_name = "QorDensity.function";
    type.tp_basicsize = sizeof(FunctionObject);
    type.tp_dealloc = function_dealloc;
    type.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
    type.tp_repr = function_repr;
    type.tp_call = PyVectorcall_Call;
    type.tp_getattro = PyObject_GenericGetAttr;
    type.tp_setattro = PyObject_GenericSetAttr;
    type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_METHOD_DESCRIPTOR |
                    Py_TPFLAGS_HAVE_VECTORCALL;
    type.tp_traverse = function_traverse;
    type.tp_clear = function_clear;
    type.tp_getset = function_getset;
    type.tp_methods = function_methods;
    type.tp_weaklistoffset = offsetof(FunctionObject, weakrefs);
    type.tp_descr_get = function_descr_get;
    type.tp_dictoffset = offsetof(FunctionObject, dict);
    return type;
}();

bool function_type_ready() { return PyType_Ready(&function_type) == 0; }

namespace {

// The code object of a plain def with these parameters: never run, it names
// the operation, its source and its first line in tracebacks and for inspect.
Ref make_code(const OperationDef& def, Obj name, PyObject* const* arguments, int count)
{
    Ref varnames = take(PyTuple_New(count));
    for (int i = 0; i < count; ++i) PyTuple_SET_ITEM(varnames.get(), i, Ref::borrow(arguments[i]).release());
    Ref filename = take(PyUnicode_FromString(def.body->file));
    Ref no_bytes = take(PyBytes_FromStringAndSize(nullptr, 0));
    Ref no_names = take(PyTuple_New(0));
    return take(reinterpret_cast<PyObject*>(PyCode_NewWithPosOnlyArgs(
        count, 0, 0, count, 0, CO_OPTIMIZED | CO_NEWLOCALS | CO_NOFREE, no_bytes.get(), no_names.get(),
        no_names.get(), varnames.get(), no_names.get(), no_names.get(), filename.get(), name.get(),
        def.body->line, no_bytes.get())));
}

}  // namespace

Ref make_function(const OperationDef& def, Obj class_qualname, Obj globals)
{
    Ref name = take(PyUnicode_InternFromString(def.name));
    Ref qualname = take(PyUnicode_FromFormat("%U.%U", class_qualname.get(), name.get()));
    Ref module = dict_get(globals, dunder::dunder_name);
    if (!module) module = Ref::borrow(Py_None);
    Ref arguments[max_arguments];
    int count = 0;
    arguments[count++] = Ref::borrow(dunder::self.get());
    for (const char* param : def.params) {
        if (param == nullptr) break;
        arguments[count++] = take(PyUnicode_InternFromString(param));
    }
    PyObject* argument_names[max_arguments] = {};
    for (int i = 0; i < count; ++i) argument_names[i] = arguments[i].get();
    Ref code = make_code(def, name, argument_names, count);

    Ref self = take(reinterpret_cast<PyObject*>(PyObject_GC_New(FunctionObject, &function_type)));
    // No failure from here on: every field is set before the object is tracked.
    FunctionObject* function = as_function(self.get());
    function->vectorcall = function_vectorcall;
    function->body = def.body->function;
    function->argument_count = count;
    for (int i = 0; i < max_arguments; ++i) function->arguments[i] = i < count ? arguments[i].release() : nullptr;
    function->name = name.release();
    function->qualname = qualname.release();
    function->module = module.release();
    function->globals = Ref::borrow(globals.get()).release();
    function->code = code.release();
    function->dict = nullptr;
    function->weakrefs = nullptr;
    PyObject_GC_Track(self.get());
    return self;
}

void Frame::add_traceback_entry() const noexcept
{
    if (traced_ || !PyErr_Occurred()) return;
    traced_ = true;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    Ref owned_type = Ref::steal(type), owned_value = Ref::steal(value), owned_traceback = Ref::steal(traceback);
    Ref frame = Ref::steal(reinterpret_cast<PyObject*>(PyFrame_New(
        PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(function_->code), function_->globals, nullptr)));
    // Without memory for the entry the exception goes on without it, unchanged.
    PyErr_Clear();
    PyErr_Restore(owned_type.copy().release(), owned_value.copy().release(), owned_traceback.copy().release());
    if (frame && PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get())) < 0) {
        PyErr_Clear();
        PyErr_Restore(owned_type.release(), owned_value.release(), owned_traceback.release());
    }
}

Ref Frame::global(const Name& name) const { return lookup_global(function_->globals, name); }

Ref lookup_global(Obj globals, Obj name)
{
    Ref found = dict_get(globals, name);
    if (found) return found;
    PyObject* builtins = PyEval_GetBuiltins();
    if (builtins != nullptr) found = dict_get(builtins, name);
    if (found) return found;
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.get());
    throw_error_set();
}

}  // namespace py
