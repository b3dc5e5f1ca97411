/*
 * Fills the caches that the header's inline reads consult, and does the lookup itself when no
 * current entry exists. A miss in type_lookup lands in lookup_afresh, which sorts what the type
 * holds into a kind that getattr, call_method_with and Method branch on. Cached pointers are
 * borrowed, so an entry counts only while the versions stored with it still match.
 */
#include "attributes.hpp"

namespace py {

bool property_layout_checked = false;

void check_property_layout()
{
    // Ellipsis serves as a recognisable getter: the probe must show it at the offset `get`. The
    // size is compared first, so the field is read only from an object large enough to have it.
    if (property_layout_checked) return;
    Ref probe = take(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyProperty_Type), Py_Ellipsis));
    property_layout_checked = PyProperty_Type.tp_basicsize == static_cast<Py_ssize_t>(sizeof(PropertyLayout)) &&
                              reinterpret_cast<PropertyLayout*>(probe.get())->get == Py_Ellipsis;
}

const TypeLookup& lookup_afresh(PyTypeObject* type, const Name& name, TypeLookup& lookup)
{
    lookup = TypeLookup();
    lookup.type = type;
    // A type whose tag is not valid before the lookup is not remembered this time, even if the
    // lookup gives it one.
    bool cacheable = PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG);
    lookup.version = type->tp_version_tag;
    if (type->tp_getattro == PyObject_GenericGetAttr) {
        // May run Python code (a class-dict key's __eq__), which may change the type.
        PyObject* found = _PyType_Lookup(type, name.get());
        cacheable = cacheable && PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) &&
                    type->tp_version_tag == lookup.version;
        if (found == nullptr) {
            // The generic getattro rules out a __getattr__ hook, so a name missing from the type
            // can only be in the instance's dict.
            if (type->tp_dictoffset != 0) lookup.kind = TypeLookup::Kind::instance_dict;
        } else if (is_function(found)) {
            lookup.kind = TypeLookup::Kind::function;
            lookup.found = found;
        } else {
            PyObject* getter = property_getter(found);
            if (getter != nullptr && is_function(getter)) {
                lookup.kind = TypeLookup::Kind::property;
                lookup.found = found;
            } else if (Py_TYPE(found)->tp_descr_get != nullptr && Py_TYPE(found)->tp_descr_set != nullptr) {
                // Both slots are required because an instance attribute may shadow a descriptor
                // without a setter.
                lookup.kind = TypeLookup::Kind::data_descriptor;
                lookup.found = found;
            }
        }
    }
    if (!cacheable) return lookup;
    // Slots are overwritten in turn, so a later lookup of this name can replace the entry behind
    // the returned reference.
    TypeLookup& entry = name.types[name.next_type];
    name.next_type = static_cast<unsigned char>((name.next_type + 1) % std::size(name.types));
    entry = lookup;
    return entry;
}

Method::Method(Obj object, const Name& name)
{
    TypeLookup fresh;
    const TypeLookup& lookup = type_lookup(Py_TYPE(object.get()), name, fresh);
    if (lookup.kind == TypeLookup::Kind::function) {
        Ref function = Ref::borrow(lookup.found);  // the instance-dict lookup can run Python code
        callable_ = instance_dict_get(object, name);  // an attribute of the object's own comes first
        if (!callable_) {
            callable_ = std::move(function);
            self_ = object.get();
        }
        return;
    }
    callable_ = getattr(object, name);
}

Ref lookup_global(Obj globals, const Name& name)
{
    PyObject* builtins = PyEval_GetBuiltins();
    GlobalLookup& cached = name.global;
    if (cached.value != nullptr && cached.globals == globals.get() &&
        cached.globals_version == dict_version(globals.get()) &&
        (cached.builtins == nullptr || (cached.builtins == builtins && cached.builtins_version == dict_version(builtins))))
        return Ref::borrow(cached.value);

    cached = GlobalLookup();
    std::uint64_t globals_version = dict_version(globals.get());
    Ref found = dict_get(globals, name);
    if (found) {
        if (may_remember(globals.get(), globals_version))
            cached = {globals.get(), globals_version, nullptr, 0, found.get()};
        return found;
    }
    if (builtins != nullptr) {
        Ref held = Ref::borrow(builtins);
        std::uint64_t builtins_version = dict_version(builtins);
        found = dict_get(held, name);
        // A builtin hit also depends on the module still lacking the name: defining a global of
        // that name changes the globals version and ends the hit.
        if (found && may_remember(globals.get(), globals_version) && may_remember(builtins, builtins_version))
            cached = {globals.get(), globals_version, builtins, builtins_version, found.get()};
    }
    if (found) return found;
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name.get());
    throw_error_set();
}

}  // namespace py
