# Installation and the Debian package.
#
#   cmake --install build --strip [--prefix /usr/local]   (DESTDIR is honoured)
#   cmake --build build --target package                   (build/package/halvoro-mcp_5.2.0_<arch>.deb)
#
# The installed programs are stripped; the build tree keeps the debug info.
# Both install the same tree: the programs, their manual pages (gzipped),
# and under share/doc/halvoro-mcp the README, the sample policy, the
# copyright file and the Debian changelog (gzipped); the package adds the
# lintian override (installed only under the prefix /usr).

include(GNUInstallDirs)

set(HALVORO_PACKAGE_MAINTAINER "Halvoro MCP maintainers <halvoro-mcp@example.org>"
    CACHE STRING "Maintainer of the Debian package: \"Name <address>\"")

set(_halvoro_doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/halvoro-mcp)
# Directories the package holds are 0755, whatever the umask of the build.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# Manual pages and the changelog, compressed as Debian wants them: gzip -9,
# without the name and time stamp, so that the same source gives the same
# bytes. The changelog names the configured maintainer.
set(_halvoro_gen_dir ${PROJECT_BINARY_DIR}/packaging)
configure_file(packaging/changelog.in ${_halvoro_gen_dir}/changelog @ONLY)
set(_halvoro_gz_files "")
foreach(source IN ITEMS docs/man/halvoro-mcp.1 docs/man/halvoro-devbackend.1
                        ${_halvoro_gen_dir}/changelog)
  get_filename_component(name ${source} NAME)
  get_filename_component(path ${source} ABSOLUTE BASE_DIR ${PROJECT_SOURCE_DIR})
  add_custom_command(OUTPUT ${_halvoro_gen_dir}/${name}.gz
    COMMAND gzip -9 -n -c ${path} > ${_halvoro_gen_dir}/${name}.gz
    DEPENDS ${path}
    COMMENT "Compressing ${name}"
    VERBATIM)
  list(APPEND _halvoro_gz_files ${_halvoro_gen_dir}/${name}.gz)
endforeach()
add_custom_target(halvoro_docs ALL DEPENDS ${_halvoro_gz_files})

install(TARGETS halvoro-mcp halvoro-devbackend RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${_halvoro_gen_dir}/halvoro-mcp.1.gz ${_halvoro_gen_dir}/halvoro-devbackend.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES README.md examples/guardrails.policy packaging/copyright
              ${_halvoro_gen_dir}/changelog.gz
        DESTINATION ${_halvoro_doc_dir})
# The lintian override belongs to the package: lintian reads overrides under
# /usr only, so an installation under another prefix (make install's
# /usr/local) gets none.
install(CODE "
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides\"
         TYPE FILE RENAME halvoro-mcp FILES \"${PROJECT_SOURCE_DIR}/packaging/lintian-overrides\")
  endif()")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME halvoro-mcp)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# The synopsis and the extended description: lines within 80 columns, the
# control file's own leading blank added by CPack.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "MCP tool server for AI coding agents working on a Halvoro server")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "halvoro-mcp is started by an AI coding agent's host as a child process
and speaks the Model Context Protocol on its standard input and output.
It offers 42 tools: 34 act on a Halvoro server over one gRPC connection
(tasks and boards, git and pull requests, pipelines, messages, docs,
notes, problems, releases, vault, audit, agent memory), the other eight
answer locally. The package also holds halvoro-devbackend, a sample
server for trying the program without a Halvoro installation.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${HALVORO_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# dpkg-shlibdeps reads the programs' shared libraries: only glibc's when they
# are linked statically.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The system roots that verified TLS uses unless HALVORO_CA_FILE is set.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS ca-certificates)
# Control files 0644 (md5sums among them), as dpkg-deb wants.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
include(CPack)
