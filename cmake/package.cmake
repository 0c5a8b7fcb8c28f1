# SPDX-License-Identifier: GPL-3.0-or-later
# The Debian package: cpack -G DEB in the build folder gives
# tivox_VERSION_ARCH.deb with the programs, their manual pages and the
# documents under /usr. The libraries it needs are worked out by
# dpkg-shlibdeps from the programs themselves.
set(TIVOX_VERSION "${PROJECT_VERSION}" CACHE STRING "Version of the tivox package")
set(TIVOX_MAINTAINER "tivox PC software team <tivox@example.org>"
  CACHE STRING "Maintainer field of the Debian package (name <address>)")

# The licence in Debian's machine-readable form and the changelog, which
# Debian wants compressed (gzip -9n, as the pages) and in its own format,
# the version and maintainer those of the package.
set(tivox_doc_out ${CMAKE_BINARY_DIR}/doc)
configure_file(${CMAKE_SOURCE_DIR}/cmake/debian/changelog.in ${tivox_doc_out}/changelog @ONLY)
set(tivox_changelog ${tivox_doc_out}/changelog${tivox_man_suffix})
if(TIVOX_GZIP)
  add_custom_command(OUTPUT ${tivox_changelog}
    COMMAND ${TIVOX_GZIP} -9nc ${tivox_doc_out}/changelog > ${tivox_changelog}
    DEPENDS ${tivox_doc_out}/changelog VERBATIM)
  add_custom_target(changelog ALL DEPENDS ${tivox_changelog})
endif()
install(FILES ${CMAKE_SOURCE_DIR}/cmake/debian/copyright ${tivox_changelog}
  DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_PACKAGE_NAME tivox)
set(CPACK_PACKAGE_VERSION ${TIVOX_VERSION})
set(CPACK_PACKAGE_CONTACT ${TIVOX_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "PC programs for the tivox braille and speech handheld")
set(CPACK_PACKAGE_DESCRIPTION
  "tivoxcom lets the user of a tivox, a handheld for blind users with eight
braille keys and speech, browse the PC's folders from the device, move files
both ways and delete PC files over a serial cable. tivoxup1 and tivoxup2
load new firmware into the device. tivoxsim is a virtual tivox at the other
end of a serial line or a local socket, to try the programs without the
device. The programs speak German.")
set(CPACK_PACKAGE_INSTALL_DIRECTORY tivox)
set(CPACK_STRIP_FILES ON)
# ... and without the .comment and .note sections, as Debian strips.
find_program(TIVOX_STRIP NAMES ${CMAKE_STRIP} strip)
set(CPACK_TIVOX_STRIP ${TIVOX_STRIP})
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/strip_package.cmake)

set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${TIVOX_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION comm)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# tivoxsim --speak reads aloud through espeak-ng when it is there.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS espeak-ng)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)

include(CPack)

if(TIVOX_TESTS)
  find_program(TIVOX_DPKG_DEB dpkg-deb)
  find_program(TIVOX_DPKG_SHLIBDEPS dpkg-shlibdeps)
  find_program(TIVOX_LINTIAN lintian)
  if(TIVOX_DPKG_DEB AND TIVOX_DPKG_SHLIBDEPS)
    add_test(NAME debian_package
      COMMAND ${CMAKE_COMMAND}
        -DBUILD_DIR=${CMAKE_BINARY_DIR}
        -DOUT=${CMAKE_BINARY_DIR}/package-test
        -DDPKG_DEB=${TIVOX_DPKG_DEB}
        -DVERSION=${TIVOX_VERSION}
        -DCPACK=${CMAKE_CPACK_COMMAND}
        -DMAN_SUFFIX=${tivox_man_suffix}
        -DLINTIAN=${TIVOX_LINTIAN}
        -P ${CMAKE_SOURCE_DIR}/cmake/check_package.cmake)
    # cpack first builds what is out of date; alone, it relinks no program
    # that another test is running.
    set_tests_properties(debian_package PROPERTIES RUN_SERIAL TRUE)
  endif()
endif()
