# Libraries that every run of the program would map at start go in from their static archives:
# each shared object costs the loader a mapping, its relocations and a few page faults, which is
# most of an empty script's start. Only libc and libm stay shared (libstdc++ and libgcc are
# linked statically by the program itself). Libraries that only some runs need are loaded on
# first use instead, and the RPC module keeps its own shared copies (nothing of the program is
# exported to it).

# zlib: every find_package(ZLIB) of the project finds libz.a.
set(ZLIB_USE_STATIC_LIBS ON)

# tavik_static_library(<target> ARCHIVES libfoo.a... [INCLUDES dirs...] [DEPS targets...]
#                      [RENAME_CLASHES_WITH libbar.a])
# An imported target over static archives found on the system, linked as one rescanned group so
# the archives' order does not matter. RENAME_CLASHES_WITH: global symbols that the archives
# define and that another archive linked beside them also defines (libsodium carries its own
# copy of libargon2's internals) get a private prefix in a copy of the archives, definitions and
# references alike, so each library keeps calling its own code.
function(tavik_static_library target)
  cmake_parse_arguments(S "" "RENAME_CLASHES_WITH" "ARCHIVES;INCLUDES;DEPS" ${ARGN})
  if(S_RENAME_CLASHES_WITH)
    string(MAKE_C_IDENTIFIER "TAVIK_STATIC_${S_RENAME_CLASHES_WITH}" var)
    find_library(${var} NAMES ${S_RENAME_CLASHES_WITH} REQUIRED)
    _tavik_defined_symbols(${${var}} other)
  endif()
  set(paths)
  foreach(archive IN LISTS S_ARCHIVES)
    string(MAKE_C_IDENTIFIER "TAVIK_STATIC_${archive}" var)
    find_library(${var} NAMES ${archive} REQUIRED)
    set(path ${${var}})
    if(S_RENAME_CLASHES_WITH)
      _tavik_defined_symbols(${path} own)
      set(renames)
      foreach(sym IN LISTS own)
        if(sym IN_LIST other)
          string(APPEND renames "${sym} tavik_${target}_${sym}\n")
        endif()
      endforeach()
      if(renames)
        set(dir ${CMAKE_BINARY_DIR}/static)
        file(MAKE_DIRECTORY ${dir})
        file(WRITE ${dir}/${archive}.renames "${renames}")
        # Written beside and copied over only when it differs: a configure with nothing changed
        # leaves the archive's time alone, so the program is not linked again.
        execute_process(
          COMMAND ${CMAKE_OBJCOPY} --redefine-syms=${dir}/${archive}.renames ${path}
                  ${dir}/${archive}.new
          RESULT_VARIABLE rc)
        if(NOT rc EQUAL 0)
          message(FATAL_ERROR "objcopy could not rename the clashing symbols of ${path}")
        endif()
        file(COPY_FILE ${dir}/${archive}.new ${dir}/${archive} ONLY_IF_DIFFERENT)
        file(REMOVE ${dir}/${archive}.new)
        set(path ${dir}/${archive})
      endif()
    endif()
    list(APPEND paths ${path})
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

# Global symbols an archive defines, into <out>.
function(_tavik_defined_symbols archive out)
  execute_process(COMMAND ${CMAKE_NM} -g --defined-only ${archive}
                  OUTPUT_VARIABLE text ERROR_QUIET RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "nm could not read ${archive}")
  endif()
  string(REGEX MATCHALL "[0-9a-f]+ [A-Z] [^\n]+" lines "${text}")
  set(syms)
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[0-9a-f]+ [A-Z] " "" sym "${line}")
    list(APPEND syms ${sym})
  endforeach()
  list(REMOVE_DUPLICATES syms)
  set(${out} ${syms} PARENT_SCOPE)
endfunction()
