# Installation and the Debian package.
#
#   cmake --install build --strip [--prefix /usr/local]   (DESTDIR is honoured)
#   cmake --build build --target package                   (build/halvoro-mcp_5.2.0_<arch>.deb)
#
# The installed programs are stripped; the build tree keeps the debug info.

include(GNUInstallDirs)

install(TARGETS halvoro-mcp halvoro-devbackend RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES README.md examples/guardrails.policy
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/halvoro-mcp)

set(HALVORO_PACKAGE_MAINTAINER "Halvoro MCP maintainers <halvoro-mcp@example.org>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME halvoro-mcp)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "MCP tool server for AI coding agents working on a Halvoro server")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "halvoro-mcp is started by an AI coding agent's host as a child process and speaks the
Model Context Protocol on its standard input and output. It offers 42 tools: 34 act on
a Halvoro server over one gRPC connection (tasks and boards, git and pull requests,
pipelines, messages, docs, notes, problems, releases, vault, audit, agent memory), the
other eight answer locally. The package also holds halvoro-devbackend, a sample server
for trying the program without a Halvoro installation.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${HALVORO_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# dpkg-shlibdeps reads the programs' shared libraries: only glibc's when they
# are linked statically.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The system roots that verified TLS uses unless HALVORO_CA_FILE is set.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS ca-certificates)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
include(CPack)
