# Registers every tests/test_*.py module as one CTest test of each kind:
#   unit/<module>      under `python -X dev` (the interpreter's allocator checks)
# `ctest -L unit` runs one kind alone.

# --- the tests ---------------------------------------------------------------
set(_qd_unit_env PYTHONDONTWRITEBYTECODE=1
  "QORDENSITY_BUILD_DIR=${CMAKE_BINARY_DIR}"
  "QORDENSITY_MODULE=$<TARGET_FILE:QorDensity>")
# Time limits, far above what a module takes, so that a hang cannot hold CI.
set(_qd_timeout_unit 120)

file(GLOB QORDENSITY_TESTS CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/test_*.py")
foreach(test_file IN LISTS QORDENSITY_TESTS)
  get_filename_component(module "${test_file}" NAME_WE)
  set(unittest -m unittest -v "tests.${module}")

  add_test(NAME "unit/${module}"
    COMMAND "${Python3_EXECUTABLE}" -X dev ${unittest}
    WORKING_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}")
  set_tests_properties("unit/${module}" PROPERTIES
    LABELS unit TIMEOUT ${_qd_timeout_unit} ENVIRONMENT "${_qd_unit_env}")
endforeach()
