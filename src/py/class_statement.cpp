/*
 * Builds a class at run time from a constant table, in the order the interpreter runs a class
 * statement. The bases are resolved first, because the metaclass is chosen from the result and
 * then supplies the namespace. Members are made and stored one by one, since lookup_name searches
 * what is already there before the module and the builtins. A nested class goes through
 * class_statement again with only the module's globals, so it cannot see the enclosing body's
 * names. Any failure leaves as ErrorSet before the class is returned.
 */
#include "class_statement.hpp"

#include "dunder.hpp"
#include "ops.hpp"

namespace py {
namespace {

// Interned, so dict lookups with it can usually match a key by pointer.
Ref text(const char* value) { return take(PyUnicode_InternFromString(value)); }

// A name used by a class body: the namespace being filled, the module, the builtins.
Ref lookup_name(Obj namespace_, Obj globals, Obj name)
{
    if (PyDict_CheckExact(namespace_.get())) {
        if (Ref found = dict_get(namespace_, name)) return found;
    } else {
        // A mapping from __prepare__ may compute its items, so it is asked through its own item
        // access. Only KeyError means absent; any other error ends the class statement.
        PyObject* found = PyObject_GetItem(namespace_.get(), name.get());
        if (found != nullptr) return Ref::steal(found);
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw_error_set();
        PyErr_Clear();
    }
    return lookup_global(globals, name);
}

// Bases that are not classes but offer __mro_entries__ are replaced by its items.
Ref resolve_bases(Obj bases, bool& changed)
{
    changed = false;
    Ref resolved = new_list();
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(bases.get()); ++i) {
        PyObject* base = PyTuple_GET_ITEM(bases.get(), i);
        Ref entries_method;
        // Classes are kept as they are, even if they have an __mro_entries__ attribute.
        if (!PyType_Check(base)) {
            entries_method = Ref::steal(PyObject_GetAttr(base, dunder::dunder_mro_entries.get()));
            if (!entries_method) {
                if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_error_set();
                PyErr_Clear();
            }
        }
        if (!entries_method) {
            append(resolved, base);
            continue;
        }
        // The method receives the whole original tuple, not the list resolved so far.
        Ref entries = call(entries_method, bases);
        if (!PyTuple_Check(entries.get())) raise(PyExc_TypeError, "__mro_entries__ must return a tuple");
        // Set even when the tuple is empty: bases (A, g), where g returns (), resolve to (A,), and
        // __orig_bases__ still records (A, g).
        changed = true;
        for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(entries.get()); ++j)
            append(resolved, PyTuple_GET_ITEM(entries.get(), j));
    }
    return take(PyList_AsTuple(resolved.get()));
}

Ref calculate_metaclass(Obj bases)
{
    Py_ssize_t count = PyTuple_GET_SIZE(bases.get());
    // The winner is the most derived metaclass seen so far. With metaclasses type and then M, a
    // subclass of type, it starts as type and moves to M; in the opposite order M simply stays.
    // Two unrelated metaclasses raise the conflict.
    PyTypeObject* winner = count == 0 ? &PyType_Type : Py_TYPE(PyTuple_GET_ITEM(bases.get(), 0));
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyTypeObject* candidate = Py_TYPE(PyTuple_GET_ITEM(bases.get(), i));
        if (PyType_IsSubtype(winner, candidate)) continue;
        if (PyType_IsSubtype(candidate, winner)) {
            winner = candidate;
            continue;
        }
        raise(PyExc_TypeError,
              "metaclass conflict: the metaclass of a derived class must be a (non-strict) "
              "subclass of the metaclasses of all its bases");
    }
    return Ref::borrow(reinterpret_cast<PyObject*>(winner));
}

