# The client library as one shared object for programs and engines outside this tree: foundation,
# records, exchange, transport and data (with the platform facilities they use), their public headers,
# a CMake package and a pkg-config file. `make install` (or cmake --install) puts them under the prefix,
# the library folder as GNUInstallDirs gives it (lib/<multiarch> under /usr on Debian):
#   LIBDIR/liblumoclient.so.3.7.0 (soname liblumoclient.so.3), stripped of its debug information, which
#   goes to LIBDIR/.debug/liblumoclient.so.3.7.0.debug (named in the library's debug link);
#   include/lumowin/<subsystem>/... and include/lumowin/lumoclient_version.h; LIBDIR/cmake/lumoclient/;
#   LIBDIR/pkgconfig/lumoclient.pc
# Components: `library` (the shared object and its soname link), `development` (headers, the link
# without a version, package files), `debug` (the debug information).
# Only public headers go: nothing of an internal/ or testing/ folder, no test helper, no *_internal.h.
# The library exports only its interface (cmake/client/client_exports.py); the list of exported names is
# kept in cmake/client/lumoclient.symbols and compared with the built library by a test, and its binary
# interface (the layouts of its types as well as its names) is compared with the last release's, kept in
# cmake/client/lumoclient.abi (scripts/check-client-abi).

# The major version is the soname's: within it every exported name keeps its meaning and every exported
# type its size and layout (README, "The client library"). A change that breaks a program built against
# the library raises it. 3.0: the journal's and the settings' layouts changed within 2, and test hooks
# went. A name added raises the minor version: 3.1 adds the serving step's one walk over a request's
# envelope, 3.2 the look that marks all of a waiter's events with one reading of the clock, 3.3 the
# envelope record a thread keeps between requests or replies, 3.4 the settling of the user's runtime
# folder before the exchange is joined, 3.5 the owner of a mapped view's rings, 3.6 the request object's
# operator new and delete, 3.7 the look that also takes each event's snapshot (README, "Versions").
# The baseline of scripts/check-client-abi is taken again in the commit that raises the version, and only then.
set(LW_CLIENT_VERSION_MAJOR 3)
set(LW_CLIENT_VERSION_MINOR 7)
set(LW_CLIENT_VERSION_PATCH 0)
set(LW_CLIENT_VERSION ${LW_CLIENT_VERSION_MAJOR}.${LW_CLIENT_VERSION_MINOR}.${LW_CLIENT_VERSION_PATCH})
set(LW_CLIENT_SOVERSION ${LW_CLIENT_VERSION_MAJOR})

