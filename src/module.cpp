// The module entry: the imports of the module body and the three class
// statements, written as the tables of what the module defines, in order.
#include "QorDensity.hpp"

#include "names.hpp"
#include "py/class_statement.hpp"
#include "py/dunder.hpp"
#include "py/ops.hpp"
#include "py/shutdown.hpp"

#include <set>
#include <string>

namespace qordensity {
namespace {

using py::decorated;
using py::nested_class;
using py::operation;
using py::property;
using py::record_type;

// The parameter lists leave out self: an operation declared with {"ve"} reads that argument as
// f.arg(1), because position 0 is the object itself.
constexpr py::MemberDef ve_ref_members[] = {
    operation("__init__", ve_ref::init, {"ve"}),
    operation("get_name", ve_ref::get_name),
    operation("get_mem_limit", ve_ref::get_mem_limit),
    operation("get_mem_min", ve_ref::get_mem_min),
    operation("get_mem_rss", ve_ref::get_mem_rss),
    operation("pin_to_node", ve_ref::pin_to_node, {"node_id"}),
    operation("pin_to_node_cpus", ve_ref::pin_to_node_cpus, {"node_id"}),
    operation("refresh_node_cpus_pin", ve_ref::refresh_node_cpus_pin),
    operation("reset_node_list", ve_ref::reset_node_list),
    operation("get_vcpu_num", ve_ref::get_vcpu_num),
    property("node_id", ve_ref::node_id),
    operation("numa_configured", ve_ref::numa_configured),
};
// The class definition carries the table and its length side by side. Taking the length with
// std::size keeps the two in step when a member is added.
constexpr py::ClassDef ve_ref_class = {"VERef", "QorDensity.VERef", {}, ve_ref_members,
                                       std::size(ve_ref_members)};

// The field names total and idle are part of a contract: get_cpu_usage reads both from each sample
// by name. It also finds the sampling method as _get_cpu_stats, so the leading underscore in that
// entry must stay.
constexpr py::MemberDef numa_members[] = {
    record_type("CpuStat", {"total", "idle"}),
    operation("__init__", numa::init, {"numa_id"}),
    property("numa_id", numa::numa_id),
    operation("get_mem_stats", numa::get_mem_stats),
    operation("_get_cpu_stats", numa::get_cpu_stats),
    operation("get_cpu_usage", numa::get_cpu_usage),
    operation("get_capacity", numa::get_capacity),
    operation("get_usage", numa::get_usage),
    operation("get_cpu_num", numa::get_cpu_num),
};
constexpr py::ClassDef numa_class = {"Numa", "QorDensity.Numa", {}, numa_members, std::size(numa_members)};

// The constructor reaches Numa through self and ve_activated reaches VERef through the class, so
// both must be members here. The first fit is stored under its mangled name, the one the
// controller looks up, while "__try_to_pin_ve" is the name as written in a class body. The public
// controller is the decorated entry, and it calls _controller.
constexpr py::MemberDef policy_members[] = {
    nested_class(ve_ref_class),
    nested_class(numa_class),
    operation("__init__", policy::init),
    operation("get_numa_usage", policy::get_numa_usage),
    operation("_controller", policy::controller_step),
    decorated("Policy", "controller", "controller", policy::controller),
    operation("_QorDensity__try_to_pin_ve", "__try_to_pin_ve", policy::first_fit, {"ver", "numa_usage"}),
    operation("try_to_pin_ve", policy::try_to_pin_ve, {"ve_name", "action"}),
    operation("ve_activated", policy::ve_activated, {"ve"}),
    operation("ve_deactivated", policy::ve_deactivated, {"ve"}),
    operation("ve_config_updated", policy::ve_config_updated, {"ve"}),
};
// The bases are given as names and need the module's globals to be resolved, so the imports have
// to run first. Their order sets the method resolution order, with QorKSMAdvisorPolicy ahead of
// NoOpPolicy.
constexpr py::ClassDef policy_class = {"QorDensity", "QorDensity", {"QorKSMAdvisorPolicy", "NoOpPolicy"},
                                       policy_members, std::size(policy_members)};

struct Import {
    const char* module;
    const char* name;
};

// Each name becomes a global of the module, where the bodies look it up when they run, such as
// Lock and Host in the constructor. The imports run in this order, and the first failure stops the
// rest.
constexpr Import imports[] = {
    {"random", "shuffle"},
    {"collections", "namedtuple"},
    {"operator", "itemgetter"},
    {"threading", "Lock"},
    {"orvine.host", "Host"},
    {"orvine.ldmgr.policies.NoOpPolicy", "NoOpPolicy"},
    {"orvine.ldmgr.policy", "Policy"},
    {"orvine.util.misc", "parse_range_list"},
    {"orvine.ve_type", "VE_TYPE_SERVICE"},
    {"qorpolicies.QorKSMAdvisorPolicy", "QorKSMAdvisorPolicy"},
};

Ref text(const char* value) { return py::take(PyUnicode_InternFromString(value)); }

// The name missing from a module, as the interpreter reports it for `from m
// import name`; `package_name` is empty when the module has no text __name__.
[[noreturn]] void raise_cannot_import(Obj name, const Ref& package_name, Obj module)
{
    Ref shown_name = package_name ? package_name.copy() : text("<unknown module name>");
    // This call fails with an error set when the module has no file name. That error is cleared
    // below, because the ImportError has to take its place.
    Ref path = Ref::steal(PyModule_GetFilenameObject(module.get()));
    Ref message;
    if (!path || !PyUnicode_Check(path.get())) {
        PyErr_Clear();
        path = Ref();
        // For a module without a file the text reads, for example, cannot import name 'Host' from
        // 'orvine.host' (unknown location).
        message = py::take(PyUnicode_FromFormat("cannot import name %R from %R (unknown location)", name.get(),
                                                shown_name.get()));
    } else {
        message = py::take(
            PyUnicode_FromFormat("cannot import name %R from %R (%S)", name.get(), shown_name.get(), path.get()));
    }
    // The name and the path may be null here, and the exception then carries None for them. The
    // placeholder text for an unknown module appears in the message only, never as the exception's
    // name.
    PyErr_SetImportError(message.get(), package_name.get(), path.get());
    py::throw_error_set();
}

// `from <module> import <name>`: the attribute, else the submodule in sys.modules.
Ref import_from(Obj module, Obj name)
{
    Ref value = Ref::steal(PyObject_GetAttr(module.get(), name.get()));
    if (value) return value;
    // Only a missing attribute leads on to sys.modules. Any other error raised by the lookup goes
    // out unchanged.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) py::throw_error_set();
    PyErr_Clear();
    Ref package_name = Ref::steal(PyObject_GetAttr(module.get(), py::dunder::dunder_name.get()));
    if (!package_name || !PyUnicode_Check(package_name.get())) {
        PyErr_Clear();
        raise_cannot_import(name, Ref(), module);
    }
    // The fallback serves circular imports, where a submodule is already in sys.modules but not
    // yet an attribute of its package. For a package orvine and the name host, the key is
    // "orvine.host".
    Ref full_name = py::take(PyUnicode_FromFormat("%U.%U", package_name.get(), name.get()));
    Ref submodule = Ref::steal(PyImport_GetModule(full_name.get()));
    if (submodule) return submodule;
    // A null result has two meanings: an error was raised, which is passed on, or the module is
    // simply absent, which becomes the ImportError below.
    if (PyErr_Occurred()) py::throw_error_set();
    raise_cannot_import(name, package_name, module);
}

// As the import statement does, `__import__` comes from the builtins only.
Ref import_function()
{
    PyObject* builtins = PyEval_GetBuiltins();
    // An __import__ replaced in the builtins is honoured, so import hooks installed that way also
    // see these imports.
    Ref found = builtins ? py::dict_get(builtins, py::dunder::dunder_import) : Ref();
    if (!found) py::raise(PyExc_ImportError, "__import__ not found");
    return found;
}

void run_import(Obj globals, const Import& entry)
{
    Ref import = import_function();
    Ref module_name = text(entry.module);
    Ref name = text(entry.name);
    // A from list that is not empty makes __import__ return the module at the end of the dotted
    // path. With an empty one, "orvine.host" would give back the top package orvine, and Host
    // would be sought there.
    Ref from_list = py::take(PyTuple_Pack(1, name.get()));
    // Level 0 asks for an absolute import, so the module's own package plays no part in the
    // search.
    Ref level = py::integer(0);
    Ref module = py::call(import, module_name, globals, Py_None, from_list, level);
    Ref value = import_from(module, name);
    py::setitem(globals, name, value);
}

Ref module_body(Obj module, const std::string& name)
{
    Obj globals = PyModule_GetDict(module.get());
    // A module loaded as "a.b.QorDensity" gets "a.b" as its __package__, and a name without a dot
    // leaves the entry as it was. This comes before the imports because they are handed these
    // globals.
    std::string::size_type dot = name.rfind('.');
    if (dot != std::string::npos) {
        Ref package = py::take(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(dot)));
        py::setitem(globals, py::dunder::dunder_package, package);
    }
    // The class statement finds its bases among the globals, so it can only run after these
    // imports.
    for (const Import& entry : imports) run_import(globals, entry);
    Ref policy = py::class_statement(policy_class, globals);
    // The class has to be a global under its own name, since ve_activated reads it back from there
    // to reach VERef.
    py::setitem(globals, names::QorDensity, policy);
    return Ref::borrow(module.get());
}

// The body's failure leaves no half-made module in sys.modules; the exception stays as it was.
void forget_module(Obj module, Obj fallback_name)
{
    // The exception in flight is set aside before any interpreter call is made, so the errors
    // cleared below are only those of the cleanup.
    py::PendingError pending;
    // The module's current __name__ is preferred, and the name it was registered under serves when
    // that entry is missing.
    Ref name = Ref::borrow(PyDict_GetItemWithError(PyModule_GetDict(module.get()), py::dunder::dunder_name.get()));
    if (!name) {
        PyErr_Clear();
        name = Ref::borrow(fallback_name.get());
    }
    // The entry may already be gone. That failure is dropped so that it cannot hide the exception
    // that stopped the body.
    if (PyObject_DelItem(PyImport_GetModuleDict(), name.get()) < 0) PyErr_Clear();
}

// The size of -1 says that the module keeps its state in globals and does not support several
// interpreters. There is no method table, because the class is added by the module body, and the
// definition is not const because its name is filled in at entry.
PyModuleDef module_def = {PyModuleDef_HEAD_INIT, nullptr, nullptr, -1,
                          nullptr, nullptr, nullptr, nullptr, nullptr};

Ref module_entry()
{
    // The interned names come first, since the class statement and the bodies use them as ready
    // objects. The function type must be ready before the class statement makes functions of the
    // operations.
    py::dunder::intern();
    names::intern();
    if (!py::function_type_ready()) py::throw_error_set();
    py::check_property_layout();
    py::watch_for_shutdown();

    // The definition keeps pointing at its name, so every name given lives as
    // long as the process; one copy of each, however often an import fails.
    static std::set<std::string> given_names;
    // While an extension inside a package is being loaded, this variable holds its full dotted
    // name. Otherwise it is null and the plain name is used. Elements of a std::set do not move
    // when others are added, so the pointer stored in the definition stays valid.
    const std::string& module_name =
        *given_names.emplace(_Py_PackageContext != nullptr ? _Py_PackageContext : "QorDensity").first;
    module_def.m_name = module_name.c_str();
    Ref module = py::take(PyModule_Create2(&module_def, PYTHON_API_VERSION));
    Ref name = py::take(PyUnicode_FromString(module_name.c_str()));
    // The module is registered before its body runs, so an import that leads back here finds this
    // module instead of starting a second load.
    py::setitem(PyImport_GetModuleDict(), name, module);
    try {
        return module_body(module, module_name);
    } catch (const py::ErrorSet&) {
        // A failed body takes its entry out of sys.modules again, so a later import starts afresh
        // and does not receive a module without its class. The exception is then passed on.
        forget_module(module, name);
        throw;
    }
}

}  // namespace
}  // namespace qordensity

PyMODINIT_FUNC PyInit_QorDensity(void)
{
    // The entry reports failure by throwing, while the interpreter expects a null result with an
    // error set, so the call goes through the boundary.
    return py::boundary(qordensity::module_entry);
}
