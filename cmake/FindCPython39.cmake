# Chooses the CPython 3.9 interpreter to build against, in this order:
# -DPython3_EXECUTABLE=..., -DPYTHON=... or the environment's PYTHON, a
# python3.9 on PATH that runs, the newest <pyenv root>/versions/3.9.*.

function(_qd_is_python39 candidate result)
  set(${result} FALSE PARENT_SCOPE)
  if(NOT candidate)
    return()
  endif()
  execute_process(
    COMMAND "${candidate}" -c "import sys; sys.exit(0 if sys.version_info[:2] == (3, 9) else 1)"
    RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET)
  if(status EQUAL 0)
    set(${result} TRUE PARENT_SCOPE)
  endif()
endfunction()

if(NOT Python3_EXECUTABLE)
  set(_qd_explicit "")
  if(PYTHON)
    set(_qd_explicit "${PYTHON}")
  elseif(DEFINED ENV{PYTHON} AND NOT "$ENV{PYTHON}" STREQUAL "")
    set(_qd_explicit "$ENV{PYTHON}")
  endif()

  if(_qd_explicit)
    _qd_is_python39("${_qd_explicit}" _qd_ok)
    if(NOT _qd_ok)
      message(FATAL_ERROR "PYTHON=${_qd_explicit} is not a working CPython 3.9 interpreter.")
    endif()
    set(_qd_found "${_qd_explicit}")
  else()
    set(_qd_found "")
    find_program(_qd_path_python39 python3.9 NO_CACHE)
    _qd_is_python39("${_qd_path_python39}" _qd_ok)
    if(_qd_ok)
      set(_qd_found "${_qd_path_python39}")
    else()
      set(_qd_pyenv_root "")
      execute_process(COMMAND pyenv root OUTPUT_VARIABLE _qd_pyenv_root
        OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _qd_status ERROR_QUIET)
      if(NOT _qd_status EQUAL 0 OR NOT _qd_pyenv_root)
        if(DEFINED ENV{PYENV_ROOT})
          set(_qd_pyenv_root "$ENV{PYENV_ROOT}")
        else()
          set(_qd_pyenv_root "$ENV{HOME}/.pyenv")
        endif()
      endif()
      file(GLOB _qd_candidates "${_qd_pyenv_root}/versions/3.9.*/bin/python3.9")
      list(SORT _qd_candidates COMPARE NATURAL ORDER DESCENDING)
      foreach(candidate IN LISTS _qd_candidates)
        _qd_is_python39("${candidate}" _qd_ok)
        if(_qd_ok)
          set(_qd_found "${candidate}")
          break()
        endif()
      endforeach()
    endif()
  endif()

  if(NOT _qd_found)
    message(FATAL_ERROR
      "No CPython 3.9 interpreter found. Looked for: -DPython3_EXECUTABLE=..., "
      "-DPYTHON=... or the PYTHON environment variable, a python3.9 on PATH that runs, "
      "and ${_qd_pyenv_root}/versions/3.9.*/bin/python3.9. "
      "Install CPython 3.9 with its headers or name it with -DPython3_EXECUTABLE=/path/to/python3.9.")
  endif()
  set(Python3_EXECUTABLE "${_qd_found}" CACHE FILEPATH "The CPython 3.9 interpreter to build for")
endif()
message(STATUS "QorDensity builds for ${Python3_EXECUTABLE}")
