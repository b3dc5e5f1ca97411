// The policy's constructor: the base policies, the controller's registration,
// and the state every other operation relies on, set in this order.
#include "policy_support.hpp"

namespace qordensity {

const py::Body policy::init = py::body([](const Frame& f) -> Ref {
    Obj self = f.self();
    py::call(base_policies_member(f, names::dunder_init));

    // Registered before the lock and the nodes exist: the daemon must not call
    // it until the constructor has returned.
    Ref add = py::getattr(py::getattr(self, names::controllers), names::add);
    py::call(add, py::getattr(self, names::controller));

    py::setattr(self, names::controller_timeout_, py::small_int<10>());
    py::setattr(self, names::ves_, py::new_dict());
    py::setattr(self, names::ves_lock_, py::call(f.global(names::Lock)));
    py::setattr(self, names::numa_nodes_, py::new_list());

    Ref host = py::call(f.global(names::Host));
    Ref node_ids = py::iterate(py::getattr(py::getattr(host, names::numa), names::nodes_ids));
    host = Ref();  // each node keeps a host of its own
    while (Ref node_id = py::next(node_ids)) {
        Ref node = py::call(py::getattr(self, names::Numa), node_id);
        if (py::truth(py::call_method(node, names::get_capacity))) {
            py::call_method(py::getattr(self, names::numa_nodes_), names::append, node);
        } else {
            node = Ref();
            py::call(logger_method(f, names::warning), names::msg_node_without_ram, node_id);
        }
    }

    // Checked in every mode of the interpreter, not as an assert statement.
    if (py::length(py::getattr(self, names::numa_nodes_)) <= 0) {
        py::raise(PyExc_AssertionError, names::no_node_left);
    }

    Ref cpus_per_node = py::new_dict();
    Ref listed = py::iterate(py::getattr(self, names::numa_nodes_));
    while (Ref node = py::next(listed)) {
        Ref node_id = py::getattr(node, names::numa_id);
        Ref cpu_count = py::call_method(node, names::get_cpu_num);
        py::setitem(cpus_per_node, node_id, cpu_count);
    }
    py::setattr(self, names::cpus_per_node_, cpus_per_node);
    py::setattr(self, names::unpinned_ves_, py::new_set());
    py::setattr(self, names::host_in_balance_, Py_True);
    return py::none();
});

}  // namespace qordensity
