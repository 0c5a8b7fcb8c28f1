# SPDX-License-Identifier: GPL-3.0-or-later
# Run by cpack before it packs (CPACK_PRE_BUILD_SCRIPTS): strips the
# programs in the staging tree as Debian's dh_strip does, the compiler's
# .comment and .note sections included, which a plain strip keeps.
file(GLOB_RECURSE programs LIST_DIRECTORIES false "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/bin/*")
foreach(p IN LISTS programs)
  if(IS_SYMLINK "${p}")
    continue()
  endif()
  execute_process(
    COMMAND ${CPACK_TIVOX_STRIP} --remove-section=.comment --remove-section=.note "${p}"
    RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "strip ${p} failed (${rc}): ${err}")
  endif()
endforeach()
