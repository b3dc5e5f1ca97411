// The daemon's VE events. The base policies' handlers run outside the lock;
// the table updates and the placement attempts inside it.
#include "policy_support.hpp"

namespace qordensity {
namespace {

// `ve.VE_TYPE != VE_TYPE_SERVICE`
bool is_placed_type(const Frame& f, Obj ve)
{
    Ref type = py::getattr(ve, names::VE_TYPE);
    Ref service = f.global(names::VE_TYPE_SERVICE);
    return py::compare_truth(type, service, Py_NE);
}

// The attempt receives the VE's name, not its record, together with the text of the event that
// caused it: "activate" or "configuration update".
void try_to_pin(const Frame& f, Obj ve, Obj action)
{
    py::Method attempt(f.self(), names::try_to_pin_ve);
    Ref name = py::getattr(ve, names::name);
    attempt(name, action);
}

}  // namespace

const py::Body policy::ve_activated = py::body([](const Frame& f) -> Ref {
    Obj self = f.self(), ve = f.arg(1);
    py::call(base_policies_member(f, names::ve_activated), ve);
    // Service VEs get the base policies' handling only. They never enter the table, so neither the
    // controller nor the usage sums see them.
    if (!is_placed_type(f, ve)) return py::none();
    with_ves_lock(f, [&] {
        Ref record = py::call(py::getattr(f.global(names::QorDensity), names::VERef), ve);
        Ref table = py::getattr(self, names::ves_);
        // The record goes in before the attempt, which is handed nothing but the name. Activating
        // the same name again replaces the older record.
        py::setitem(table, py::getattr(ve, names::name), record);
        try_to_pin(f, ve, names::action_activate);
        return py::none();
    });
    return py::none();
});

const py::Body policy::ve_deactivated = py::body([](const Frame& f) -> Ref {
    Obj self = f.self(), ve = f.arg(1);
    // This is the same type test as in activation, so a service VE, which was never stored, is not
    // looked up for deletion. The record goes before the base handlers run, the reverse of the
    // order in activation.
    if (is_placed_type(f, ve)) {
        with_ves_lock(f, [&] {
            Ref table = py::getattr(self, names::ves_);
            py::delitem(table, py::getattr(ve, names::name));
            return py::none();
        });
    }
    py::call(base_policies_member(f, names::ve_deactivated), ve);
    return py::none();
});

const py::Body policy::ve_config_updated = py::body([](const Frame& f) -> Ref {
    Obj ve = f.arg(1);
    py::call(base_policies_member(f, names::ve_config_updated), ve);
    // The VE's own NUMA settings are applied before the attempt, so the placement starts from the
    // updated configuration. The record made at activation is kept.
    py::call_method(ve, names::numa_enforce_settings);
    with_ves_lock(f, [&] {
        try_to_pin(f, ve, names::action_config_update);
        return py::none();
    });
    return py::none();
});

}  // namespace qordensity
