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

Ref sum(Obj iterable)
{
    // Machine words while every term is an exact int and nothing overflows;
    // the interpreter's addition from the first term that is not.
    Ref iterator = iterate(iterable);
    long long small = 0;
    Ref item;
    while ((item = next(iterator))) {
        if (!PyLong_CheckExact(item.get())) break;
        int overflow = 0;
        long long term = PyLong_AsLongLongAndOverflow(item.get(), &overflow);
        long long total = 0;
        if (overflow != 0 || __builtin_add_overflow(small, term, &total)) break;
        small = total;
    }
    Ref total = take(PyLong_FromLongLong(small));
    for (; item; item = next(iterator)) total = add(total, item);
    return total;
}

void add_sum_of_values(Sum& total, Obj mapping)
{
    // The values of an exact dict, copied out in one pass; they are added
    // again through the interpreter when one is not an exact int or a sum
    // overflows.
    if (PyDict_CheckExact(mapping.get())) {
        Ref values = take(PyDict_Values(mapping.get()));
        long long part = 0;
        bool exact = true;
        for (Py_ssize_t i = 0; exact && i < PyList_GET_SIZE(values.get()); ++i) {
            long long term = 0;
            exact = small_int_value(PyList_GET_ITEM(values.get(), i), term) &&
                    !__builtin_add_overflow(part, term, &part);
        }
        if (exact) {
            if (!total.add_small(part)) total.add_big(part);
            return;
        }
    }
    total.add_in_place(sum(call_method(mapping, dunder::values)));
}

ExitOutcome exit_after_error(Obj exit)
{
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
    Ref owned_type = Ref::steal(type), owned_value = Ref::steal(value), owned_traceback = Ref::steal(traceback);

    PyObject *handled_type, *handled_value, *handled_traceback;
    PyErr_GetExcInfo(&handled_type, &handled_value, &handled_traceback);
    PyErr_SetExcInfo(owned_type.copy().release(), owned_value.copy().release(), owned_traceback.copy().release());
    PyObject* argv[] = {nullptr, type ? type : Py_None, value ? value : Py_None, traceback ? traceback : Py_None};
    Ref answer = Ref::steal(PyObject_Vectorcall(exit.get(), argv + 1, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    int suppressed = answer ? PyObject_IsTrue(answer.get()) : -1;
    answer = Ref();
    PyErr_SetExcInfo(handled_type, handled_value, handled_traceback);

    if (suppressed < 0) return ExitOutcome::replace;
    if (suppressed > 0) return ExitOutcome::suppress;
    PyErr_Restore(owned_type.release(), owned_value.release(), owned_traceback.release());
    return ExitOutcome::propagate;
}

}  // namespace py