Ref prepare_namespace(Obj metaclass, Obj name, Obj bases)
{
    Ref prepare = Ref::steal(PyObject_GetAttr(metaclass.get(), dunder::dunder_prepare.get()));
    if (!prepare) {
        // A metaclass without __prepare__ gets a plain dict; an error raised while reading the
        // attribute is passed on.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_error_set();
        PyErr_Clear();
        return new_dict();
    }
    Ref namespace_ = call(prepare, name, bases);
    if (!PyMapping_Check(namespace_.get())) {
        Ref metaclass_name = Ref::steal(PyObject_GetAttr(metaclass.get(), dunder::dunder_name.get()));
        // The name is needed only for the message, so a failure to read it is dropped in favour of
        // a placeholder.
        if (!metaclass_name || !PyUnicode_Check(metaclass_name.get())) {
            PyErr_Clear();
            metaclass_name = text("<metaclass>");
        }
        PyErr_Format(PyExc_TypeError, "%U.__prepare__() must return a mapping, not %.200s",
                     metaclass_name.get(), Py_TYPE(namespace_.get())->tp_name);
        throw_error_set();
    }
    return namespace_;
}

Ref make_member(const MemberDef& member, Obj namespace_, Obj qualname, Obj globals)
{
    switch (member.kind) {
    case MemberKind::operation:
        return make_function(member.operation, qualname, globals);
    case MemberKind::property: {
        // Looked up like any name in the body, so an earlier member with this name is used instead
        // of the builtin.
        Ref property_type = lookup_name(namespace_, globals, text(member.global));
        Ref getter = make_function(member.operation, qualname, globals);
        return call(property_type, getter);
    }
    case MemberKind::nested_class:
        return class_statement(*member.nested, globals);
    case MemberKind::record_type: {
        Ref factory = lookup_name(namespace_, globals, text(member.global));
        Ref type_name = text(member.key);
        Ref fields = new_list();
        for (const char* field : member.fields) append(fields, text(field));
        return call(factory, type_name, fields);
    }
    case MemberKind::decorated: {
        Ref owner = lookup_name(namespace_, globals, text(member.global));
        Ref function = make_function(member.operation, qualname, globals);
        Ref decorator = getattr(owner, text(member.attribute));
        return call(decorator, function);
    }
    }
    // Each case returns, so this is reached only by a kind outside the enumeration.
    raise(PyExc_SystemError, "unknown member kind");
}

}  // namespace

Ref class_statement(const ClassDef& def, Obj globals)
{
    Ref bases = take(PyTuple_New(0));
    {
        Ref listed = new_list();
        for (const char* base : def.bases) {
            // The array has a fixed size of two, so a single base is written as {"A", nullptr}.
            if (base == nullptr) break;
            append(listed, lookup_global(globals, text(base)));
        }
        bases = take(PyList_AsTuple(listed.get()));
    }
    bool bases_changed = false;
    Ref resolved = resolve_bases(bases, bases_changed);
    Ref metaclass = calculate_metaclass(resolved);
    Ref name = text(def.name);
    Ref namespace_ = prepare_namespace(metaclass, name, resolved);

    Ref module_name = dict_get(globals, dunder::dunder_name);
    if (!module_name) raise(PyExc_NameError, dunder::dunder_name);
    Ref qualname = text(def.qualname);
    // Stored before the members, so a table entry with the same key would replace it.
    setitem(namespace_, dunder::dunder_module, module_name);
    setitem(namespace_, dunder::dunder_qualname, qualname);
    for (std::size_t i = 0; i < def.member_count; ++i) {
        const MemberDef& member = def.members[i];
        Ref value = make_member(member, namespace_, qualname, globals);
        // Stored at once, so that the members after it can find it by name.
        setitem(namespace_, text(member.key), value);
    }
    // The tuple as written is recorded only when resolving replaced something; the metaclass call
    // receives the resolved one.
    if (bases_changed) setitem(namespace_, dunder::dunder_orig_bases, bases);
    return call(metaclass, name, resolved, namespace_);
}

}  // namespace py
