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
extern const py::Body init;
extern const py::Body get_name;
extern const py::Body get_mem_limit;
extern const py::Body get_mem_min;
extern const py::Body get_mem_rss;
extern const py::Body pin_to_node;
extern const py::Body pin_to_node_cpus;
extern const py::Body refresh_node_cpus_pin;
extern const py::Body reset_node_list;
extern const py::Body get_vcpu_num;
extern const py::Body node_id;
extern const py::Body numa_configured;
}  // namespace ve_ref

// QorDensity.Numa: one NUMA node of the host.
namespace numa {
extern const py::Body init;
extern const py::Body numa_id;
extern const py::Body get_mem_stats;
extern const py::Body get_cpu_stats;
extern const py::Body get_cpu_usage;
extern const py::Body get_capacity;
extern const py::Body get_usage;
extern const py::Body get_cpu_num;
}  // namespace numa

// QorDensity itself.
namespace policy {
extern const py::Body init;
extern const py::Body get_numa_usage;
extern const py::Body controller_step;
extern const py::Body controller;
extern const py::Body first_fit;
extern const py::Body try_to_pin_ve;
extern const py::Body ve_activated;
extern const py::Body ve_deactivated;
extern const py::Body ve_config_updated;
}  // namespace policy

}  // namespace qordensity
