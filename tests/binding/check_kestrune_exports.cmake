# The dynamic symbols the two builds of Kestrune define: the default build exports its
# initialiser and its own two active-path functions under their C++ names; the native
# build, which takes those from the host, exports the initialiser alone.
function(defined_symbols lib out_var)
  execute_process(COMMAND nm -D --defined-only ${lib} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "nm -D --defined-only ${lib} failed")
  endif()
  string(REGEX MATCHALL "[0-9a-f]+ [A-Za-z] [^\n]+" lines "${out}")
  set(names "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[0-9a-f]+ [A-Za-z] " "" name "${line}")
    list(APPEND names "${name}")
  endforeach()
  list(SORT names)
  set(${out_var} "${names}" PARENT_SCOPE)
endfunction()

defined_symbols(${DEFAULT} default_names)
defined_symbols(${NATIVE} native_names)
set(default_expected
  Init_Kestrune
  _Z20SUModelGetActivePath10SUModelRefP17SUInstancePathRef
  _Z24SUModelGetActiveEntities10SUModelRefP13SUEntitiesRef)
if(NOT default_names STREQUAL "${default_expected}")
  message(FATAL_ERROR "default build exports '${default_names}', expected '${default_expected}'")
endif()
if(NOT native_names STREQUAL "Init_Kestrune")
  message(FATAL_ERROR "native build exports '${native_names}', expected 'Init_Kestrune'")
endif()
message(STATUS "default: ${default_names}; native: ${native_names}")
