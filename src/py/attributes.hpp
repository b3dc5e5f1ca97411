// Attribute reads and method calls, and module-global reads, with caches that
// turn the interpreter's lookups into a few loads while nothing has changed.
//
// Each cache has a guard that keeps it exact: a type's lookup is remembered
// under the type's version tag, which the interpreter changes whenever the
// type or a base is modified; a global under the versions of the module's and
// the builtins' dicts (PEP 509), which change at every write. The shortcuts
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

// The value of `name` in the object's own dict, or an empty handle.
inline Ref instance_dict_get(Obj object, const Name& name)
{
    Py_ssize_t offset = Py_TYPE(object.get())->tp_dictoffset;
    PyObject** slot = offset > 0 ? reinterpret_cast<PyObject**>(reinterpret_cast<char*>(object.get()) + offset)
                                 : _PyObject_GetDictPtr(object.get());
    if (slot == nullptr || *slot == nullptr) return Ref();
    PyObject* dict = *slot;
    DictLookup& cached = name.instance;
    std::uint64_t version = reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
    if (cached.dict == dict && cached.version == version) return Ref::borrow(cached.value);
    Ref held = Ref::borrow(dict);  // a key's __eq__ may replace the object's dict
    Ref found = dict_get(held, name);
    // Remembered only when the lookup ran no code that wrote to the dict.
    if (reinterpret_cast<PyDictObject*>(dict)->ma_version_tag == version) cached = {dict, version, found.get()};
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
    } else if (lookup.kind == TypeLookup::Kind::property) {
        PyObject* getter = property_getter(lookup.found);
        if (getter != nullptr && is_function(getter) && argument_count(getter) == 1) {
            Ref held = Ref::borrow(getter);  // the property may be given another getter meanwhile
            PyObject* args[] = {object.get()};
            return run_body<DirectCallGuard>(getter, args);
        }
    } else if (lookup.kind == TypeLookup::Kind::data_descriptor) {
        Ref descriptor = Ref::borrow(lookup.found);  // its __get__ may run Python code
        return take(Py_TYPE(descriptor.get())->tp_descr_get(descriptor.get(), object.get(),
                                                            reinterpret_cast<PyObject*>(Py_TYPE(object.get()))));
    }
    return take(PyObject_GetAttr(object.get(), name.get()));
}

// obj.name(args...) when it resolves to one of the module's functions and
// nothing shadows it: the body runs with no bound method and no binding. An
// empty handle when the interpreter's call must run instead.
inline Ref call_own_method(PyObject* const* args, Py_ssize_t count, const Name& name)
{
    TypeLookup fresh;
    const TypeLookup& lookup = type_lookup(Py_TYPE(args[0]), name, fresh);
    if (lookup.kind != TypeLookup::Kind::function || argument_count(lookup.found) != count) return Ref();
    Ref function = Ref::borrow(lookup.found);  // the instance-dict lookup can run Python code
    if (instance_dict_get(args[0], name)) return Ref();
    return run_body<DirectCallGuard>(function.get(), args);
}

// obj.name read for the call that follows, as the interpreter's method call
// reads it: one of the module's functions stays unbound when nothing shadows
// it; anything else is the attribute as read.
class Method {
public:
    Method(Obj object, const Name& name);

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
