# SPDX-License-Identifier: GPL-3.0-or-later
# Builds the Debian package from the build tree into a scratch folder and
# checks its control fields and contents. Run by ctest:
# cmake -DBUILD_DIR=.. -DOUT=.. -DDPKG_DEB=.. -DVERSION=.. -DCPACK=.. [-DMAN_SUFFIX=.gz]
# [-DLINTIAN=..] -P check_package.cmake
cmake_minimum_required(VERSION 3.20)

set(failures 0)
macro(fail msg)
  message(SEND_ERROR "${msg}")
  math(EXPR failures "${failures} + 1")
endmacro()

file(REMOVE_RECURSE ${OUT})
file(MAKE_DIRECTORY ${OUT})
execute_process(COMMAND ${CPACK} -G DEB -B ${OUT} --config ${BUILD_DIR}/CPackConfig.cmake
  WORKING_DIRECTORY ${BUILD_DIR}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cpack -G DEB failed (${rc}):\n${out}${err}")
endif()
file(GLOB debs ${OUT}/tivox_*.deb)
list(LENGTH debs n)
if(NOT n EQUAL 1)
  message(FATAL_ERROR "expected one tivox_*.deb in ${OUT}, found: ${debs}")
endif()
list(GET debs 0 deb)

# table: field|a text its value must hold
set(fields
  "Package|tivox"
  "Version|${VERSION}"
  "Section|comm"
  "Maintainer|<"
  "Depends|libc6"
  "Depends|libstdc++6"
  "Description|tivox")
foreach(row IN LISTS fields)
  string(REPLACE "|" ";" f "${row}")
  list(GET f 0 field)
  list(GET f 1 want)
  execute_process(COMMAND ${DPKG_DEB} -f ${deb} ${field} OUTPUT_VARIABLE value RESULT_VARIABLE rc)
  string(STRIP "${value}" value)
  string(FIND "${value}" "${want}" at)
  if(NOT rc EQUAL 0 OR at LESS 0)
    fail("${field}: '${value}' does not hold '${want}'")
  endif()
endforeach()

execute_process(COMMAND ${DPKG_DEB} -c ${deb} OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
foreach(path
    ./usr/bin/tivoxcom ./usr/bin/tivoxup1 ./usr/bin/tivoxup2 ./usr/bin/tivoxsim
    ./usr/share/man/man1/tivoxcom.1${MAN_SUFFIX} ./usr/share/man/man1/tivoxup2.1${MAN_SUFFIX}
    ./usr/share/man/man1/tivoxup1.1${MAN_SUFFIX} ./usr/share/man/man1/tivoxsim.1${MAN_SUFFIX}
    ./usr/share/doc/tivox/README.md ./usr/share/doc/tivox/README.de.md
    ./usr/share/doc/tivox/copyright ./usr/share/doc/tivox/changelog${MAN_SUFFIX}
    ./usr/share/doc/tivox/examples/60-tivox.rules
    ./usr/share/bash-completion/completions/tivoxcom)
  string(FIND "${listing}" " ${path}" at)
  if(at LESS 0)
    fail("the package does not hold ${path}")
  endif()
endforeach()
# Nothing of the build's own (tests, benchmarks, libraries) goes along.
foreach(stray _tests bench_ /include/ .a\n)
  string(FIND "${listing}" "${stray}" at)
  if(NOT at LESS 0)
    fail("the package holds something of the build (${stray}):\n${listing}")
  endif()
endforeach()

# Debian's own check: no error and no warning (the notes it gives as
# information, such as missing hardening of a build without Debian's flags,
# are left to the README's recipe).
if(LINTIAN)
  execute_process(COMMAND ${LINTIAN} --no-cfg ${deb}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 240)
  string(REGEX MATCHALL "(^|\n)[EW]: [^\n]*" complaints "${out}")
  if(complaints)
    fail("lintian complains about ${deb}:\n${out}${err}")
  endif()
endif()

if(failures GREATER 0)
  message(FATAL_ERROR "${failures} problem(s) with ${deb}")
endif()
file(REMOVE_RECURSE ${OUT})
