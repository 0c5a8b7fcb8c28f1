# SPDX-License-Identifier: GPL-3.0-or-later
# The compiler and linker flags Debian builds its packages with, taken from
# dpkg-buildflags with every hardening feature on (bindnow for -z now,
# fortify, stack protector, relro, PIE): cmake -DTIVOX_DEBIAN_FLAGS=ON. Off,
# the build keeps its own flags.
option(TIVOX_DEBIAN_FLAGS "Build with the hardening flags of dpkg-buildflags" OFF)
if(TIVOX_DEBIAN_FLAGS)
  find_program(TIVOX_DPKG_BUILDFLAGS dpkg-buildflags)
  if(NOT TIVOX_DPKG_BUILDFLAGS)
    message(FATAL_ERROR "TIVOX_DEBIAN_FLAGS needs dpkg-buildflags (apt-get install dpkg-dev)")
  endif()
  foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
        ${TIVOX_DPKG_BUILDFLAGS} --get ${kind}
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
      OUTPUT_VARIABLE tivox_${kind} OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "dpkg-buildflags --get ${kind} failed (${rc})")
    endif()
    separate_arguments(tivox_${kind} UNIX_COMMAND "${tivox_${kind}}")
  endforeach()
  # After the build type's own flags, so that -O2 and -g are Debian's too.
  add_compile_options(${tivox_CPPFLAGS} ${tivox_CXXFLAGS})
  add_link_options(${tivox_LDFLAGS})
  message(STATUS "Debian build flags: ${tivox_CPPFLAGS} ${tivox_CXXFLAGS} / ${tivox_LDFLAGS}")
endif()
