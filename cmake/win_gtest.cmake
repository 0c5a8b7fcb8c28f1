# SPDX-License-Identifier: GPL-3.0-or-later
# GoogleTest for the Windows build: built here from Debian's googletest
# sources (/usr/src/googletest), since the host's libgtest is a Linux
# library. The find_package(GTest) calls of the test folders then find this
# build through a config file that only says it is there.
set(TIVOX_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources for the cross build")
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
add_subdirectory(${TIVOX_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
# GoogleTest's own sources do not build warning-free under -Wshadow etc.;
# they are not ours to mend.
foreach(t gtest gtest_main)
  target_compile_options(${t} PRIVATE -w)
endforeach()
set(tivox_gtest_config ${CMAKE_BINARY_DIR}/gtest-config)
file(WRITE ${tivox_gtest_config}/GTestConfig.cmake
  "# GoogleTest is built in this tree (cmake/win_gtest.cmake).\nset(GTest_FOUND TRUE)\n")
set(GTest_DIR ${tivox_gtest_config} CACHE PATH "" FORCE)
