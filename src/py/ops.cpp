#include "ops.hpp"

namespace py {

Ref lookup_special(Obj object, Obj name)
{
    // The interpreter's own lookup holds the MRO strongly while class-dict
    // comparisons run Python code; its result is borrowed, so own it at once.
    Ref type = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(object.get())));
    Ref attribute = Ref::borrow(_PyType_Lookup(Py_TYPE(object.get()), name.get()));
    if (!attribute) {
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_AttributeError, name.get());
        throw_error_set();
    }
    descrgetfunc bind = Py_TYPE(attribute.get())->tp_descr_get;
    if (bind == nullptr) return attribute;
    return take(bind(attribute.get(), object.get(), type.get()));
}

bool exit_after_error(Obj exit)
{
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
    Ref owned_type = Ref::steal(type), owned_value = Ref::steal(value),
        owned_traceback = Ref::steal(traceback);

    PyObject* argv[] = {nullptr, type ? type : Py_None, value ? value : Py_None,
                        traceback ? traceback : Py_None};
    Ref answer = Ref::steal(
        PyObject_Vectorcall(exit.get(), argv + 1, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (!answer) {
        // What `__exit__` raised propagates, with the body's exception as its context.
        if (value != nullptr) {
            PyObject *new_type, *new_value, *new_traceback;
            PyErr_Fetch(&new_type, &new_value, &new_traceback);
            PyErr_NormalizeException(&new_type, &new_value, &new_traceback);
            if (new_value != nullptr && new_value != value)
                PyException_SetContext(new_value, owned_value.copy().release());
            PyErr_Restore(new_type, new_value, new_traceback);
        }
        return false;
    }
    int suppressed = PyObject_IsTrue(answer.get());
    if (suppressed < 0) return false;
    if (suppressed) return true;
    PyErr_Restore(owned_type.release(), owned_value.release(), owned_traceback.release());
    return false;
}

}  // namespace py
