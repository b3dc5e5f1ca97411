# Registers every tests/test_*.py module as one CTest test of each kind:
#   unit/<module>      under `python -X dev` (the interpreter's allocator checks)
#   memcheck/<module>  under valgrind memcheck, child interpreters included
#   asan/<module>      against a build of the module with AddressSanitizer and
#                      UBSan, in ${CMAKE_BINARY_DIR}/asan
# `ctest -L unit|memcheck|asan` runs one kind alone. A kind whose tool this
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
set(_qd_memcheck_available FALSE)
if(NOT QORDENSITY_VALGRIND)
  _qd_run_unavailable(memcheck "valgrind was not found")
else()
  # Memcheck stops at start-up when it cannot find the loader's own symbols
  # (a stripped ld.so without its debug symbols: Debian's libc6-dbg).
  execute_process(COMMAND "${QORDENSITY_VALGRIND}" -q --error-exitcode=1 true
    RESULT_VARIABLE _qd_valgrind_status OUTPUT_QUIET ERROR_VARIABLE _qd_valgrind_error)
  if(_qd_valgrind_status EQUAL 0)
    set(_qd_memcheck_available TRUE)
    message(STATUS "memcheck runs: ${QORDENSITY_VALGRIND}")
  else()
    string(REGEX MATCH "[^\n]*Fatal error[^\n]*" _qd_valgrind_error "${_qd_valgrind_error}")
    _qd_run_unavailable(memcheck "${QORDENSITY_VALGRIND} does not start (${_qd_valgrind_error}; on Debian, install libc6-dbg)")
  endif()
endif()

# --- AddressSanitizer + UBSan build of the module ----------------------------
# The interpreter is not built with the sanitizer, so its runtime must be the
# first library of the process (LD_PRELOAD). libstdc++ is preloaded with it:
# the runtime looks up the C++ library's throw when it starts, and without it
# the module's first throw stops the process ("real___cxa_throw != 0").
set(_qd_asan_available FALSE)
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  _qd_run_unavailable(asan "they use g++'s sanitizer runtimes, and the compiler is ${CMAKE_CXX_COMPILER_ID}")
else()
  execute_process(COMMAND "${CMAKE_CXX_COMPILER}" -print-file-name=libasan.so
    OUTPUT_VARIABLE _qd_libasan OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  execute_process(COMMAND "${CMAKE_CXX_COMPILER}" -print-file-name=libstdc++.so
    OUTPUT_VARIABLE _qd_libstdcxx OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  include(CheckCXXSourceCompiles)
  set(CMAKE_REQUIRED_FLAGS "-fsanitize=address,undefined")
  set(CMAKE_REQUIRED_LINK_OPTIONS "-fsanitize=address,undefined")
  set(CMAKE_REQUIRED_QUIET TRUE)
  unset(QORDENSITY_SANITIZERS_LINK CACHE)  # asked anew: the runtimes may have been installed since
  check_cxx_source_compiles("int main() { return 0; }" QORDENSITY_SANITIZERS_LINK)
  unset(CMAKE_REQUIRED_FLAGS)
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
  unset(CMAKE_REQUIRED_QUIET)
  if(NOT IS_ABSOLUTE "${_qd_libasan}" OR NOT EXISTS "${_qd_libasan}")
    _qd_run_unavailable(asan "${CMAKE_CXX_COMPILER} has no libasan.so (the sanitizer runtime)")
  elseif(NOT IS_ABSOLUTE "${_qd_libstdcxx}" OR NOT EXISTS "${_qd_libstdcxx}")
    _qd_run_unavailable(asan "${CMAKE_CXX_COMPILER} has no libstdc++.so")
  elseif(NOT QORDENSITY_SANITIZERS_LINK)
    _qd_run_unavailable(asan "${CMAKE_CXX_COMPILER} cannot link with -fsanitize=address,undefined")
  else()
    set(_qd_asan_available TRUE)
    get_filename_component(_qd_libasan "${_qd_libasan}" REALPATH)
    get_filename_component(_qd_libstdcxx "${_qd_libstdcxx}" REALPATH)
    message(STATUS "asan runs: LD_PRELOAD=${_qd_libasan}:${_qd_libstdcxx}")
  endif()
endif()

if(_qd_asan_available)
  # The same sources and settings as the module, so that the sanitizers check
  # what ships; -O1 keeps reports exact, and the C++ library checks its own
  # container accesses too.
  get_target_property(_qd_module_sources QorDensity SOURCES)
  Python3_add_library(QorDensity_asan MODULE WITH_SOABI ${_qd_module_sources})
  foreach(property IN ITEMS COMPILE_OPTIONS COMPILE_DEFINITIONS INCLUDE_DIRECTORIES
                            LINK_OPTIONS LINK_DEPENDS CXX_VISIBILITY_PRESET VISIBILITY_INLINES_HIDDEN)
    get_target_property(value QorDensity ${property})
    if(value)
      set_property(TARGET QorDensity_asan APPEND PROPERTY ${property} "${value}")
    endif()
  endforeach()
  target_compile_options(QorDensity_asan PRIVATE
    -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -O1 -g)
  target_compile_definitions(QorDensity_asan PRIVATE _GLIBCXX_ASSERTIONS)
  target_link_options(QorDensity_asan PRIVATE -fsanitize=address,undefined)
  set_target_properties(QorDensity_asan PROPERTIES
    OUTPUT_NAME QorDensity
    LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/asan")
  set(_qd_asan_module "$<TARGET_FILE:QorDensity_asan>")
else()
  set(_qd_asan_module "${CMAKE_BINARY_DIR}/asan/QorDensity.so")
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
# exitcode=98: a child interpreter ended by the sanitizers differs from one
# that fails on its own (tests check the status of children).
set(_qd_asan_env ${_qd_common_env}
  "QORDENSITY_BUILD_DIR=${CMAKE_BINARY_DIR}/asan"
  "QORDENSITY_MODULE=${_qd_asan_module}"
  PYTHONMALLOC=malloc
  "LD_PRELOAD=${_qd_libasan}:${_qd_libstdcxx}"
  "ASAN_OPTIONS=detect_leaks=0:halt_on_error=1:exitcode=98:detect_stack_use_after_return=1:check_initialization_order=1"
  "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:exitcode=98")

# Time limits, far above what a module takes (a few seconds, half a minute
# under memcheck), so that a hang cannot hold CI.
set(_qd_timeout_unit 120)
set(_qd_timeout_memcheck 300)
set(_qd_timeout_asan 180)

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

  add_test(NAME "asan/${module}"
    COMMAND "${Python3_EXECUTABLE}" ${unittest}
    WORKING_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}")
  set_tests_properties("asan/${module}" PROPERTIES
    LABELS asan TIMEOUT ${_qd_timeout_asan} ENVIRONMENT "${_qd_asan_env}")
  if(NOT _qd_asan_available)
    set_tests_properties("asan/${module}" PROPERTIES DISABLED TRUE)
  endif()
endforeach()
