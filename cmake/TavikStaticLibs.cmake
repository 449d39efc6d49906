# Libraries that every run of the program would map at start go in from their static archives:
# each shared object costs the loader a mapping, its relocations and a few page faults, which is
# most of an empty script's start. Only libc and libm stay shared (libstdc++ and libgcc are
# linked statically by the program itself). Libraries that only some runs need are loaded on
# first use instead, and the RPC module keeps its own shared copies (nothing of the program is
# exported to it).

# zlib: every find_package(ZLIB) of the project finds libz.a.
set(ZLIB_USE_STATIC_LIBS ON)

# tavik_static_library(<target> ARCHIVES libfoo.a... [INCLUDES dirs...] [DEPS targets...])
# An imported target over static archives found on the system, linked as one rescanned group so
# the archives' order does not matter. Two archives that define the same global names cannot go
# in one program; a library that would clash is loaded at run time instead (src/crypto/argon2.cpp).
function(tavik_static_library target)
  cmake_parse_arguments(S "" "" "ARCHIVES;INCLUDES;DEPS" ${ARGN})
  set(paths)
  foreach(archive IN LISTS S_ARCHIVES)
    string(MAKE_C_IDENTIFIER "TAVIK_STATIC_${archive}" var)
    find_library(${var} NAMES ${archive} REQUIRED)
    list(APPEND paths ${${var}})
  endforeach()
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  list(LENGTH paths count)
  if(count GREATER 1)
    list(JOIN paths "," group)
    set(paths "$<LINK_GROUP:RESCAN,${group}>")
  endif()
  set_target_properties(${target} PROPERTIES INTERFACE_LINK_LIBRARIES "${paths};${S_DEPS}")
  if(S_INCLUDES)
    set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${S_INCLUDES}")
  endif()
endfunction()
