# Reads the dynamic symbols of LIB: the two active-path functions must be defined under
# their C++ names with the host API's signatures, and no plain C symbol of those names may
# appear, defined or not.
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/DynamicSymbols.cmake)

execute_process(COMMAND nm -D ${LIB} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm -D ${LIB} failed")
endif()
string(REGEX MATCHALL "[^\n]*SUModelGetActive[^\n]*" lines "${out}")
foreach(line IN LISTS lines)
  if(line MATCHES " SUModelGetActive(Path|Entities)$")
    message(FATAL_ERROR "a plain C symbol: ${line}")
  endif()
endforeach()

orvex_defined_dynamic_symbols(${LIB} defined -C)
list(FILTER defined INCLUDE REGEX "SUModelGetActive")
set(expected "SUModelGetActiveEntities(SUModelRef, SUEntitiesRef*)" "SUModelGetActivePath(SUModelRef, SUInstancePathRef*)")
if(NOT defined STREQUAL "${expected}")
  message(FATAL_ERROR "defined active-path symbols: '${defined}', expected '${expected}'")
endif()
message(STATUS "exports: ${defined}")
