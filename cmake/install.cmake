# What `cmake --install` puts under the prefix, for a kernel's own build:
#
#   bin/mkboot                          the image builder
#   share/rmsetup/setup.bin             the setup image, where an installed
#                                       mkboot looks for it
#   include/rmsetup/*.h                 the zero page and setup header records
#                                       and struct mkboot_decl (C and C++)
#   lib/cmake/rmsetup/                  the CMake package: find_package(rmsetup)
#   lib/pkgconfig/rmsetup.pc            the pkg-config file
#   share/man/man1/mkboot.1             mkboot's manual page (docs/mkboot.1)
#   share/doc/rmsetup/*.md, *.png       the manual (docs/), which the page
#                                       points to
#
# (lib, share, include, bin and share/man as GNUInstallDirs names them for
# the prefix.)
# Included from the top-level CMakeLists.txt.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(RMSETUP_INSTALL_DATADIR ${CMAKE_INSTALL_DATADIR}/rmsetup)
set(RMSETUP_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/rmsetup)
set(RMSETUP_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/rmsetup)
set(RMSETUP_INSTALL_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The records, for kernels: rmsetup::headers adds include/rmsetup to the
# include path, so that a kernel writes #include "bootparam.h" as in this tree.
add_library(rmsetup_headers INTERFACE)
add_library(rmsetup::headers ALIAS rmsetup_headers)
set_target_properties(rmsetup_headers PROPERTIES EXPORT_NAME headers)
target_include_directories(rmsetup_headers INTERFACE
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
  $<INSTALL_INTERFACE:${RMSETUP_INSTALL_INCLUDEDIR}>)

install(TARGETS mkboot rmsetup_headers EXPORT rmsetupTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_BINARY_DIR}/setup.bin DESTINATION ${RMSETUP_INSTALL_DATADIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/ DESTINATION ${RMSETUP_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h")
install(FILES ${PROJECT_SOURCE_DIR}/docs/mkboot.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# The manual's pages and their pictures (CMAKE_INSTALL_DOCDIR is
# share/doc/rmsetup): the manual page sends its reader there for the rest.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}
  FILES_MATCHING PATTERN "*.md" PATTERN "*.png")

install(EXPORT rmsetupTargets NAMESPACE rmsetup:: DESTINATION ${RMSETUP_INSTALL_CMAKEDIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/rmsetupConfig.cmake.in
  ${CMAKE_BINARY_DIR}/cmake/rmsetupConfig.cmake
  INSTALL_DESTINATION ${RMSETUP_INSTALL_CMAKEDIR}
  PATH_VARS RMSETUP_INSTALL_DATADIR RMSETUP_INSTALL_INCLUDEDIR)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/cmake/rmsetupConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES
  ${CMAKE_BINARY_DIR}/cmake/rmsetupConfig.cmake
  ${CMAKE_BINARY_DIR}/cmake/rmsetupConfigVersion.cmake
  DESTINATION ${RMSETUP_INSTALL_CMAKEDIR})

# The pkg-config file finds the prefix from its own place (${pcfiledir}),
# so that the installed tree can be moved or staged with DESTDIR.
function(_rmsetup_pc_path var dir)
  if(IS_ABSOLUTE "${dir}")
    set(${var} "${dir}" PARENT_SCOPE)
  else()
    set(${var} "\${prefix}/${dir}" PARENT_SCOPE)
  endif()
endfunction()
if(IS_ABSOLUTE "${RMSETUP_INSTALL_PKGCONFIGDIR}")
  set(RMSETUP_PC_PREFIX ${CMAKE_INSTALL_PREFIX})
else()
  file(RELATIVE_PATH RMSETUP_PC_PREFIX
    ${CMAKE_INSTALL_PREFIX}/${RMSETUP_INSTALL_PKGCONFIGDIR} ${CMAKE_INSTALL_PREFIX})
  string(REGEX REPLACE "/$" "" RMSETUP_PC_PREFIX "\${pcfiledir}/${RMSETUP_PC_PREFIX}")
endif()
_rmsetup_pc_path(RMSETUP_PC_BINDIR ${CMAKE_INSTALL_BINDIR})
_rmsetup_pc_path(RMSETUP_PC_INCLUDEDIR ${RMSETUP_INSTALL_INCLUDEDIR})
_rmsetup_pc_path(RMSETUP_PC_DATADIR ${RMSETUP_INSTALL_DATADIR})
configure_file(${CMAKE_CURRENT_LIST_DIR}/rmsetup.pc.in ${CMAKE_BINARY_DIR}/cmake/rmsetup.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/cmake/rmsetup.pc DESTINATION ${RMSETUP_INSTALL_PKGCONFIGDIR})
