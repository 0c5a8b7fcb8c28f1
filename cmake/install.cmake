# SPDX-License-Identifier: GPL-3.0-or-later
# Installing: the four programs, their manual pages and the user documents,
# laid out by GNUInstallDirs under the prefix (cmake --install build --prefix
# DIR), and a test that installs into a scratch prefix and checks the result.
include(GNUInstallDirs)

install(TARGETS tivoxcom tivoxup1 tivoxup2 tivoxsim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The pages are written by hand in man/. Debian wants them compressed with
# gzip -9n (no name, no time stamp, so the package builds reproducibly); where
# gzip is missing they go in as they are. tivoxup1 shares the page of
# tivoxup2 through a link.
set(TIVOX_MAN_PAGES tivoxcom.1 tivoxup2.1 tivoxsim.1)
set(TIVOX_MAN_LINKS "tivoxup1.1=tivoxup2.1")
find_program(TIVOX_GZIP gzip)
set(tivox_man_out ${CMAKE_BINARY_DIR}/man)
set(tivox_man_files)
set(tivox_man_suffix "")
if(TIVOX_GZIP)
  set(tivox_man_suffix ".gz")
endif()
foreach(page IN LISTS TIVOX_MAN_PAGES)
  set(src ${CMAKE_SOURCE_DIR}/man/${page})
  set(dst ${tivox_man_out}/${page}${tivox_man_suffix})
  if(TIVOX_GZIP)
    add_custom_command(OUTPUT ${dst}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${tivox_man_out}
      COMMAND ${TIVOX_GZIP} -9nc ${src} > ${dst}
      DEPENDS ${src} VERBATIM)
  else()
    add_custom_command(OUTPUT ${dst}
      COMMAND ${CMAKE_COMMAND} -E copy ${src} ${dst}
      DEPENDS ${src} VERBATIM)
  endif()
  list(APPEND tivox_man_files ${dst})
endforeach()
foreach(link IN LISTS TIVOX_MAN_LINKS)
  string(REPLACE "=" ";" pair ${link})
  list(GET pair 0 name)
  list(GET pair 1 target)
  set(dst ${tivox_man_out}/${name}${tivox_man_suffix})
  add_custom_command(OUTPUT ${dst}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${tivox_man_out}
    COMMAND ${CMAKE_COMMAND} -E create_symlink ${target}${tivox_man_suffix} ${dst}
    VERBATIM)
  list(APPEND tivox_man_files ${dst})
endforeach()
add_custom_target(man_pages ALL DEPENDS ${tivox_man_files})
# install(FILES) keeps a symbolic link a link.
install(FILES ${tivox_man_files} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/README.de.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
# Key scripts for tivoxsim, to start from, and a udev rule for the adapter.
install(FILES ${CMAKE_SOURCE_DIR}/device/comm_demo.txt ${CMAKE_SOURCE_DIR}/device/comm_round_trip.txt
  ${CMAKE_SOURCE_DIR}/cmake/udev/60-tivox.rules
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# Bash completion, where bash-completion looks under the prefix: its own
# completionsdir taken relative to its prefix, else the usual place. One
# file for the four programs, under each name (bash-completion loads a
# program's completion by its name).
set(TIVOX_COMPLETIONS_DIR "" CACHE STRING "Where bash completions go (relative to the prefix)")
if(NOT TIVOX_COMPLETIONS_DIR)
  set(TIVOX_COMPLETIONS_DIR ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
  find_package(PkgConfig QUIET)
  if(PKG_CONFIG_FOUND)
    pkg_get_variable(tivox_bc_dir bash-completion completionsdir)
    pkg_get_variable(tivox_bc_prefix bash-completion prefix)
    if(tivox_bc_dir AND tivox_bc_prefix)
      string(FIND "${tivox_bc_dir}" "${tivox_bc_prefix}/" at)
      if(at EQUAL 0)
        string(LENGTH "${tivox_bc_prefix}/" n)
        string(SUBSTRING "${tivox_bc_dir}" ${n} -1 TIVOX_COMPLETIONS_DIR)
      endif()
    endif()
  endif()
endif()
foreach(prog tivoxcom tivoxup1 tivoxup2 tivoxsim)
  install(FILES ${CMAKE_SOURCE_DIR}/cmake/bash-completion/tivox
    DESTINATION ${TIVOX_COMPLETIONS_DIR} RENAME ${prog})
endforeach()

if(TIVOX_TESTS)
  find_program(TIVOX_MAN man)
  add_test(NAME install_tree
    COMMAND ${CMAKE_COMMAND}
      -DBUILD_DIR=${CMAKE_BINARY_DIR}
      -DPREFIX=${CMAKE_BINARY_DIR}/install-test
      -DMAN=${TIVOX_MAN}
      -DMAN_SUFFIX=${tivox_man_suffix}
      -P ${CMAKE_SOURCE_DIR}/cmake/check_install.cmake)
endif()
include(${CMAKE_CURRENT_LIST_DIR}/package.cmake)
