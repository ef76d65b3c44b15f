# The dynamic symbols the two builds of Kestrune define: the default build exports its
# initialiser and its own two active-path functions under their C++ names; the native
# build, which takes those from the host, exports the initialiser alone.
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/DynamicSymbols.cmake)

orvex_defined_dynamic_symbols(${DEFAULT} default_names)
orvex_defined_dynamic_symbols(${NATIVE} native_names)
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
