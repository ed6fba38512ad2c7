# libFuzzer targets, built with clang whatever compiler the main build uses.
# Each library's own source list is compiled once into a sanitized archive
# (kiv_fuzz_library), and every target links the archives it needs, so a
# source added to a library reaches its fuzz targets too. Every target also
# runs for 5 seconds as a test (label fuzz).
find_program(KIV_CLANGXX NAMES clang++ clang++-14)
find_program(KIV_LLVM_AR NAMES llvm-ar llvm-ar-14 ar)
find_package(PkgConfig REQUIRED)
pkg_check_modules(KIV_FUZZ_DEPS QUIET olm libsodium sqlite3 openssl icu-uc libcurl)
if(KIV_CLANGXX AND KIV_FUZZ_DEPS_FOUND)
  set(KIV_FUZZ ON)
else()
  set(KIV_FUZZ OFF)
endif()

# clang 14 reports the coroutine frames' resume calls falsely under
# -fsanitize=function once fuzzer-no-link and undefined are combined.
# Undefined behaviour stops the run like a crash, so a finding is never only a
# line in the log.
set(KIV_FUZZ_FLAGS -std=c++20 -O1 -g -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function
    -fno-sanitize-recover=undefined
    -DASIO_STANDALONE -DASIO_NO_DEPRECATED -DASIO_HAS_CO_AWAIT -DASIO_HAS_STD_COROUTINE)
set(KIV_FUZZ_LAUNCHER)
if(CCACHE_PROGRAM)
  set(KIV_FUZZ_LAUNCHER "${CCACHE_PROGRAM}")
endif()

# kiv_fuzz_library(<name> SOURCES <absolute paths> INCLUDES <dirs> [FLAGS <compile flags>])
# -> ${CMAKE_BINARY_DIR}/fuzz/lib<name>.a (a thin archive: the objects are not
# copied), remembered as KIV_FUZZ_LIB_<name>.
function(kiv_fuzz_library name)
  cmake_parse_arguments(L "" "" "SOURCES;INCLUDES;FLAGS" ${ARGN})
  set(dir "${CMAKE_BINARY_DIR}/fuzz/${name}")
  set(includes)
  foreach(inc ${L_INCLUDES})
    list(APPEND includes -I "${inc}")
  endforeach()
  set(objects)
  foreach(src ${L_SOURCES})
    file(RELATIVE_PATH rel "${CMAKE_SOURCE_DIR}" "${src}")
    set(obj "${dir}/${rel}.o")
    get_filename_component(obj_dir "${obj}" DIRECTORY)
    add_custom_command(OUTPUT "${obj}"
      COMMAND "${CMAKE_COMMAND}" -E make_directory "${obj_dir}"
      COMMAND ${KIV_FUZZ_LAUNCHER} "${KIV_CLANGXX}" ${KIV_FUZZ_FLAGS} ${L_FLAGS} ${includes} -MD -MF "${obj}.d"
              -c "${src}" -o "${obj}"
      DEPENDS "${src}"
      DEPFILE "${obj}.d"
      COMMENT "Compiling ${rel} for the fuzz targets"
      VERBATIM)
    list(APPEND objects "${obj}")
  endforeach()
  set(archive "${CMAKE_BINARY_DIR}/fuzz/lib${name}.a")
  add_custom_command(OUTPUT "${archive}"
    COMMAND "${CMAKE_COMMAND}" -E rm -f "${archive}"
    COMMAND "${KIV_LLVM_AR}" qcsT "${archive}" ${objects}
    DEPENDS ${objects}
    COMMENT "Archiving ${name} for the fuzz targets"
    VERBATIM)
  # A target of its own, so the rule exists wherever the archive is used.
  add_custom_target(fuzz_lib_${name} DEPENDS "${archive}")
  set_property(GLOBAL PROPERTY KIV_FUZZ_LIB_${name} "${archive}")
  set_property(GLOBAL PROPERTY KIV_FUZZ_INC_${name} "${L_INCLUDES}")
endfunction()

