# SPDX-License-Identifier: GPL-3.0-or-later
# The Windows package: cpack -G ZIP in the Windows build folder gives
# tivox-VERSION-win64.zip with the programs (statically linked: nothing to
# install), both READMEs and the short Windows notes (README-Windows.txt).
set(TIVOX_VERSION "0.1.0" CACHE STRING "Version of the tivox package")

set(tivox_win_programs tivoxcom tivoxup1 tivoxup2)
if(TARGET tivoxsim)
  list(APPEND tivox_win_programs tivoxsim)
endif()
install(TARGETS ${tivox_win_programs} RUNTIME DESTINATION .)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/README.de.md
              ${CMAKE_SOURCE_DIR}/cmake/README-Windows.txt
  DESTINATION .)
install(FILES ${CMAKE_SOURCE_DIR}/device/comm_demo.txt ${CMAKE_SOURCE_DIR}/device/comm_round_trip.txt
  DESTINATION examples)

set(CPACK_PACKAGE_NAME tivox)
set(CPACK_PACKAGE_VERSION ${TIVOX_VERSION})
set(CPACK_PACKAGE_FILE_NAME tivox-${TIVOX_VERSION}-win64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR ZIP)
include(CPack)
