// Helpers that read like the Python they stand for. Each throws ErrorSet when
// the interpreter raises, so a sequence of them reads as straight-line code.
#pragma once

#include "dunder.hpp"
#include "error.hpp"
#include "attributes.hpp"
#include "function.hpp"
#include "numbers.hpp"


namespace py {

inline Ref none() { return Ref::borrow(Py_None); }
inline Ref boolean(bool value) { return Ref::borrow(value ? Py_True : Py_False); }

// obj.name (the cached form for interned names is in attributes.hpp)
inline Ref getattr(Obj object, Obj name) { return take(PyObject_GetAttr(object.get(), name.get())); }
// obj.name = value
inline void setattr(Obj object, Obj name, Obj value)
{
    require(PyObject_SetAttr(object.get(), name.get(), value.get()));
}

// callable(args...), through vectorcall: no argument tuple is made.
template <class... Args>
Ref call(Obj callable, const Args&... args)
{
    PyObject* argv[] = {nullptr, Obj(args).get()...};
    return take(PyObject_Vectorcall(callable.get(), argv + 1,
                                    sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// obj.name(args...): the attribute is read, then called; one of the module's
// own functions runs at once, any other method descriptor is called without
// making a bound method.
template <class... Args>
Ref call_method(Obj object, const Name& name, const Args&... args)
{
    PyObject* argv[] = {object.get(), Obj(args).get()...};
    return call_method_with(argv, 1 + sizeof...(Args), name);
}

// callable(key=value)
inline Ref call_with_key(Obj callable, Obj value)
{
    PyObject* argv[] = {nullptr, value.get()};
    return take(PyObject_Vectorcall(callable.get(), argv + 1, 0 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                    dunder::key_kwnames));
}

// container[key]; an exact dict is read directly and misses as dict's own lookup does
inline Ref getitem(Obj container, Obj key)
{
    if (PyDict_CheckExact(container.get())) {
        if (Ref found = dict_get(container, key)) return found;
        _PyErr_SetKeyError(key.get());
        throw_error_set();
    }
    return take(PyObject_GetItem(container.get(), key.get()));
}
// Lookups of interned keys in exact dicts (the records and snapshots that an
// operation reads again), each valid while its dict keeps the recorded
// version; one table for all, chosen by the dict's and the key's addresses.
struct KeyedLookup {
    PyObject* dict;
    PyObject* key;
    std::uint64_t version;
    PyObject* value;  // borrowed from the dict
};
inline KeyedLookup keyed_lookups[256];

// container[key] for an interned key; an exact dict's answer is remembered.
inline Ref getitem(Obj container, const Name& key)
{
    PyObject* dict = container.get();
    if (!PyDict_CheckExact(dict)) return getitem(container, Obj(key));
    std::uintptr_t mixed = reinterpret_cast<std::uintptr_t>(dict) ^ (reinterpret_cast<std::uintptr_t>(key.get()) << 7);
    KeyedLookup& cached = keyed_lookups[(mixed * 0x9E3779B97F4A7C15ULL) >> 56];  // Fibonacci hashing
    static_assert(std::size(keyed_lookups) == 256, "eight bits of the hash");
    std::uint64_t version = dict_version(dict);
    if (cached.dict == dict && cached.key == key.get() && cached.version == version) return Ref::borrow(cached.value);
    Ref found = dict_get(container, key);
    if (!found) {
        _PyErr_SetKeyError(key.get());
        throw_error_set();
    }
    if (may_remember(dict, version)) cached = {dict, key.get(), version, found.get()};
    return found;
}

// container[index], with no int made for an index of an exact list or tuple
inline Ref getitem_at(Obj container, Py_ssize_t index)
{
    PyObject* object = container.get();
    if (PyList_CheckExact(object) || PyTuple_CheckExact(object)) {
        Py_ssize_t size = Py_SIZE(object);
        Py_ssize_t at = index < 0 ? index + size : index;
        if (at >= 0 && at < size)
            return Ref::borrow(PyList_CheckExact(object) ? PyList_GET_ITEM(object, at) : PyTuple_GET_ITEM(object, at));
    }
    return getitem(container, integer(index));
}
// container[key] = value, del container[key], item in container
inline void setitem(Obj container, Obj key, Obj value)
{
    if (PyDict_CheckExact(container.get()))
        require(PyDict_SetItem(container.get(), key.get(), value.get()));
    else
        require(PyObject_SetItem(container.get(), key.get(), value.get()));
}
inline void delitem(Obj container, Obj key) { require(PyObject_DelItem(container.get(), key.get())); }
inline bool contains(Obj container, Obj item)
{
    if (PyDict_CheckExact(container.get())) return require(PyDict_Contains(container.get(), item.get())) != 0;
    return require(PySequence_Contains(container.get(), item.get())) != 0;
}
inline Py_ssize_t length(Obj object)
{
    Py_ssize_t size = PyObject_Size(object.get());
    if (size < 0) throw_error_set();
    return size;
}

// list(d.values()) of an exact dict
inline Ref dict_values(Obj dict) { return take(PyDict_Values(dict.get())); }

inline Ref new_dict() { return take(PyDict_New()); }
inline Ref new_list() { return take(PyList_New(0)); }
inline Ref new_set() { return take(PySet_New(nullptr)); }
inline Ref list_of(Obj iterable) { return take(PySequence_List(iterable.get())); }
// [item]
inline Ref list_of_one(Obj item)
{
    Ref list = take(PyList_New(1));
    PyList_SET_ITEM(list.get(), 0, Ref::borrow(item.get()).release());
    return list;
}
inline void append(Obj list, Obj item) { require(PyList_Append(list.get(), item.get())); }
inline Ref iterate(Obj iterable) { return take(PyObject_GetIter(iterable.get())); }
// The next item of an iterator, or an empty handle when it is exhausted.
inline Ref next(Obj iterator)
{
    Ref item = Ref::steal(PyIter_Next(iterator.get()));
    if (!item && PyErr_Occurred()) throw_error_set();
    return item;
}

// sum(iterable), as the builtin with its start value 0 adds.
Ref sum(Obj iterable);
// total += sum(mapping.values())
void add_sum_of_values(Sum& total, Obj mapping);

// The attribute lookup a `with` statement makes: on the type, then bound to the object.
Ref lookup_special(Obj object, Obj name);

// What `__exit__` made of the pending exception.
enum class ExitOutcome {
    propagate,  // the exception is set again, as it was
    suppress,   // `__exit__` answered true: the exception is gone
    replace,    // `__exit__` (or the truth test of its answer) raised: that exception is set
};

// Calls `__exit__` with the pending exception as the one being handled, as
// the interpreter does: what it raises is chained to it.
ExitOutcome exit_after_error(Obj exit);

// `with manager as entered: body(entered)` in the operation running `frame`.
// Returns what the body returned, or an empty handle when `__exit__`
// suppressed the body's exception. Every exception out of the body, a C++ one
// included, reaches `__exit__`, with the operation's traceback entry already
// added; the forced unwind that ends a thread passes untouched.
template <class Body>
Ref with(const Frame& frame, Obj manager, Body&& body)
{
    Ref enter = lookup_special(manager, dunder::dunder_enter);
    Ref exit = lookup_special(manager, dunder::dunder_exit);
    Ref entered = call(enter);
    Ref result;
    try {
        result = body(Obj(entered));
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        set_error_from_current_exception();
        frame.add_traceback_entry();
        ExitOutcome outcome = exit_after_error(exit);
        if (outcome != ExitOutcome::propagate) frame.forget_traceback_entry();
        if (outcome == ExitOutcome::suppress) return Ref();
        throw_error_set();
    }
    call(exit, Py_None, Py_None, Py_None);
    return result;
}

}  // namespace py
