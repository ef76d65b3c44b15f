# Building Ruby C extensions and running minitest suites under CTest.
#
# The extensions are written against the part of the Ruby C API that Ruby 2.5 to 3.2
# share, so anything Ruby has deprecated is a compile error here, not a warning. They
# build against the interpreter found on this machine.
#
#   orvex_add_ruby_extension(<target> [NAME <feature>] SOURCES ... [LIBS ...]
#                            [OUTPUT_DIRECTORY <dir>] [EXPORTS <symbol>...] [UNLISTED])
#     A shared module that `require "<feature>"` loads: no lib prefix, ".so" suffix,
#     hidden visibility, and a version script so that Init_<feature> is the only
#     exported symbol, besides the (mangled) symbols listed in EXPORTS, which are also
#     pulled out of the static libraries that define them. NAME defaults to <target>.
#     UNLISTED keeps OUTPUT_DIRECTORY off the Ruby suites' load path (a second build of
#     an extension of the same name, which only the suites naming it should load).
#
#   orvex_add_ruby_test(<name> (FILES <file>... | DIRECTORY <dir>)
#                       [LOAD_PATH <dir>...] [FIRST_LOAD_PATH <dir>...] [ENV VAR=value...]
#                       [LABELS <label>...] [RESOURCE_LOCK <name>...])
#     One CTest test per minitest file (for DIRECTORY: every test_*.rb in it, named
#     <name>.<file stem>, so give it a folder of its own suite only). Ruby runs with
#     every extension directory of this build, the file's own folder and LOAD_PATH on
#     its load path (FIRST_LOAD_PATH before all of them, so that an unlisted second build
#     of an extension is the one loaded), and with ENV in its environment. Tests carry the label "ruby";
#     tests naming the same RESOURCE_LOCK never run beside each other. Their time limit is the
#     test preset's, as for the C++ suites: far above what the slowest takes under the address
#     sanitizer on a busy machine. A wait inside a test has a deadline of its own below it, so
#     that a hang fails that test with its reason, while a slow machine fails nothing.

find_package(PkgConfig QUIET)
set(ORVEX_RUBY_FOUND FALSE)
if(PkgConfig_FOUND)
  pkg_search_module(ORVEX_RUBY_PC IMPORTED_TARGET GLOBAL ruby-3.1 ruby)
  if(ORVEX_RUBY_PC_FOUND)
    add_library(orvex_ruby INTERFACE IMPORTED GLOBAL)
    target_link_libraries(orvex_ruby INTERFACE PkgConfig::ORVEX_RUBY_PC)
    pkg_get_variable(_orvex_ruby_bindir ${ORVEX_RUBY_PC_MODULE_NAME} bindir)
    set(ORVEX_RUBY_FOUND TRUE)
  endif()
endif()
if(NOT ORVEX_RUBY_FOUND)
  find_package(Ruby REQUIRED)
  add_library(orvex_ruby INTERFACE IMPORTED GLOBAL)
  target_include_directories(orvex_ruby SYSTEM INTERFACE ${Ruby_INCLUDE_DIRS})
  target_link_libraries(orvex_ruby INTERFACE ${Ruby_LIBRARIES})
  set(ORVEX_RUBY_EXECUTABLE ${Ruby_EXECUTABLE} CACHE FILEPATH "Ruby interpreter for the Ruby suites")
endif()
find_program(ORVEX_RUBY_EXECUTABLE NAMES ruby ruby3.1 HINTS ${_orvex_ruby_bindir} REQUIRED)

set(ORVEX_RUBY_EXTENSION_DIR ${CMAKE_BINARY_DIR}/ruby_ext)
set_property(GLOBAL PROPERTY ORVEX_RUBY_EXTENSION_DIRS "")