# kiv_fuzz_target(<name> SOURCES <files> LIBS <fuzz libraries, highest first>
#                 CORPUS <dir> [INCLUDES <dirs>] [ARGS <libFuzzer options>]
#                 [FLAGS <compile flags>] [LINK <more libraries>])
# -> build/bin/fuzz_<name>, the test fuzz_<name>_smoke and an entry in
# build/fuzz/targets.txt (name, program, corpus, options) for scripts/fuzz.
function(kiv_fuzz_target name)
  cmake_parse_arguments(T "" "CORPUS" "SOURCES;LIBS;INCLUDES;ARGS;FLAGS;LINK" ${ARGN})
  set(out "${KIV_BIN_DIR}/fuzz_${name}")
  set(archives)
  set(includes)
  foreach(inc ${T_INCLUDES})
    list(APPEND includes -I "${inc}")
  endforeach()
  foreach(lib ${T_LIBS})
    get_property(archive GLOBAL PROPERTY KIV_FUZZ_LIB_${lib})
    get_property(incs GLOBAL PROPERTY KIV_FUZZ_INC_${lib})
    list(APPEND archives "${archive}")
    foreach(inc ${incs})
      list(APPEND includes -I "${inc}")
    endforeach()
  endforeach()
  set(objects)
  foreach(src ${T_SOURCES})
    get_filename_component(abs "${src}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    file(RELATIVE_PATH rel "${CMAKE_SOURCE_DIR}" "${abs}")
    set(obj "${CMAKE_BINARY_DIR}/fuzz/targets/${rel}.o")
    get_filename_component(obj_dir "${obj}" DIRECTORY)
    add_custom_command(OUTPUT "${obj}"
      COMMAND "${CMAKE_COMMAND}" -E make_directory "${obj_dir}"
      COMMAND ${KIV_FUZZ_LAUNCHER} "${KIV_CLANGXX}" ${KIV_FUZZ_FLAGS} ${T_FLAGS} ${includes} -MD -MF "${obj}.d"
              -c "${abs}" -o "${obj}"
      DEPENDS "${abs}"
      DEPFILE "${obj}.d"
      COMMENT "Compiling ${rel} for the fuzz targets"
      VERBATIM)
    list(APPEND objects "${obj}")
  endforeach()
  add_custom_command(OUTPUT "${out}"
    COMMAND "${KIV_CLANGXX}" ${KIV_FUZZ_FLAGS} -fsanitize=fuzzer ${objects} ${archives}
            ${KIV_FUZZ_DEPS_LINK_LIBRARIES} ${T_LINK} -lpthread -o "${out}"
    DEPENDS ${objects} ${archives}
    COMMENT "Linking fuzz target fuzz_${name}"
    VERBATIM)
  add_custom_target(fuzz_${name} ALL DEPENDS "${out}")
  set_property(GLOBAL APPEND PROPERTY KIV_FUZZ_NAMES fuzz_${name})
  get_filename_component(corpus "${T_CORPUS}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  # New inputs go to a folder in the build tree (libFuzzer writes into the
  # first corpus folder); the committed corpus is only read.
  set(found "${CMAKE_BINARY_DIR}/fuzz/found/${name}")
  file(MAKE_DIRECTORY "${found}")
  add_test(NAME fuzz_${name}_smoke
    COMMAND "${out}" -max_total_time=5 -rss_limit_mb=1024 ${T_ARGS} "${found}" "${corpus}")
  set_tests_properties(fuzz_${name}_smoke PROPERTIES LABELS fuzz TIMEOUT 120)
  string(JOIN " " options ${T_ARGS})
  set_property(GLOBAL APPEND_STRING PROPERTY KIV_FUZZ_TARGETS "${name}\t${out}\t${corpus}\t${options}\n")
endfunction()

# Writes build/fuzz/targets.txt and the target fuzz_all once every target is
# declared.
function(kiv_fuzz_write_list)
  get_property(targets GLOBAL PROPERTY KIV_FUZZ_TARGETS)
  file(WRITE "${CMAKE_BINARY_DIR}/fuzz/targets.txt" "${targets}")
  get_property(names GLOBAL PROPERTY KIV_FUZZ_NAMES)
  add_custom_target(fuzz_all DEPENDS ${names})
endfunction()
