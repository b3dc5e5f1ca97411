// Every attribute name, key and text the policy uses, interned once at import.
//
// Naming: a name is spelled as its text; a private attribute `_x` is `x_`
// (`_ves` is `ves_`, `_get_cpu_stats` is `get_cpu_stats_`); the class-private
// `__x` of QorDensity, stored as `_QorDensity__x`, is `mangled_x`; `__x__` is
// `dunder_x`; a log message is `msg_` and a word for it, other texts a word.
#pragma once

#include "py/interned.hpp"

// The list is expanded three times with a different macro for X: once below to declare the names,
// and twice in names.cpp to define them and to build the interning table. A new name is therefore
// added here and nowhere else. The first argument becomes a C++ identifier and must be unique and
// not a keyword, while the second is the exact text Python sees: X(ves_, "_ves") makes names::ves_
// stand for the attribute _ves. Comments inside the list must be block comments, because a line
// comment would swallow the lines joined to it by the backslashes.
#define QORDENSITY_NAMES(X)                                             \
    /* module globals */                                                \
    X(Host, "Host")                                                     \
    X(Lock, "Lock")                                                     \
    X(shuffle, "shuffle")                                               \
    X(itemgetter, "itemgetter")                                         \
    X(parse_range_list, "parse_range_list")                             \
    X(VE_TYPE_SERVICE, "VE_TYPE_SERVICE")                               \
    X(QorDensity, "QorDensity")                                         \
    X(open, "open")                                                     \
    /* the daemon's VE object */                                        \
    X(name, "name")                                                     \
    X(VE_TYPE, "VE_TYPE")                                               \
    X(mem_min, "mem_min")                                               \
    X(nr_cpus, "nr_cpus")                                               \
    X(config, "config")                                                 \
    X(limit, "limit")                                                   \
    X(get_rss, "get_rss")                                               \
    X(numa_enforce_settings, "numa_enforce_settings")                   \
    X(set_node_list, "set_node_list")                                   \
    X(set_cpus_by_nodes, "set_cpus_by_nodes")                           \
    X(get_cpus_nodes, "get_cpus_nodes")                                 \
    X(numa_configured, "numa_configured")                               \
    X(reset_numa_settings, "reset_numa_settings")                       \
    X(pop, "pop")                                                       \
    /* the daemon's host, policies and logger */                        \
    X(numa, "numa")                                                     \
    X(nodes_ids, "nodes_ids")                                           \
    X(get_numa_stats, "get_numa_stats")                                 \
    X(get_cpu_stats, "get_cpu_stats")                                   \
    X(values, "values")                                                 \
    X(logger, "logger")                                                 \
    X(debug, "debug")                                                   \
    X(warning, "warning")                                               \
    X(controllers, "controllers")                                       \
    X(add, "add")                                                       \
    X(dunder_init, "__init__")                                          \
    X(ve_activated, "ve_activated")                                     \
    X(ve_deactivated, "ve_deactivated")                                 \
    X(ve_config_updated, "ve_config_updated")                           \
    /* interpreter objects */                                           \
    X(read, "read")                                                     \
    X(format, "format")                                                 \
    X(sort, "sort")                                                     \
    X(discard, "discard")                                               \
    X(items, "items")                                                   \
    X(append, "append")                                                 \
    /* the policy's own members */                                      \
    X(VERef, "VERef")                                                   \
    X(Numa, "Numa")                                                     \
    X(CpuStat, "CpuStat")                                               \
    X(ve_, "_ve")                                                       \
    X(node_id_, "_node_id")                                             \
    X(numa_id_, "_numa_id")                                             \
    X(host_, "_host")                                                   \
    X(cpu_list_, "_cpu_list")                                           \
    X(cpu_stats_, "_cpu_stats")                                         \
    X(cpu_usage_cache_, "_cpu_usage_cache")                             \
    X(total, "total")                                                   \
    X(idle, "idle")                                                     \
    X(controller, "controller")                                         \
    X(controller_, "_controller")                                       \
    X(controller_timeout_, "_controller_timeout")                       \
    X(ves_, "_ves")                                                     \
    X(ves_lock_, "_ves_lock")                                           \
    X(numa_nodes_, "_numa_nodes")                                       \
    X(cpus_per_node_, "_cpus_per_node")                                 \
    X(unpinned_ves_, "_unpinned_ves")                                   \
    X(host_in_balance_, "_host_in_balance")                             \
    X(numa_id, "numa_id")                                               \
    X(node_id, "node_id")                                               \
    X(get_mem_stats, "get_mem_stats")                                   \
    X(get_cpu_stats_, "_get_cpu_stats")                                 \
    X(get_cpu_usage, "get_cpu_usage")                                   \
    X(get_capacity, "get_capacity")                                     \
    X(get_usage, "get_usage")                                           \
    X(get_cpu_num, "get_cpu_num")                                       \
    X(get_numa_usage, "get_numa_usage")                                 \
    X(get_name, "get_name")                                             \
    X(get_mem_min, "get_mem_min")                                       \
    X(get_vcpu_num, "get_vcpu_num")                                     \
    X(pin_to_node_cpus, "pin_to_node_cpus")                             \
    X(refresh_node_cpus_pin, "refresh_node_cpus_pin")                   \
    X(try_to_pin_ve, "try_to_pin_ve")                                   \
    X(mangled_try_to_pin_ve, "_QorDensity__try_to_pin_ve")              \
    /* keys of the daemon's statistics and of a node usage record */    \
    X(memtotal, "memtotal")                                             \
    X(memavailable, "memavailable")                                     \
    X(memfree, "memfree")                                               \
    X(cpuidle, "cpuidle")                                               \
    X(capacity, "capacity")                                             \
    X(load, "load")                                                     \
    X(free_memory, "free_memory")                                       \
    X(ve_mem_min, "ve_mem_min")                                         \
    /* texts */                                                         \
    X(cpulist_path, "/sys/devices/system/node/node{}/cpulist")          \
    X(action_activate, "activate")                                      \
    X(action_config_update, "configuration update")                     \
    X(no_node_left, "OMG! Is it possible?")                             \
    X(msg_node_without_ram, "NUMA node %i without RAM")                 \
    X(msg_stop_rebalancing, "Stop rebalancing VEs")                     \
    X(msg_start_rebalancing, "Start rebalancing VEs among NUMA-nodes")  \
    X(msg_try_unpinned, "Try to pin %r (from unpinned) on rebalance.")  \
    X(msg_try_busiest, "Try to pin %r (from busiest) on rebalance.")    \
    X(msg_cpu_pin, "Cpu pin %r to node %r")                             \
    X(msg_too_fat, "VE %r is too fat. Skip cpu pinning.")               \
    X(msg_try_to_pin, "Try to pin %r on %r.")

namespace qordensity::names {
// These are declarations only, and the objects hold no usable string until intern() has run. The
// module entry calls it before the module body, so code that runs earlier, such as a static
// initialiser, must not use a name. One entry can serve several objects: numa_configured is listed
// with the daemon's VE but is also how the controller calls the method of that name on a VERef.
// Changing its text would change both lookups, and the member table in module.cpp spells the names
// out separately and has to agree.
QORDENSITY_NAMES(PY_DECLARE_NAME)
void intern();
}  // namespace qordensity::names
