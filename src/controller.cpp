// The rebalancing controller: one step per call, under the policy's lock.
#include "policy_support.hpp"

namespace qordensity {
namespace {

// `first_fit(self._ves[ve_name], usage)`, the first fit read before the record.
bool first_fit_of(const Frame& f, Obj ve_name, Obj usage)
{
    py::Method first_fit(f.self(), names::mangled_try_to_pin_ve);
    // The name must still be in the table. The loop over unpinned names tests this first, and the
    // loop over the busiest node takes its names from the table itself.
    Ref ver = py::getitem(py::getattr(f.self(), names::ves_), ve_name);
    return py::truth(first_fit(ver, usage));
}

void log_debug(const Frame& f, Obj message)
{
    py::call(logger_method(f, names::debug), message);
}

void log_debug(const Frame& f, Obj message, Obj value)
{
    // The value travels as an argument of its own, so the %r in the message is still unfilled when
    // the logger gets it.
    py::call(logger_method(f, names::debug), message, value);
}

// Each normal return of the step answers with this attribute, which the constructor sets to 10,
// whether or not a VE was moved.
Ref timeout(const Frame& f) { return py::getattr(f.self(), names::controller_timeout_); }

}  // namespace

const py::Body policy::controller = py::body([](const Frame& f) -> Ref {
    // The step takes no lock itself and changes the shared table of unpinned VEs, so it is entered
    // through here. It is looked up as an attribute of self, so a subclass that overrides
    // _controller has its own step run under the same lock.
    Ref result = with_ves_lock(f, [&] { return py::call_method(f.self(), names::controller_); });
    return result ? std::move(result) : py::none();
});

const py::Body policy::controller_step = py::body([](const Frame& f) -> Ref {
    Obj self = f.self();
    // One measurement serves the whole step. The first attempt that succeeds ends the step, so the
    // next move is judged on fresh figures.
    Ref usage = py::call_method(self, names::get_numa_usage);
    sort_by_load(f, usage);
    // Both ends exist because the constructor refuses to finish without a node. With a single node
    // they are the same record, the spread is 0 and the step ends as balanced.
    Ref freest = py::getitem_at(usage, 0);
    Ref busiest = py::getitem_at(usage, -1);

    Ref busiest_load = py::getitem(busiest, names::load);
    Ref freest_load = py::getitem(freest, names::load);
    Ref spread = py::subtract(busiest_load, freest_load);
    // Loads are percentages, the mean of CPU and memory use. A node at 0.5 CPU and 0.75 memory has
    // load 62.5, one at 0.25 and 0.25 has 25, and their spread of 37.5 starts rebalancing. A
    // spread of exactly 25 still counts as balanced.
    if (py::compare_truth(spread, py::small_int<25>(), Py_LE)) {
        // The flag carries the state from one step to the next, so each message is logged when the
        // state changes and not on every call.
        if (!py::truth(py::getattr(self, names::host_in_balance_))) log_debug(f, names::msg_stop_rebalancing);
        py::setattr(self, names::host_in_balance_, Py_True);
        return timeout(f);
    }
    if (py::truth(py::getattr(self, names::host_in_balance_))) {
        log_debug(f, names::msg_start_rebalancing);
        py::setattr(self, names::host_in_balance_, Py_False);
    }

    // VEs that found no node, or that came with a NUMA configuration of their own.
    Ref unpinned = py::list_of(py::getattr(self, names::unpinned_ves_));
    // The shuffle works in place on a copy of the set. The random order keeps one VE from being
    // first in line at every step, and the copy lets the loop discard from the set itself.
    py::call(f.global(names::shuffle), unpinned);
    Ref names_left = py::iterate(unpinned);
    while (Ref ve_name = py::next(names_left)) {
        // Deactivation deletes the record but leaves the set alone, so a name found here may have
        // no record any more.
        if (!py::contains(py::getattr(self, names::ves_), ve_name)) continue;
        Ref ver = py::getitem(py::getattr(self, names::ves_), ve_name);
        // A VE with its own NUMA configuration stays in the set and is passed over. It becomes a
        // candidate again once that configuration is gone.
        if (py::truth(py::call_method(ver, names::numa_configured))) continue;
        log_debug(f, names::msg_try_unpinned, ve_name);
        if (first_fit_of(f, ve_name, usage)) {
            py::call_method(py::getattr(self, names::unpinned_ves_), names::discard, ve_name);
            return timeout(f);
        }
    }

    // VEs on the busiest node; one that fits nowhere better is bound there again.
    Ref on_busiest = py::new_list();
    Ref pairs = py::iterate(py::call_method(py::getattr(self, names::ves_), names::items));
    while (Ref pair = py::next(pairs)) {
        Ref ve_name = py::getitem_at(pair, 0);
        Ref ver = py::getitem_at(pair, 1);
        Ref node_id = py::getattr(ver, names::node_id);
        Ref busiest_node = py::getitem(busiest, names::node_id);
        // A VE bound to no node has None here, which matches no node id, so it is left to the loop
        // above.
        if (py::compare_truth(node_id, busiest_node, Py_EQ)) py::append(on_busiest, ve_name);
    }
    py::call(f.global(names::shuffle), on_busiest);
    Ref candidates = py::iterate(on_busiest);
    while (Ref ve_name = py::next(candidates)) {
        log_debug(f, names::msg_try_busiest, ve_name);
        // A failed attempt moves on to the next VE, and the first success ends the step.
        if (first_fit_of(f, ve_name, usage)) return timeout(f);
    }
    return timeout(f);
});

}  // namespace qordensity
