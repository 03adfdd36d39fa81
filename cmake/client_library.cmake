# The client library as one shared object for programs and engines outside this tree: foundation,
# records, exchange, transport and data (with the platform facilities they use), their public headers,
# a CMake package and a pkg-config file. `make install` (or cmake --install) puts them under the prefix:
#   lib/liblumoclient.so.1 (soname), include/lumowin/<subsystem>/..., lib/cmake/lumoclient/,
#   lib/pkgconfig/lumoclient.pc
# Only public headers go: nothing of an internal/ or testing/ folder, no test helpers.

set(LW_CLIENT_VERSION 1.0.0)
set(LW_CLIENT_SOVERSION 1)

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
# which brings in the system libraries they use and adds no object twice.
set(whole)
foreach(m ${LW_CLIENT_MEMBERS})
  list(APPEND whole $<TARGET_FILE:${m}>)
endforeach()
add_library(lumoclient SHARED ${CMAKE_SOURCE_DIR}/cmake/client/client_library.cc)
add_dependencies(lumoclient ${LW_CLIENT_MEMBERS})
target_link_libraries(lumoclient PRIVATE -Wl,--whole-archive ${whole} -Wl,--no-whole-archive ${LW_CLIENT_MEMBERS})
target_link_options(lumoclient PRIVATE -Wl,--no-undefined)
set_target_properties(lumoclient PROPERTIES VERSION ${LW_CLIENT_VERSION} SOVERSION ${LW_CLIENT_SOVERSION})

include(GNUInstallDirs)
install(TARGETS lumoclient LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})

# The public headers of the members, laid out as in the source tree under include/lumowin/.
foreach(m ${LW_CLIENT_MEMBERS})
  get_property(dirs GLOBAL PROPERTY LW_SOURCE_DIRS_${m})
  foreach(d ${dirs})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${d})
    if(rel MATCHES "(^|/)(internal|testing|testdata)(/|$)")
      continue()
    endif()
    file(GLOB headers CONFIGURE_DEPENDS ${d}/*.h)
    list(FILTER headers EXCLUDE REGEX "(_test_util|_test_support|_test|_fuzz_bod(y|ies)|_fuzz)\\.h$")
    if(headers)
      install(FILES ${headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/lumowin/${rel})
    endif()
  endforeach()
endforeach()

include(CMakePackageConfigHelpers)
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/client/lumoclientConfig.cmake.in
                              ${CMAKE_BINARY_DIR}/client/lumoclientConfig.cmake
                              INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/lumoclient
                              PATH_VARS CMAKE_INSTALL_INCLUDEDIR CMAKE_INSTALL_LIBDIR)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/client/lumoclientConfigVersion.cmake
                                 VERSION ${LW_CLIENT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/client/lumoclientConfig.cmake ${CMAKE_BINARY_DIR}/client/lumoclientConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/lumoclient)
# The prefix as seen from the pkg-config folder, so that the installed tree can be moved as a whole.
file(RELATIVE_PATH LW_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
configure_file(${CMAKE_SOURCE_DIR}/cmake/client/lumoclient.pc.in ${CMAKE_BINARY_DIR}/client/lumoclient.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/client/lumoclient.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