function(orvex_add_ruby_extension target)
  cmake_parse_arguments(ARG "UNLISTED" "NAME;OUTPUT_DIRECTORY" "SOURCES;LIBS;EXPORTS" ${ARGN})
  if(NOT ARG_NAME)
    set(ARG_NAME ${target})
  endif()
  if(NOT ARG_OUTPUT_DIRECTORY)
    set(ARG_OUTPUT_DIRECTORY ${ORVEX_RUBY_EXTENSION_DIR})
  endif()

  set(_map ${CMAKE_CURRENT_BINARY_DIR}/${target}.map)
  set(_globals "Init_${ARG_NAME};")
  foreach(sym IN LISTS ARG_EXPORTS)
    string(APPEND _globals " ${sym};")
  endforeach()
  file(CONFIGURE OUTPUT ${_map} CONTENT "{\n  global: ${_globals}\n  local: *;\n};\n")

  add_library(${target} MODULE ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE orvex_ruby ${ARG_LIBS})
  target_compile_options(${target} PRIVATE -Werror=deprecated-declarations)
  target_link_options(${target} PRIVATE -Wl,--version-script=${_map})
  foreach(sym IN LISTS ARG_EXPORTS)
    target_link_options(${target} PRIVATE -Wl,--undefined=${sym})
  endforeach()
  # An unresolved symbol should fail the link, not the first `require`. The sanitizer
  # runtimes resolve theirs only inside the loading process, so they are exempt.
  if(ORVEX_SANITIZE STREQUAL "")
    target_link_options(${target} PRIVATE -Wl,-z,defs)
  endif()
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${ARG_NAME}
    PREFIX ""
    SUFFIX ".so"
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LIBRARY_OUTPUT_DIRECTORY ${ARG_OUTPUT_DIRECTORY}
    LINK_DEPENDS ${_map})
  # The thread build runs no Ruby suite (see below), so it leaves the modules out of its
  # default build; `--target` still builds one on request.
  if(ORVEX_SANITIZE STREQUAL "thread")
    set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL TRUE)
  endif()
  if(NOT ARG_UNLISTED)
    set_property(GLOBAL APPEND PROPERTY ORVEX_RUBY_EXTENSION_DIRS ${ARG_OUTPUT_DIRECTORY})
  endif()
  set_property(GLOBAL APPEND PROPERTY ORVEX_RUBY_EXTENSION_TARGETS ${target})
endfunction()

