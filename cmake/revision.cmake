# Writes version.cc with the program's version and the source's git revision.
# Run at configure time and again at every build (cmake -P), so the revision
# follows new commits without a new configure; the file is rewritten only when
# its text changes, so an unchanged revision rebuilds nothing.
#   cmake -DSOURCE_DIR=<dir> -DVERSION=<x.y.z> [-DREVISION=<rev>]
#         -DIN=<version.cc.in> -DOUT=<version.cc> -P revision.cmake
# A REVISION given wins; otherwise it is git's short hash of HEAD when
# SOURCE_DIR is the top of a git checkout (not merely inside some other
# repository), and empty when git or the checkout is missing.
if(REVISION AND NOT REVISION MATCHES "^[0-9A-Za-z._+~-]+$")
  message(FATAL_ERROR "HALVORO_REVISION \"${REVISION}\": only letters, digits and ._+~- are allowed")
endif()
if(NOT REVISION)
  set(REVISION "")
  find_program(GIT_PROGRAM git)
  if(GIT_PROGRAM)
    execute_process(COMMAND ${GIT_PROGRAM} -C ${SOURCE_DIR} rev-parse --show-toplevel
                    OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE top_status ERROR_QUIET)
    file(REAL_PATH "${SOURCE_DIR}" source_real)
    if(top_status EQUAL 0 AND top)
      file(REAL_PATH "${top}" top_real)
    endif()
    if(top_status EQUAL 0 AND top_real STREQUAL source_real)
      execute_process(COMMAND ${GIT_PROGRAM} -C ${SOURCE_DIR} rev-parse --short HEAD
                      OUTPUT_VARIABLE REVISION OUTPUT_STRIP_TRAILING_WHITESPACE
                      RESULT_VARIABLE rev_status ERROR_QUIET)
      if(NOT rev_status EQUAL 0 OR NOT REVISION MATCHES "^[0-9a-f]+$")
        set(REVISION "")
      endif()
    endif()
  endif()
endif()
set(HALVORO_VERSION "${VERSION}")
set(HALVORO_REVISION "${REVISION}")
configure_file(${IN} ${OUT} @ONLY)
