# Registers every tests/test_*.py module as one CTest test of each kind:
#   unit/<module>      under `python -X dev` (the interpreter's allocator checks)
#   memcheck/<module>  under valgrind memcheck, child interpreters included
# `ctest -L unit|memcheck` runs one kind alone. A kind whose tool this
# machine lacks is registered disabled (ctest lists it as not run); with
# QORDENSITY_REQUIRE_MEMORY_RUNS=1 in the environment, as CI sets it, a missing
# tool fails the configure step instead.

set(_qd_require_memory_runs "$ENV{QORDENSITY_REQUIRE_MEMORY_RUNS}")

function(_qd_run_unavailable kind reason)
  if(_qd_require_memory_runs)
    message(FATAL_ERROR "The ${kind} runs cannot be set up: ${reason}.")
  endif()
  message(WARNING "The ${kind} runs are skipped (registered disabled): ${reason}.")
endfunction()

# --- valgrind memcheck -------------------------------------------------------
find_program(QORDENSITY_VALGRIND valgrind)
if(QORDENSITY_VALGRIND)
  set(_qd_memcheck_available TRUE)
  message(STATUS "memcheck runs: ${QORDENSITY_VALGRIND}")
else()
  set(_qd_memcheck_available FALSE)
  _qd_run_unavailable(memcheck "valgrind was not found")
endif()

# --- the tests ---------------------------------------------------------------
set(_qd_common_env PYTHONDONTWRITEBYTECODE=1)
set(_qd_unit_env ${_qd_common_env}
  "QORDENSITY_BUILD_DIR=${CMAKE_BINARY_DIR}"
  "QORDENSITY_MODULE=$<TARGET_FILE:QorDensity>")
# PYTHONMALLOC=malloc: every object is a block of the C heap, which the
# checkers watch (the interpreter's own small-object allocator hides them).
# QORDENSITY_SLOW_RUN=1 lets tests that repeat a case many times repeat it a
# few times only.
set(_qd_memcheck_env ${_qd_unit_env} PYTHONMALLOC=malloc QORDENSITY_SLOW_RUN=1)
# Time limits, far above what a module takes (a few seconds, half a minute
# under memcheck), so that a hang cannot hold CI.
set(_qd_timeout_unit 120)
set(_qd_timeout_memcheck 300)

file(GLOB QORDENSITY_TESTS CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/test_*.py")
foreach(test_file IN LISTS QORDENSITY_TESTS)
  get_filename_component(module "${test_file}" NAME_WE)
  set(unittest -m unittest -v "tests.${module}")

  add_test(NAME "unit/${module}"
    COMMAND "${Python3_EXECUTABLE}" -X dev ${unittest}
    WORKING_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}")
  set_tests_properties("unit/${module}" PROPERTIES
    LABELS unit TIMEOUT ${_qd_timeout_unit} ENVIRONMENT "${_qd_unit_env}")

  add_test(NAME "memcheck/${module}"
    COMMAND "${CMAKE_CURRENT_SOURCE_DIR}/tests/memcheck" "${QORDENSITY_VALGRIND}"
      "${CMAKE_CURRENT_SOURCE_DIR}/tests/valgrind.supp" "${Python3_EXECUTABLE}" ${unittest}
    WORKING_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}")
  set_tests_properties("memcheck/${module}" PROPERTIES
    LABELS memcheck TIMEOUT ${_qd_timeout_memcheck} ENVIRONMENT "${_qd_memcheck_env}")
  if(NOT _qd_memcheck_available)
    set_tests_properties("memcheck/${module}" PROPERTIES DISABLED TRUE)
  endif()
endforeach()
