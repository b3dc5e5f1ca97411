#include "shutdown.hpp"

#include "ref.hpp"

namespace py {

std::atomic<bool> shutting_down{false};

namespace {

// Exit hooks run before the interpreter starts to finalize, and a daemon
// thread is ended (its stack unwound without the GIL) only after that.
PyObject* note_shutdown(PyObject*, PyObject*)
{
    shutting_down.store(true);
    Py_RETURN_NONE;
}

PyMethodDef note_shutdown_def = {"_note_shutdown", note_shutdown, METH_NOARGS, nullptr};

}  // namespace

void watch_for_shutdown() noexcept
{
    static bool watching = false;
    if (watching) return;
    watching = true;
    // Imported directly, not through builtins.__import__, which the daemon may replace.
    Ref atexit = Ref::steal(PyImport_ImportModuleLevel("atexit", nullptr, nullptr, nullptr, 0));
    Ref hook = atexit ? Ref::steal(PyCFunction_New(&note_shutdown_def, nullptr)) : Ref();
    Ref registered = hook ? Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get())) : Ref();
    if (!registered) {
        PyErr_Clear();
        shutting_down.store(true);
    }
}

}  // namespace py
