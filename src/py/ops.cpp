#include "ops.hpp"

namespace py {

Ref lookup_special(Obj object, Obj name)
{
    PyTypeObject* type = Py_TYPE(object.get());
    PyObject* mro = type->tp_mro;
    PyObject* found = nullptr;
    if (mro != nullptr) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro) && found == nullptr; ++i) {
            PyObject* dict = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i))->tp_dict;
            if (dict == nullptr) continue;
            found = PyDict_GetItemWithError(dict, name.get());
            if (found == nullptr && PyErr_Occurred()) throw_error_set();
        }
    }
    if (found == nullptr) {
        PyErr_SetObject(PyExc_AttributeError, name.get());
        throw_error_set();
    }
    Ref attribute = Ref::borrow(found);
    descrgetfunc bind = Py_TYPE(found)->tp_descr_get;
    if (bind == nullptr) return attribute;
    return take(bind(found, object.get(), reinterpret_cast<PyObject*>(type)));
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
