# halvoro_link_static(<executable>...)
#
# Links each program statically against gRPC, protobuf, abseil, OpenSSL and
# their helpers (re2, c-ares, upb, zlib) from the distribution's own archives,
# and against libstdc++ and libgcc. glibc stays shared: host-name lookup goes
# through the installed glibc's NSS modules, which a fully static program
# cannot load reliably. Call it after every library target is defined.
#
# The program's own libraries are linked as archive files, not as targets: a
# target would also bring the shared libraries that the imported gRPC,
# protobuf and abseil targets name. Compile settings (include directories,
# definitions) still come from the targets.

find_package(PkgConfig REQUIRED)
pkg_check_modules(HALVORO_THIRD_PARTY REQUIRED grpc++ protobuf openssl)

# The C library's parts must stay shared; pkg-config lists them among the
# static dependencies, and its --as-needed wrapping has no use here.
set(_halvoro_shared_system_libs -pthread -lpthread -ldl -lrt -lm -lc)
set(_halvoro_static_third_party "")
foreach(item IN LISTS HALVORO_THIRD_PARTY_STATIC_LDFLAGS)
  if(item IN_LIST _halvoro_shared_system_libs OR item MATCHES "^-Wl,--(push|pop)-state")
    continue()
  endif()
  list(APPEND _halvoro_static_third_party "${item}")
endforeach()

# The project's own static libraries that `target` links, directly or
# through other own libraries, into `out`.
function(_halvoro_own_archives target out)
  set(found "")
  set(todo "${target}")
  while(todo)
    list(POP_FRONT todo current)
    get_target_property(type ${current} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(deps ${current} INTERFACE_LINK_LIBRARIES)
    else()
      get_target_property(deps ${current} LINK_LIBRARIES)
    endif()
    foreach(dep IN LISTS deps)
      if(NOT TARGET "${dep}" OR dep IN_LIST found)
        continue()
      endif()
      get_target_property(imported ${dep} IMPORTED)
      get_target_property(dep_type ${dep} TYPE)
      if(imported OR NOT dep_type MATCHES "^(STATIC|OBJECT|INTERFACE)_LIBRARY$")
        continue()
      endif()
      list(APPEND found ${dep})
      list(APPEND todo ${dep})
    endforeach()
  endwhile()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

function(halvoro_link_static)
  foreach(program IN LISTS ARGN)
    _halvoro_own_archives(${program} own)
    get_target_property(direct ${program} LINK_LIBRARIES)
    foreach(dep IN LISTS direct)
      if(TARGET "${dep}")
        target_include_directories(${program} PRIVATE
          $<TARGET_PROPERTY:${dep},INTERFACE_INCLUDE_DIRECTORIES>)
        target_compile_definitions(${program} PRIVATE
          $<TARGET_PROPERTY:${dep},INTERFACE_COMPILE_DEFINITIONS>)
      endif()
    endforeach()
    set(archives "")
    foreach(lib IN LISTS own)
      get_target_property(type ${lib} TYPE)
      if(type STREQUAL "STATIC_LIBRARY")
        list(APPEND archives "$<TARGET_FILE:${lib}>")
      elseif(type STREQUAL "OBJECT_LIBRARY")
        list(APPEND archives "$<TARGET_OBJECTS:${lib}>")
      else()
        continue()
      endif()
      add_dependencies(${program} ${lib})
    endforeach()
    # One group: the archives name each other in every direction. The
    # generator makes the program depend on the archive files named here.
    set_property(TARGET ${program} PROPERTY LINK_LIBRARIES
      -Wl,--start-group ${archives} -Wl,-Bstatic ${_halvoro_static_third_party}
      -Wl,--end-group -Wl,-Bdynamic -pthread -ldl -lrt -lm)
    target_link_options(${program} PRIVATE -static-libstdc++ -static-libgcc)
  endforeach()
endfunction()