# The sanitizer builds compile the extensions with ASan/UBSan, but the interpreter that
# loads them is the system's uninstrumented ruby. The ASan runtime must then be the first
# library in the process, so the address build preloads it, together with the C++
# runtime whose exception functions it intercepts (ruby itself does not load that one
# before the extension). Leak checking is off for these tests because the interpreter
# keeps its heap alive until exit by design. No alternate signal stack: the sanitizer maps
# one for every thread and unmaps it when the thread ends, and on a loaded machine that
# unmap has failed and aborted a passing suite.
# ThreadSanitizer cannot be preloaded into an uninstrumented program, so the thread
# build leaves the Ruby suites to the other two builds.
if(ORVEX_SANITIZE STREQUAL "address")
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
                  OUTPUT_VARIABLE _asan_rt OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${_asan_rt}" OR NOT EXISTS "${_asan_rt}")
    message(FATAL_ERROR "ASan runtime not found (got '${_asan_rt}'); the Ruby suites need it preloaded")
  endif()
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++.so.6
                  OUTPUT_VARIABLE _cxx_rt OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${_cxx_rt}")
    set(_cxx_rt libstdc++.so.6)
  endif()
  set(ORVEX_RUBY_TEST_SANITIZER_ENV
    "LD_PRELOAD=${_asan_rt}:${_cxx_rt}"
    "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:allocator_may_return_null=1:use_sigaltstack=0"
    "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
else()
  set(ORVEX_RUBY_TEST_SANITIZER_ENV "")
endif()

function(orvex_add_ruby_test name)
  cmake_parse_arguments(ARG "" "DIRECTORY" "FILES;LOAD_PATH;FIRST_LOAD_PATH;ENV;LABELS;RESOURCE_LOCK" ${ARGN})
  if(ORVEX_SANITIZE STREQUAL "thread")
    return()
  endif()

  set(_files "")
  if(ARG_DIRECTORY)
    get_filename_component(_dir ${ARG_DIRECTORY} ABSOLUTE)
    file(GLOB _found ${_dir}/test_*.rb)
    list(SORT _found)
    list(APPEND _files ${_found})
  endif()
  foreach(f IN LISTS ARG_FILES)
    get_filename_component(_abs ${f} ABSOLUTE)
    list(APPEND _files ${_abs})
  endforeach()
  if(NOT _files)
    message(FATAL_ERROR "orvex_add_ruby_test(${name}): no minitest files given")
  endif()
  list(LENGTH _files _count)

  get_property(_ext_dirs GLOBAL PROPERTY ORVEX_RUBY_EXTENSION_DIRS)
  list(REMOVE_DUPLICATES _ext_dirs)

  set(_env ${ORVEX_RUBY_TEST_SANITIZER_ENV} ${ARG_ENV})

  foreach(file IN LISTS _files)
    get_filename_component(_stem ${file} NAME_WE)
    get_filename_component(_fdir ${file} DIRECTORY)
    if(_count EQUAL 1 AND NOT ARG_DIRECTORY)
      set(_test ${name})
    else()
      set(_test ${name}.${_stem})
    endif()
    set(_includes "")
    foreach(d IN LISTS ARG_FIRST_LOAD_PATH _ext_dirs ARG_LOAD_PATH _fdir)
      list(APPEND _includes -I${d})
    endforeach()
    add_test(NAME ${_test}
             COMMAND ${ORVEX_RUBY_EXECUTABLE} ${_includes} ${file}
             WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    set_tests_properties(${_test} PROPERTIES
      ENVIRONMENT "${_env}"
      LABELS "ruby;${ARG_LABELS}")
    if(ARG_RESOURCE_LOCK)
      # Started early, as the locked C++ tests are (ProjectTesting.cmake).
      set_tests_properties(${_test} PROPERTIES RESOURCE_LOCK "${ARG_RESOURCE_LOCK}" COST ${ORVEX_LOCKED_TEST_COST})
    endif()
  endforeach()
endfunction()

#   orvex_add_swig_ruby_wrapper(<out_var> <interface.i>)
#     Generates the C++ wrapper of a SWIG interface file for Ruby (in the current binary
#     directory, rebuilt when the file or anything it includes changes) and sets
#     <out_var> to its path. The project's source tree is on SWIG's include path. The
#     glue follows SWIG's own style and calls the interpreter through the catch-all
#     function types that Ruby keeps for old extensions, so its warnings are silenced;
#     hand-written files keep the strict settings.
function(orvex_add_swig_ruby_wrapper out_var interface)
  find_program(ORVEX_SWIG_EXECUTABLE NAMES swig4.0 swig REQUIRED)
  get_filename_component(_abs ${interface} ABSOLUTE)
  get_filename_component(_stem ${interface} NAME_WE)
  set(_wrap ${CMAKE_CURRENT_BINARY_DIR}/${_stem}_wrap.cxx)
  add_custom_command(
    OUTPUT ${_wrap}
    COMMAND ${ORVEX_SWIG_EXECUTABLE} -ruby -c++ -I${PROJECT_SOURCE_DIR}
            -MD -MF ${_wrap}.d -o ${_wrap} ${_abs}
    DEPENDS ${_abs}
    DEPFILE ${_wrap}.d
    COMMENT "Generating the Ruby wrapper of ${interface} with SWIG"
    VERBATIM)
  set_source_files_properties(${_wrap} PROPERTIES COMPILE_OPTIONS "-w;-Wno-error=deprecated-declarations")
  set(${out_var} ${_wrap} PARENT_SCOPE)
endfunction()
