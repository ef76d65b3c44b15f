# For test scripts run with `cmake -P`: the names of the dynamic symbols a shared object
# defines, sorted, as `nm -D --defined-only <extra flags>` prints them. The output is
# turned into a list in one pass: appending name by name copies the list each time, which
# takes minutes on the tens of thousands of symbols of a sanitizer build.
function(orvex_defined_dynamic_symbols lib out_var)
  execute_process(COMMAND nm -D --defined-only ${ARGN} ${lib} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "nm -D --defined-only ${ARGN} ${lib} failed")
  endif()
  # Keep only "<address> <type> <name>" lines, then only their names.
  string(REGEX MATCHALL "[0-9a-f]+ [A-Za-z] [^\n]+" lines "${out}")
  string(REGEX REPLACE "(^|;)[0-9a-f]+ [A-Za-z] " "\\1" names "${lines}")
  list(SORT names)
  set(${out_var} "${names}" PARENT_SCOPE)
endfunction()
