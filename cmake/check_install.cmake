# SPDX-License-Identifier: GPL-3.0-or-later
# Installs the build tree into a scratch prefix and checks what arrived: the
# programs run from there, every manual page is where man looks for it, and
# man renders each page without a warning (the rendering is skipped when man
# is missing). Run by ctest: cmake -DBUILD_DIR=.. -DPREFIX=.. [-DMAN=..]
# [-DMAN_SUFFIX=.gz] -P check_install.cmake
cmake_minimum_required(VERSION 3.20)

set(failures 0)
macro(fail msg)
  message(SEND_ERROR "${msg}")
  math(EXPR failures "${failures} + 1")
endmacro()

file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${rc}):\n${out}${err}")
endif()

# The layout GNUInstallDirs gives for a plain prefix.
set(bindir ${PREFIX}/bin)
set(mandir ${PREFIX}/share/man/man1)
set(docdir ${PREFIX}/share/doc/tivox)

# Each program runs from the prefix and answers as it does in the build tree.
# table: program;arguments;expected exit status;text its output must hold
set(runs
  "tivoxsim|--help|0|tivoxsim [options] -- COMMAND"
  "tivoxcom|-x|1|tivoxcom: falscher Parameter '-x'"
  "tivoxup2||1|Aufruf: tivoxup2.exe Dateiname"
  "tivoxup1||1|Aufruf: tivoxup1.exe Dateiname")
foreach(run IN LISTS runs)
  string(REPLACE "|" ";" f "${run}")
  list(GET f 0 prog)
  list(GET f 1 arg)
  list(GET f 2 want_rc)
  list(GET f 3 want_text)
  if(NOT EXISTS ${bindir}/${prog})
    fail("${bindir}/${prog} is missing")
    continue()
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E env LANGUAGE= LC_ALL=C.UTF-8 ${bindir}/${prog} ${arg}
    INPUT_FILE /dev/null RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err
    TIMEOUT 20)
  if(NOT rc STREQUAL want_rc)
    fail("${prog} ${arg}: exit status ${rc}, expected ${want_rc}")
  endif()
  string(FIND "${out}${err}" "${want_text}" at)
  if(at LESS 0)
    fail("${prog} ${arg}: no \"${want_text}\" in its output:\n${out}${err}")
  endif()
endforeach()

# tivoxsim finds its German catalog in the prefix's share/locale, beside
# its bin/, when it was built (msgfmt).
if(EXISTS ${BUILD_DIR}/device/locale/de/LC_MESSAGES/tivoxsim.mo)
  if(NOT EXISTS ${PREFIX}/share/locale/de/LC_MESSAGES/tivoxsim.mo)
    fail("the German catalog of tivoxsim is missing")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E env LANGUAGE= LC_ALL= LC_MESSAGES= LANG=de_DE.UTF-8
      ${bindir}/tivoxsim --help
    INPUT_FILE /dev/null OUTPUT_VARIABLE out TIMEOUT 20)
  string(FIND "${out}" "Optionen:" at)
  if(at LESS 0)
    fail("LANG=de_DE.UTF-8 tivoxsim --help from the prefix is not German:\n${out}")
  endif()
endif()

set(pages tivoxcom tivoxup2 tivoxup1 tivoxsim)
foreach(page IN LISTS pages)
  set(file ${mandir}/${page}.1${MAN_SUFFIX})
  if(NOT EXISTS ${file})
    fail("manual page ${file} is missing")
  endif()
endforeach()
if(EXISTS ${mandir}/tivoxup1.1${MAN_SUFFIX} AND NOT IS_SYMLINK ${mandir}/tivoxup1.1${MAN_SUFFIX})
  fail("tivoxup1.1${MAN_SUFFIX} should be a link to the page of tivoxup2")
endif()
foreach(doc README.md README.de.md examples/comm_demo.txt examples/60-tivox.rules copyright
    changelog${MAN_SUFFIX})
  if(NOT EXISTS ${docdir}/${doc})
    fail("${docdir}/${doc} is missing")
  endif()
endforeach()

# Each program's completion loads in bash and completes its options.
# table: program|words typed|a completion expected
find_program(BASH bash)
set(completions
  "tivoxcom|-deb|-debugsci"
  "tivoxup1|x -bi|-bios"
  "tivoxup2|x -19|-192"
  "tivoxsim|--po|--ports"
  "tivoxsim|--script x --esc|--esc-when-done")
