// Attribute reads and method calls, and module-global reads, with caches that
// turn the interpreter's lookups into a few loads while nothing has changed.
//
// Each cache has a guard that keeps it exact: a type's lookup is remembered
// under the type's version tag, which the interpreter changes whenever the
// type or a base is modified; a lookup in a dict (an instance's, the
// module's, the builtins') under the dict's version (PEP 509), which changes
// at every write, and only when the lookup could run no code. The shortcuts
// apply only where the interpreter's generic lookup runs; every other case
// takes the interpreter's own path.
#pragma once

#include "error.hpp"
#include "function.hpp"
#include "interned.hpp"

namespace py {

// The type's lookup of `name`, made afresh into `fresh` (and remembered when
// the type's version tag allows).
const TypeLookup& lookup_afresh(PyTypeObject* type, const Name& name, TypeLookup& fresh);

// The type's lookup of `name`: the cache's entry when it is current.
inline const TypeLookup& type_lookup(PyTypeObject* type, const Name& name, TypeLookup& fresh)
{
    if (PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG)) {
        unsigned int version = type->tp_version_tag;
        for (const TypeLookup& entry : name.types)
            if (entry.type == type && entry.version == version) return entry;
    }
    return lookup_afresh(type, name, fresh);
}

// dict.get(key): an empty handle when the key is absent; throws when the
// lookup raised (a key's __eq__, say).
inline Ref dict_get(Obj dict, Obj key)
{
    Ref found = Ref::borrow(PyDict_GetItemWithError(dict.get(), key.get()));
    if (!found && PyErr_Occurred()) throw_error_set();
    return found;
}

// A dict's version (PEP 509): it changes at every write, and no two dicts share one.
inline std::uint64_t dict_version(PyObject* dict) noexcept
{
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
}

// Whether looking an exact str up in the dict runs no code: a split table
// holds exact str keys only; a combined one is scanned.
inline bool keys_are_exact_str(PyObject* dict) noexcept
{
    if (reinterpret_cast<PyDictObject*>(dict)->ma_values != nullptr) return true;
    Py_ssize_t position = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &position, &key, &value))
        if (!PyUnicode_CheckExact(key)) return false;
    return true;
}

// Whether a lookup of an exact str just made in the dict, which had
// `version` before it, may be remembered: nothing wrote to the dict, and the
// lookup could call no key's __eq__ (a remembered one would call none).
inline bool may_remember(PyObject* dict, std::uint64_t version) noexcept
{
    return dict_version(dict) == version && keys_are_exact_str(dict);
}

// The value of `name` in the object's own dict, or an empty handle.
inline Ref instance_dict_get(Obj object, const Name& name)
{
    Py_ssize_t offset = Py_TYPE(object.get())->tp_dictoffset;
    PyObject** slot = offset > 0 ? reinterpret_cast<PyObject**>(reinterpret_cast<char*>(object.get()) + offset)
                                 : _PyObject_GetDictPtr(object.get());
    if (slot == nullptr || *slot == nullptr) return Ref();
    PyObject* dict = *slot;
    DictLookup& cached = name.instance;
    std::uint64_t version = dict_version(dict);
    if (cached.dict == dict && cached.version == version) return Ref::borrow(cached.value);
    Ref held = Ref::borrow(dict);  // a key's __eq__ may replace the object's dict
    Ref found = dict_get(held, name);
    if (may_remember(dict, version)) cached = {dict, version, found.get()};
    return found;
}

// The interpreter's property object (Objects/descrobject.c of CPython 3.9);
// `check_property_layout` confirms it on the running interpreter.
struct PropertyLayout {
    PyObject_HEAD
    PyObject* get;
    PyObject* set;
    PyObject* del;
    PyObject* doc;
    int getter_doc;
};
extern bool property_layout_checked;

// The getter of a property as the interpreter stores it, when the property is
// exactly the interpreter's and its layout is the one checked at import.
inline PyObject* property_getter(PyObject* property) noexcept
{
    if (!property_layout_checked || Py_TYPE(property) != &PyProperty_Type) return nullptr;
    return reinterpret_cast<PropertyLayout*>(property)->get;
}

