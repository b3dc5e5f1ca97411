// QorDensity: the NUMA placement policy of the orvine load manager.
// The operations of the policy class and of its two nested records, each the
// body of a function object listed in the member tables of module.cpp.
#pragma once

#include "py/function.hpp"

namespace qordensity {

using py::Frame;
using py::Obj;
using py::Ref;

// QorDensity.VERef: the record of one managed VE.
namespace ve_ref {
Ref init(const Frame&);
Ref get_name(const Frame&);
Ref get_mem_limit(const Frame&);
Ref get_mem_min(const Frame&);
Ref get_mem_rss(const Frame&);
Ref pin_to_node(const Frame&);
Ref pin_to_node_cpus(const Frame&);
Ref refresh_node_cpus_pin(const Frame&);
Ref reset_node_list(const Frame&);
Ref get_vcpu_num(const Frame&);
Ref node_id(const Frame&);
Ref numa_configured(const Frame&);
}  // namespace ve_ref

// QorDensity.Numa: one NUMA node of the host.
namespace numa {
Ref init(const Frame&);
Ref numa_id(const Frame&);
Ref get_mem_stats(const Frame&);
Ref get_cpu_stats(const Frame&);
Ref get_cpu_usage(const Frame&);
Ref get_capacity(const Frame&);
Ref get_usage(const Frame&);
Ref get_cpu_num(const Frame&);
}  // namespace numa

// QorDensity itself.
namespace policy {
Ref init(const Frame&);
Ref get_numa_usage(const Frame&);
Ref controller_step(const Frame&);
Ref controller(const Frame&);
Ref first_fit(const Frame&);
Ref try_to_pin_ve(const Frame&);
Ref ve_activated(const Frame&);
Ref ve_deactivated(const Frame&);
Ref ve_config_updated(const Frame&);
}  // namespace policy

}  // namespace qordensity