# The static libraries the client library is made of: every library the data layer links, through
# groups, that this tree builds (not the imported system libraries, not test helpers).
function(lw_client_members out)
  set(seen)
  set(members)
  set(todo ${ARGN})
  while(todo)
    list(POP_FRONT todo t)
    if(NOT TARGET ${t} OR t IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${t})
    get_target_property(imported ${t} IMPORTED)
    if(imported)
      continue()
    endif()
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "STATIC_LIBRARY")
      get_target_property(deps ${t} LINK_LIBRARIES)
      if(NOT t MATCHES "_testing$")
        list(APPEND members ${t})
      endif()
    elseif(type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(deps ${t} INTERFACE_LINK_LIBRARIES)
    else()
      continue()
    endif()
    if(deps)
      list(APPEND todo ${deps})
    endif()
  endwhile()
  set(${out} ${members} PARENT_SCOPE)
endfunction()

lw_client_members(LW_CLIENT_MEMBERS data_wiring data transport exchange records foundation)

# Every object of the members goes in (whole archives); the members are linked once more as they are,
# which brings in the system libraries they use and adds no object twice. The version script made from
# the members' archives exports the interface alone (cmake/client/client_exports.py).
set(whole)
foreach(m ${LW_CLIENT_MEMBERS})
  list(APPEND whole $<TARGET_FILE:${m}>)
endforeach()
set(LW_CLIENT_DIR ${CMAKE_BINARY_DIR}/client)
configure_file(${CMAKE_SOURCE_DIR}/cmake/client/lumoclient_version.h.in ${LW_CLIENT_DIR}/include/lumoclient_version.h @ONLY)
set(LW_CLIENT_MAP ${LW_CLIENT_DIR}/lumoclient.map)
add_custom_command(OUTPUT ${LW_CLIENT_MAP}
                   COMMAND python3 ${CMAKE_SOURCE_DIR}/cmake/client/client_exports.py map ${LW_CLIENT_MAP}
                           LUMOCLIENT_${LW_CLIENT_SOVERSION} ${whole}
                   DEPENDS ${LW_CLIENT_MEMBERS} ${CMAKE_SOURCE_DIR}/cmake/client/client_exports.py
                   COMMENT "Listing the client library's exported names")
add_custom_target(lumoclient_map DEPENDS ${LW_CLIENT_MAP})
add_library(lumoclient SHARED ${CMAKE_SOURCE_DIR}/cmake/client/client_library.cc)
add_dependencies(lumoclient ${LW_CLIENT_MEMBERS} lumoclient_map)
target_include_directories(lumoclient PRIVATE ${LW_CLIENT_DIR}/include)
target_link_libraries(lumoclient PRIVATE -Wl,--whole-archive ${whole} -Wl,--no-whole-archive ${LW_CLIENT_MEMBERS})
target_link_options(lumoclient PRIVATE -Wl,--no-undefined -Wl,--version-script=${LW_CLIENT_MAP})
set_target_properties(lumoclient PROPERTIES VERSION ${LW_CLIENT_VERSION} SOVERSION ${LW_CLIENT_SOVERSION}
                      LINK_DEPENDS ${LW_CLIENT_MAP})
# The debug information in a file of its own, installed apart from the stripped library.
set(LW_CLIENT_DEBUG ${LW_CLIENT_DIR}/liblumoclient.so.${LW_CLIENT_VERSION}.debug)
add_custom_command(TARGET lumoclient POST_BUILD
                   COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:lumoclient> ${LW_CLIENT_DEBUG})

include(GNUInstallDirs)
install(TARGETS lumoclient LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library
        NAMELINK_COMPONENT development)
# The installed copy loses its debug information (the symbol table stays, so crash reports of programs
# that use the library still name its functions) and names the debug file by a debug link, which gdb
# looks for in the .debug folder beside the library.
install(CODE "
  if(IS_ABSOLUTE \"${CMAKE_INSTALL_LIBDIR}\")
    set(lw_libdir \"\$ENV{DESTDIR}${CMAKE_INSTALL_LIBDIR}\")
  else()
    set(lw_libdir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}\")
  endif()
  execute_process(COMMAND ${CMAKE_OBJCOPY} --strip-debug --add-gnu-debuglink=${LW_CLIENT_DEBUG}
                          \"\${lw_libdir}/$<TARGET_FILE_NAME:lumoclient>\" RESULT_VARIABLE lw_stripped)
  if(NOT lw_stripped EQUAL 0)
    message(FATAL_ERROR \"cannot strip \${lw_libdir}/$<TARGET_FILE_NAME:lumoclient>\")
  endif()
" COMPONENT library)
install(FILES ${LW_CLIENT_DEBUG} DESTINATION ${CMAKE_INSTALL_LIBDIR}/.debug COMPONENT debug)

# The public headers of the members, laid out as in the source tree under include/lumowin/.
foreach(m ${LW_CLIENT_MEMBERS})
  get_property(dirs GLOBAL PROPERTY LW_SOURCE_DIRS_${m})
  foreach(d ${dirs})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${d})
    if(rel MATCHES "(^|/)(internal|testing|testdata)(/|$)")
      continue()
    endif()
    file(GLOB headers CONFIGURE_DEPENDS ${d}/*.h)
    list(FILTER headers EXCLUDE REGEX "(_test_util|_test_support|_test|_fuzz_bod(y|ies)|_fuzz|_internal)\\.h$")
    if(headers)
      install(FILES ${headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/lumowin/${rel} COMPONENT development)
    endif()
  endforeach()
endforeach()
install(FILES ${LW_CLIENT_DIR}/include/lumoclient_version.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/lumowin
        COMPONENT development)

include(CMakePackageConfigHelpers)
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/client/lumoclientConfig.cmake.in
                              ${LW_CLIENT_DIR}/lumoclientConfig.cmake
                              INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/lumoclient
                              PATH_VARS CMAKE_INSTALL_INCLUDEDIR CMAKE_INSTALL_LIBDIR)
write_basic_package_version_file(${LW_CLIENT_DIR}/lumoclientConfigVersion.cmake
                                 VERSION ${LW_CLIENT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${LW_CLIENT_DIR}/lumoclientConfig.cmake ${LW_CLIENT_DIR}/lumoclientConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/lumoclient COMPONENT development)
# The prefix as seen from the pkg-config folder, so that the installed tree can be moved as a whole.
file(RELATIVE_PATH LW_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
configure_file(${CMAKE_SOURCE_DIR}/cmake/client/lumoclient.pc.in ${LW_CLIENT_DIR}/lumoclient.pc @ONLY)
install(FILES ${LW_CLIENT_DIR}/lumoclient.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)