// Checks the layout that `property_getter` reads; without it no property read
// takes the shortcut.
void check_property_layout();

// obj.name
inline Ref getattr(Obj object, const Name& name)
{
    TypeLookup fresh;
    const TypeLookup& lookup = type_lookup(Py_TYPE(object.get()), name, fresh);
    if (lookup.kind == TypeLookup::Kind::instance_dict) {
        if (Ref found = instance_dict_get(object, name)) return found;
        // As the interpreter's generic lookup fails, without looking again.
        PyErr_Format(PyExc_AttributeError, "'%.50s' object has no attribute '%U'", Py_TYPE(object.get())->tp_name,
                     name.get());
        throw_error_set();
    } else if (lookup.kind == TypeLookup::Kind::property) {
        PyObject* getter = property_getter(lookup.found);
        if (getter != nullptr && is_function(getter) && argument_count(getter) == 1) {
            Ref held = Ref::borrow(getter);  // the property may be given another getter meanwhile
            PyObject* args[] = {object.get()};
            return run_body<DirectCallGuard>(getter, args);
        }
    } else if (lookup.kind == TypeLookup::Kind::data_descriptor) {
        // The descriptor's own class may have changed since: asked anew, as
        // the interpreter asks at every read.
        Ref descriptor = Ref::borrow(lookup.found);  // its __get__ may run Python code
        descrgetfunc get = Py_TYPE(descriptor.get())->tp_descr_get;
        if (get != nullptr && Py_TYPE(descriptor.get())->tp_descr_set != nullptr)
            return take(get(descriptor.get(), object.get(), reinterpret_cast<PyObject*>(Py_TYPE(object.get()))));
    }
    return take(PyObject_GetAttr(object.get(), name.get()));
}

// obj.name(args...), `args` being the object and the arguments: when the name
// resolves to one of the module's functions that nothing shadows, its body
// runs with no bound method and no binding; an attribute of the object's own
// that shadows it is called as it is; anything else is the interpreter's
// method call.
inline Ref call_method_with(PyObject** args, Py_ssize_t count, const Name& name)
{
    TypeLookup fresh;
    const TypeLookup& lookup = type_lookup(Py_TYPE(args[0]), name, fresh);
    if (lookup.kind != TypeLookup::Kind::function)
        return take(PyObject_VectorcallMethod(name.get(), args, count | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    Ref function = Ref::borrow(lookup.found);  // the instance-dict lookup can run Python code
    if (Ref own = instance_dict_get(args[0], name))
        return take(PyObject_Vectorcall(own.get(), args + 1, (count - 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    if (argument_count(function.get()) == count) return run_body<DirectCallGuard>(function.get(), args);
    return take(PyObject_Vectorcall(function.get(), args, count, nullptr));  // the interpreter's argument error
}

// obj.name read for the call that follows, as the interpreter's method call
// reads it: one of the module's functions stays unbound when nothing shadows
// it; anything else is the attribute as read.
class Method {
public:
    Method(Obj object, const Name& name);
    // Whether the call runs this body of the module's.
    bool runs(const Body& body) const noexcept
    {
        return self_ != nullptr && reinterpret_cast<FunctionObject*>(callable_.get())->body == body.function;
    }

    template <class... Args>
    Ref operator()(const Args&... args) const
    {
        if (self_ == nullptr) {
            PyObject* argv[] = {nullptr, Obj(args).get()...};
            return take(PyObject_Vectorcall(callable_.get(), argv + 1,
                                            sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
        }
        PyObject* argv[] = {self_, Obj(args).get()...};
        if (argument_count(callable_.get()) == 1 + static_cast<int>(sizeof...(Args)))
            return run_body<DirectCallGuard>(callable_.get(), argv);
        return take(PyObject_Vectorcall(callable_.get(), argv, 1 + sizeof...(Args), nullptr));
    }

private:
    Ref callable_;
    PyObject* self_ = nullptr;  // set when callable_ is unbound; the caller holds the object
};

// A global name as the interpreter resolves it: the module, then the builtins
// (NameError otherwise).
Ref lookup_global(Obj globals, const Name& name);

}  // namespace py
