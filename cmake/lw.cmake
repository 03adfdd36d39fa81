# Helpers shared by every folder.
#
# No target sees the project root as an include folder. Each library publishes its own headers through a
# folder of links under <build>/include/<library>/, laid out as in the source tree (so a header is still
# included as "records/client/qorn_lib_client.h"), and a target sees only the headers of the libraries it
# links. Headers in a library's internal/ sub-folder are left out of that folder: only the library itself
# and its tests reach them. An include that runs against the layers therefore does not build.

# Makes <build>/include/<name>/ (the public headers of dirs, none from a folder named internal) and
# <build>/include/<name>.all/ (every file of dirs and of their sub-folders that are no other library's, for
# the library's own sources and tests). Sets <name>_PUBLIC_INCLUDE and <name>_ALL_INCLUDE in the caller's
# scope. The .all folder is filled once every library has named its folders (lw_make_all_folders): a
# sub-folder that is another library's folder is left out, so a parent folder's library never sees it.
function(lw_include_folders name)
  set(pub ${CMAKE_BINARY_DIR}/include/${name})
  set(all ${CMAKE_BINARY_DIR}/include/${name}.all)
  file(REMOVE_RECURSE ${pub} ${all})
  file(MAKE_DIRECTORY ${pub} ${all})
  foreach(dir ${ARGN})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${dir})
    # An internal/ folder is seen by the library itself and its tests only, however it is named.
    if(NOT "/${rel}/" MATCHES "/internal/")
      file(MAKE_DIRECTORY ${pub}/${rel})
      file(GLOB headers CONFIGURE_DEPENDS ${dir}/*.h)
      foreach(h ${headers})
        get_filename_component(hn ${h} NAME)
        file(CREATE_LINK ${h} ${pub}/${rel}/${hn} SYMBOLIC)
      endforeach()
    endif()
  endforeach()
  set_property(GLOBAL APPEND PROPERTY LW_ALL_FOLDER_LIBRARIES ${name})
  set_property(GLOBAL PROPERTY LW_ALL_FOLDER_DIRS_${name} ${ARGN})
  set_property(GLOBAL APPEND PROPERTY LW_LIBRARY_DIRS ${ARGN})
  set(${name}_PUBLIC_INCLUDE ${pub} PARENT_SCOPE)
  set(${name}_ALL_INCLUDE ${all} PARENT_SCOPE)
endfunction()

# Links into all/ what dir holds for its library: each file, and each sub-folder whole unless it is a
# library's folder (its own are linked in their turn, another's never) or holds one (then it is gone
# through the same way). New files of a folder linked file by file reconfigure the build.
function(lw_link_own_entries all dir)
  get_property(library_dirs GLOBAL PROPERTY LW_LIBRARY_DIRS)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${dir})
  file(MAKE_DIRECTORY ${all}/${rel})
  file(GLOB entries LIST_DIRECTORIES true CONFIGURE_DEPENDS ${dir}/*)
  foreach(e ${entries})
    get_filename_component(en ${e} NAME)
    if(NOT IS_DIRECTORY ${e})
      file(CREATE_LINK ${e} ${all}/${rel}/${en} SYMBOLIC)
      continue()
    endif()
    if(e IN_LIST library_dirs)
      continue()
    endif()
    set(holds_library FALSE)
    foreach(other ${library_dirs})
      string(FIND "${other}" "${e}/" at)
      if(at EQUAL 0)
        set(holds_library TRUE)
      endif()
    endforeach()
    if(holds_library)
      lw_link_own_entries(${all} ${e})
    else()
      file(CREATE_LINK ${e} ${all}/${rel}/${en} SYMBOLIC)
    endif()
  endforeach()
endfunction()

# Fills every library's .all folder (lw_include_folders), once all libraries are known.
function(lw_make_all_folders)
  get_property(names GLOBAL PROPERTY LW_ALL_FOLDER_LIBRARIES)
  foreach(name ${names})
    get_property(dirs GLOBAL PROPERTY LW_ALL_FOLDER_DIRS_${name})
    foreach(dir ${dirs})
      lw_link_own_entries(${CMAKE_BINARY_DIR}/include/${name}.all ${dir})
    endforeach()
  endforeach()
endfunction()
cmake_language(DEFER CALL lw_make_all_folders)

# Each library, header folder and group is written to <build>/lw-libraries.tsv (name, kind, folders, what it
# links, what its tests link), which scripts/check-layers reads to check includes and links against the
# layers. The root CMakeLists.txt empties the file at the start of each configure.
function(lw_record_library name kind dirs deps test_deps)
  set(rel)
  foreach(d ${dirs})
    file(RELATIVE_PATH r ${CMAKE_SOURCE_DIR} ${d})
    list(APPEND rel ${r})
  endforeach()
  string(REPLACE ";" "," rel "${rel}")
  string(REPLACE ";" "," deps "${deps}")
  string(REPLACE ";" "," test_deps "${test_deps}")
  file(APPEND ${CMAKE_BINARY_DIR}/lw-libraries.tsv "${name}\t${kind}\t${rel}\t${deps}\t${test_deps}\n")
endfunction()

# lw_add_group(NAME DEPS ...): an INTERFACE target that stands for a whole layer (what a higher layer links).
function(lw_add_group name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  add_library(${name} INTERFACE)
  target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  lw_record_library(${name} group "" "${ARG_DEPS}" "")
endfunction()

# Folder arguments relative to the current source folder become absolute; none means the folder itself.
function(lw_absolute_dirs out)
  set(dirs)
  foreach(d ${ARGN})
    if(IS_ABSOLUTE ${d})
      list(APPEND dirs ${d})
    else()
      get_filename_component(abs ${CMAKE_CURRENT_SOURCE_DIR}/${d} ABSOLUTE)
      list(APPEND dirs ${abs})
    endif()
  endforeach()
  if(NOT dirs)
    set(dirs ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  set(${out} ${dirs} PARENT_SCOPE)
endfunction()

# lw_add_library(NAME [DIRS dir ...] [DEPS ...] [TEST_DEPS ...])
#   One static library from every *.cc of the folders (not *_test.cc, *_bench.cc, *_fuzz.cc), plus the
#   test NAME_<file> of each *_test.cc (lw_add_test, in the programs NAME_tests, NAME_process_tests and
#   NAME_concurrency_tests), linked with the library, TEST_DEPS and GoogleTest.
#   With no sources, the library is an INTERFACE target (headers only).
#   Fuzz entries (*_fuzz.cc) are built as lw_add_fuzzers says. With LW_CLIENT_LIBRARY_ONLY, the library
#   alone (no test, no fuzz entry).
function(lw_add_library name)
  cmake_parse_arguments(ARG "" "" "DIRS;DEPS;TEST_DEPS" ${ARGN})
  lw_absolute_dirs(dirs ${ARG_DIRS})
  set(sources)
  set(tests)
  set(fuzzers)
  foreach(dir ${dirs})
    file(GLOB all_sources CONFIGURE_DEPENDS ${dir}/*.cc)
    foreach(f ${all_sources})
      if(f MATCHES "_test\\.cc$")
        list(APPEND tests ${f})
      elseif(f MATCHES "_fuzz\\.cc$")
        list(APPEND fuzzers ${f})
      elseif(f MATCHES "_bench\\.cc$")
      else()
        list(APPEND sources ${f})
      endif()
    endforeach()
  endforeach()
  lw_include_folders(${name} ${dirs})
  lw_record_library(${name} library "${dirs}" "${ARG_DEPS}" "${ARG_TEST_DEPS}")
  # The folders of each library, for the installed headers of the client library.
  set_property(GLOBAL PROPERTY LW_SOURCE_DIRS_${name} ${dirs})
  set(pub ${${name}_PUBLIC_INCLUDE})
  set(all ${${name}_ALL_INCLUDE})
  if(sources)
    add_library(${name} STATIC ${sources})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    target_include_directories(${name} PUBLIC ${pub} PRIVATE ${all})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
    target_include_directories(${name} INTERFACE ${pub})
  endif()
  if(LW_CLIENT_LIBRARY_ONLY)
    return()  # the library alone: no test or fuzz entry, nor the test stack they need
  endif()
  foreach(t ${tests})
    get_filename_component(base ${t} NAME_WE)
    lw_add_test(${name}_${base} SOURCES ${t} DEPS ${name} ${ARG_TEST_DEPS} PROGRAM ${name})
    target_include_directories(${name}_${base} PRIVATE ${all})
  endforeach()
  if(LW_FUZZ AND sources AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    add_test(NAME ${name}_fuzz_instrumented
             COMMAND sh ${CMAKE_SOURCE_DIR}/scripts/check-fuzz-instrumentation $<TARGET_FILE:${name}>)
  endif()
  if(fuzzers)
    lw_add_fuzzers(${name} "${all}" "${fuzzers}" "${ARG_TEST_DEPS}")
  endif()
endfunction()

# The fuzz entries of a library. Next to an entry <file>.cc, a folder <file>_regressions/ holds inputs
# that once broke a reader and <file>_seeds/ inputs that reach the code the entry exists for; a line
# "// fuzz-max-len: N" in the entry gives the longest input it needs (default 4096).
# Every build compiles every entry. Without LW_FUZZ it is a plain program <library>_<file>_replay (the
# main of cmake/fuzz_replay_main.cc), and the test <library>_<file> replays the saved inputs and then
# runs a seeded mutation pass of a second or two, so the sanitizer tree runs every entry too. With
# -DLW_FUZZ=ON (clang), every entry becomes a libFuzzer program <library>_<file> (scripts/run-fuzz,
# `make fuzz`), and the test replays the saved inputs through it. The root CMakeLists.txt then gives
# every library the sanitizers and the fuzzer's coverage; the test <library>_fuzz_instrumented checks
# each built archive for their calls.
function(lw_add_fuzzers name all fuzzers test_deps)
  if(LW_FUZZ AND NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(WARNING "LW_FUZZ needs clang: the fuzz programs of ${name} are not built")
    return()
  endif()
  foreach(f ${fuzzers})
    get_filename_component(base ${f} NAME_WE)
    get_filename_component(dir ${f} DIRECTORY)
    # Globbed even when the folders are missing, so that adding one (or a file to it) reconfigures.
    file(GLOB inputs CONFIGURE_DEPENDS ${dir}/${base}_regressions/* ${dir}/${base}_seeds/*)
    set(max_len 4096)
    # Read here, so a change of the line reconfigures.
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${f})
    file(STRINGS ${f} max_len_line REGEX "^// fuzz-max-len: [0-9]+$")
    if(max_len_line)
      string(REGEX REPLACE "^// fuzz-max-len: " "" max_len "${max_len_line}")
    endif()
    if(LW_FUZZ)
      set(program ${name}_${base})
      add_executable(${program} ${f})
      target_compile_options(${program} PRIVATE -fsanitize=fuzzer,address,undefined)
      target_link_options(${program} PRIVATE -fsanitize=fuzzer,address,undefined)
    else()
      # The replaying main is built once, on its own: it sees no library's headers.
      if(NOT TARGET lw_fuzz_replay_main)
        add_library(lw_fuzz_replay_main OBJECT ${CMAKE_SOURCE_DIR}/cmake/fuzz_replay_main.cc)
        target_compile_options(lw_fuzz_replay_main PRIVATE ${LW_TEST_DEBUG_INFO} ${LW_TEST_OPTIMIZE})
      endif()
      set(program ${name}_${base}_replay)
      add_executable(${program} ${f})
      target_compile_options(${program} PRIVATE ${LW_TEST_DEBUG_INFO} ${LW_TEST_OPTIMIZE})
      target_link_libraries(${program} PRIVATE lw_fuzz_replay_main)
    endif()
    target_link_libraries(${program} PRIVATE ${name} ${test_deps})
    target_include_directories(${program} PRIVATE ${all})
    set_property(GLOBAL APPEND PROPERTY LW_FUZZ_PROGRAMS ${program})
    file(APPEND ${CMAKE_BINARY_DIR}/lw-fuzzers.tsv "${name}_${base}\t${dir}/${base}\t${max_len}\n")
    if(LW_FUZZ)
      # libFuzzer runs each file named on its command line once. Never a libFuzzer program with no
      # inputs named: it would start fuzzing instead of replaying.
      if(inputs)
        add_test(NAME ${name}_${base} COMMAND lw-test-guard $<TARGET_FILE:${program}> ${inputs})
      endif()
    else()
      # The seed is fixed, so a failure repeats; the entry's name picks it, so entries differ.
      string(MD5 seed_hex ${name}_${base})
      string(SUBSTRING ${seed_hex} 0 7 seed_hex)
      math(EXPR seed "0x${seed_hex}")
      add_test(NAME ${name}_${base} COMMAND lw-test-guard $<TARGET_FILE:${program}> ${inputs}
               --mutate-ms=1500 --seed=${seed} --max-len=${max_len})
    endif()
    if(TEST ${name}_${base})
      set_tests_properties(${name}_${base} PROPERTIES LABELS fuzz ENVIRONMENT "LW_BUILD_DIR=${CMAKE_BINARY_DIR}")
    endif()
  endforeach()
endfunction()

# lw_add_headers(NAME [DIRS dir ...] [DEPS ...]): an INTERFACE target that publishes the headers of the
# folders, for helpers of tests, tools and benchmarks that are not libraries of their own.
function(lw_add_headers name)
  cmake_parse_arguments(ARG "" "" "DIRS;DEPS" ${ARGN})
  lw_absolute_dirs(dirs ${ARG_DIRS})
  lw_include_folders(${name} ${dirs})
  lw_record_library(${name} headers "${dirs}" "${ARG_DEPS}" "")
  add_library(${name} INTERFACE)
  target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  target_include_directories(${name} INTERFACE ${${name}_PUBLIC_INCLUDE})
endfunction()

# lw_add_test(NAME SOURCES ... DEPS ... [LABEL label] [LABEL_SOURCES ...] [PROGRAM prefix]): every test is
#   declared through this one function.
#   The sources of one test become the object library NAME (what a folder's CMakeLists.txt names to give
#   them a definition, a dependency or a library). Tests of one program prefix (the library, or by default
#   the folder) and one label are linked into one program, <prefix>_tests, <prefix>_process_tests or
#   <prefix>_concurrency_tests: a few larger programs cost far less to link than one a test, above all
#   under the sanitizers
#   (a test that sets the sanitizers' options keeps a program of its own, NAME_program).
#   ctest still runs each Suite.Test as a process of its own. The sources of one program therefore share
#   no names, not even in an anonymous namespace (lw_unite_test_parts compiles them several to a unit).
#   Each test program links platform_testing whole (it gives the process a shared-memory instance of its
#   own before anything runs). Labels say which tests `make test` repeats to shake out races: a test
#   whose sources (and LABEL_SOURCES, the files it shares with others) start processes is labelled
#   "process", one that starts threads "concurrency" (found in the sources, so that a new test is
#   labelled without anyone remembering to).
function(lw_add_test name)
  cmake_parse_arguments(ARG "" "LABEL;PROGRAM" "SOURCES;DEPS;LABEL_SOURCES" ${ARGN})
  # One label a test (a list would not survive the discovery's property list); "process" wins.
  set(label ${ARG_LABEL})
  foreach(src ${ARG_SOURCES} ${ARG_LABEL_SOURCES})
    get_filename_component(path ${src} ABSOLUTE)
    file(STRINGS ${path} starts_processes REGEX "fork\\(|posix_spawn|execv|SpawnProcess|LUMOWIN_TESTHOST")
    file(STRINGS ${path} starts_threads REGEX "std::thread|std::jthread|pthread_create")
    if(NOT label AND starts_processes)
      set(label process)
    elseif(NOT label AND starts_threads)
      set(label concurrency)
    endif()
  endforeach()
  set(deps ${ARG_DEPS})
  list(REMOVE_ITEM deps platform_testing)  # linked whole by the program, which may not be mixed with a plain link
  add_library(${name} OBJECT ${ARG_SOURCES})
  # platform_testing's headers come after the test's own, as when each test was a program; the program
  # links the library itself, once.
  if(NOT TARGET lw_test_headers)
    add_library(lw_test_headers INTERFACE)
    target_include_directories(lw_test_headers INTERFACE
                               $<TARGET_PROPERTY:platform_testing,INTERFACE_INCLUDE_DIRECTORIES>)
  endif()
  target_link_libraries(${name} PRIVATE ${deps} lw_test_headers GTest::gmock GTest::gtest)
  # Code for a program (position-independent as an executable, not as a shared object), compiled with
  # the very command line a test's own program used: the compiler cache keeps serving what it has.
  get_target_property(options ${name} COMPILE_OPTIONS)
  if(NOT options)
    set(options "")
  endif()
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE OFF
                        COMPILE_OPTIONS "-fPIE;${LW_TEST_DEBUG_INFO};${options};${LW_TEST_OPTIMIZE}")

  set(program ${ARG_PROGRAM})
  if(NOT program)
    file(RELATIVE_PATH program ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    string(REPLACE "/" "_" program "${program}")
  endif()
  # A test that sets the sanitizers' options sets them for its whole program: it gets one of its own.
  set(own_program FALSE)
  foreach(src ${ARG_SOURCES})
    get_filename_component(path ${src} ABSOLUTE)
    file(STRINGS ${path} sets_sanitizer_options REGEX "__(a|l|t|ub)san_default_(options|suppressions)")
    if(sets_sanitizer_options)
      set(own_program TRUE)
    endif()
  endforeach()
  if(own_program)
    set(program ${name}_program)
  elseif(label)
    set(program ${program}_${label}_tests)
  else()
    set(program ${program}_tests)
  endif()
  if(NOT TARGET ${program})
    lw_add_test_program(${program} "${label}")
  endif()
  target_link_libraries(${program} PRIVATE ${name})
  set_property(TARGET ${program} APPEND PROPERTY LW_TEST_PARTS ${name})
  set_property(TARGET ${name} PROPERTY LW_TEST_PROGRAM ${program})  # what builds and runs this test
  file(APPEND ${CMAKE_BINARY_DIR}/lw-tests.tsv "${program}\t${name}\t${ARG_SOURCES}\n")
endfunction()

# The program that holds the tests of one prefix and label (lw_add_test).
function(lw_add_test_program program label)
  add_executable(${program})
  set_property(GLOBAL APPEND PROPERTY LW_TEST_PROGRAMS ${program})
  target_link_libraries(${program} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,platform_testing>"
                        GTest::gmock GTest::gtest_main Threads::Threads)
  # Every test runs under lw-test-guard (platform/testing/process_guard.h): a process the test leaves
  # running is named, killed, and fails the test.
  set_property(TARGET ${program} PROPERTY CROSSCOMPILING_EMULATOR $<TARGET_FILE:lw-test-guard>)
  add_dependencies(${program} lw-test-guard lw-owned-root)
  set(properties ENVIRONMENT "LW_BUILD_DIR=${CMAKE_BINARY_DIR}")
  if(label)
    list(APPEND properties LABELS ${label})
  endif()
  if(label STREQUAL "concurrency")  # what the ThreadSanitizer tree builds (tsan-tests)
    set_property(GLOBAL APPEND PROPERTY LW_CONCURRENCY_TESTS ${program})
  endif()
  # Listing is quick, but a sanitized program on a loaded machine may take a while to start.
  gtest_discover_tests(${program} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                       WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
                       PROPERTIES ${properties})
endfunction()

# Each test's program, object library and sources (lw_add_test), one line each, for tools that look for a
# test's program.
file(WRITE ${CMAKE_BINARY_DIR}/lw-tests.tsv "")

# What a folder makes a test depend on (a fixture program, a module it loads) is built before the program
# that holds the test, even when only that program is asked for: an object library passes on no such
# dependency by itself. Run once every folder has had its say.
function(lw_finish_test_programs)
  get_property(programs GLOBAL PROPERTY LW_TEST_PROGRAMS)
  foreach(program ${programs})
    get_target_property(parts ${program} LW_TEST_PARTS)
    foreach(part ${parts})
      get_target_property(needs ${part} MANUALLY_ADDED_DEPENDENCIES)
      if(needs)
        add_dependencies(${program} ${needs})
      endif()
    endforeach()
    if(LW_TEST_UNITY_BATCH GREATER 1)
      lw_unite_test_parts(${program})
    endif()
  endforeach()
endfunction()

# Most of a test file's compile time goes to the test framework's headers and the library headers its
# neighbours include too, so the tests of one program that are compiled alike (same flags, definitions,
# include folders and links) are compiled LW_TEST_UNITY_BATCH files to a translation unit. Each test's
# own object library stays declared (what folders name to give a test a definition or a link) but is
# built only when asked for by name. The files of one program therefore share no names at all, not even
# in an anonymous namespace. -DLW_TEST_UNITY_BATCH=1 compiles every test file on its own.
set(LW_TEST_UNITY_BATCH 8 CACHE STRING "Test files compiled together in one translation unit")
function(lw_unite_test_parts program)
  get_target_property(parts ${program} LW_TEST_PARTS)
  set(keys)
  foreach(part ${parts})
    set(key)
    foreach(property LINK_LIBRARIES INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS COMPILE_FEATURES)
      get_target_property(value ${part} ${property})
      string(APPEND key "${property}=${value}|")
    endforeach()
    string(MD5 key "${key}")
    if(NOT key IN_LIST keys)
      list(APPEND keys ${key})
    endif()
    list(APPEND parts_${key} ${part})
  endforeach()
  set(index 0)
  get_target_property(program_links ${program} LINK_LIBRARIES)
  foreach(key ${keys})
    list(LENGTH parts_${key} count)
    if(count LESS 2)
      continue()
    endif()
    set(sources)
    set(needs_all)
    foreach(part ${parts_${key}})
      get_target_property(part_sources ${part} SOURCES)
      get_target_property(part_dir ${part} SOURCE_DIR)
      foreach(src ${part_sources})
        get_filename_component(src ${src} ABSOLUTE BASE_DIR ${part_dir})
        list(APPEND sources ${src})
      endforeach()
      get_target_property(needs ${part} MANUALLY_ADDED_DEPENDENCIES)
      if(needs)
        list(APPEND needs_all ${needs})
      endif()
      set_property(TARGET ${part} PROPERTY EXCLUDE_FROM_ALL TRUE)
      list(REMOVE_ITEM program_links ${part})
    endforeach()
    list(GET parts_${key} 0 first)
    set(united ${program}_united_${index})
    math(EXPR index "${index} + 1")
    add_library(${united} OBJECT ${sources})
    foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES INCLUDE_DIRECTORIES COMPILE_DEFINITIONS
                     COMPILE_OPTIONS COMPILE_FEATURES POSITION_INDEPENDENT_CODE)
      get_target_property(value ${first} ${property})
      if(value)
        set_property(TARGET ${united} PROPERTY ${property} "${value}")
      else()
        set_property(TARGET ${united} PROPERTY ${property})
      endif()
    endforeach()
    set_target_properties(${united} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${LW_TEST_UNITY_BATCH})
    if(needs_all)
      add_dependencies(${united} ${needs_all})
    endif()
    list(APPEND program_links ${united})
  endforeach()
  set_property(TARGET ${program} PROPERTY LINK_LIBRARIES "${program_links}")
endfunction()
cmake_language(DEFER CALL lw_finish_test_programs)