foreach(row IN LISTS completions)
  string(REPLACE "|" ";" f "${row}")
  list(GET f 0 prog)
  list(GET f 1 words)
  list(GET f 2 want)
  set(file ${PREFIX}/share/bash-completion/completions/${prog})
  if(NOT EXISTS ${file})
    fail("the bash completion of ${prog} is missing")
    continue()
  endif()
  if(BASH)
    execute_process(
      COMMAND ${BASH} --norc -c
        "source \"$1\"; COMP_WORDS=($2 $3); COMP_CWORD=$(( \${#COMP_WORDS[@]} - 1 )); f=$(complete -p $2 | sed 's/.*-F \\([^ ]*\\).*/\\1/'); $f; printf '%s\\n' \"\${COMPREPLY[@]}\""
        bash ${file} ${prog} "${words}"
      RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 20)
    string(FIND "\n${out}" "\n${want}\n" at)
    if(NOT rc EQUAL 0 OR at LESS 0)
      fail("bash completion of '${prog} ${words}' gives '${out}${err}', not ${want}")
    endif()
  endif()
endforeach()

# man -l renders each page; groff's warnings (all of them) and man's own
# complaints arrive on standard error, which must stay empty. A fixed width
# and locale keep the result the same on every machine.
if(MAN)
  foreach(page IN LISTS pages)
    set(file ${mandir}/${page}.1${MAN_SUFFIX})
    if(NOT EXISTS ${file})
      continue()
    endif()
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C.UTF-8 MANWIDTH=80 MAN_KEEP_FORMATTING=
        ${MAN} --warnings=w -E UTF-8 -l ${file}
      RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 30)
    if(NOT rc EQUAL 0 OR NOT err STREQUAL "")
      fail("man -l ${page}: status ${rc}, warnings:\n${err}")
    endif()
    # The page is about its program.
    string(FIND "${out}" "${page}" at)
    if(at LESS 0)
      fail("man -l ${page}: the rendered page does not name ${page}")
    endif()
    # And "man PAGE" finds it under the prefix, the link for tivoxup1 included.
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env MANPATH=${PREFIX}/share/man ${MAN} -w ${page}
      RESULT_VARIABLE rc OUTPUT_VARIABLE where ERROR_VARIABLE err TIMEOUT 30)
    string(STRIP "${where}" where)
    file(REAL_PATH ${file} real)  # man names the page a link points to
    if(NOT rc EQUAL 0 OR NOT (where STREQUAL file OR where STREQUAL real))
      fail("man ${page} with MANPATH=${PREFIX}/share/man finds '${where}' (${rc}), not ${file}\n${err}")
    endif()
  endforeach()

  # Every option a program's own help or usage text names is on its page,
  # so that the pages keep in step with the programs.
  # table: page|program|argument|pattern of an option in its text
  set(option_sources
    "tivoxsim|tivoxsim|--help|--[a-z][a-z0-9-]*"
    "tivoxcom|tivoxcom|-x|'-[a-z0-9]+'"
    "tivoxup2|tivoxup2||'-[a-z0-9]+'")
  foreach(row IN LISTS option_sources)
    string(REPLACE "|" ";" f "${row}")
    list(GET f 0 page)
    list(GET f 1 prog)
    list(GET f 2 arg)
    list(GET f 3 pattern)
    execute_process(COMMAND ${bindir}/${prog} ${arg} INPUT_FILE /dev/null
      OUTPUT_VARIABLE help ERROR_VARIABLE help_err TIMEOUT 20)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C.UTF-8 MANWIDTH=200
        ${MAN} -E UTF-8 -l ${mandir}/${page}.1${MAN_SUFFIX}
      OUTPUT_VARIABLE text TIMEOUT 30)
    string(REGEX MATCHALL "${pattern}" options "${help}${help_err}")
    list(REMOVE_DUPLICATES options)
    foreach(option IN LISTS options)
      string(REPLACE "'" "" option "${option}")
      # As a word of its own: -1 is not found inside -192.
      if(NOT text MATCHES "(^|[^a-z0-9-])${option}([^a-z0-9-]|$)")
        fail("${prog} names the option ${option}, its page ${page}(1) does not")
      endif()
    endforeach()
  endforeach()
else()
  message(STATUS "man is not installed: the pages were not rendered")
endif()

if(failures GREATER 0)
  message(FATAL_ERROR "${failures} problem(s) with the installed tree in ${PREFIX}")
endif()
file(REMOVE_RECURSE ${PREFIX})
