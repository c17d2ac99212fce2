# Dependencies as imported targets, so every library names them the same way.
pkg_check_modules(EK_LIBEVENT REQUIRED IMPORTED_TARGET libevent_core libevent_extra libevent_pthreads)
pkg_check_modules(EK_CJSON REQUIRED IMPORTED_TARGET libcjson)
pkg_check_modules(EK_ZLIB REQUIRED IMPORTED_TARGET zlib)

# A program whose EK_STATIC_DEPS property is on (ek_static_program) links the static archives
# of the dependencies instead of their shared objects, so it runs where only the C library is.
# cJSON has no static archive in Debian: it is compiled here from the source of Debian's
# package when EK_CJSON_SOURCE_DIR names it (scripts/debian-source.sh cjson DIR).
set(EK_CJSON_SOURCE_DIR "" CACHE PATH "cJSON's sources (cJSON.c), for programs linked with static dependencies")
set(EK_STATIC_ON "$<BOOL:$<TARGET_PROPERTY:EK_STATIC_DEPS>>")
set(EK_STATIC_OFF "$<NOT:${EK_STATIC_ON}>")

# ek_dependency(target SHARED items... STATIC archive-names...): the static archives are
# looked up in the (sys)root's library folders; a missing one keeps the shared form.
function(ek_dependency target)
    cmake_parse_arguments(D "" "" "SHARED;STATIC" ${ARGN})
    add_library(${target} INTERFACE)
    set(archives)
    foreach(a IN LISTS D_STATIC)
        if(TARGET ${a})
            list(APPEND archives ${a})
            continue()
        endif()
        find_library(EK_STATIC_${a} NAMES lib${a}.a)
        if(NOT EK_STATIC_${a})
            message(STATUS "${target}: no lib${a}.a, programs link it as a shared object")
            set(archives)
            break()
        endif()
        list(APPEND archives ${EK_STATIC_${a}})
    endforeach()
    if(NOT archives)
        target_link_libraries(${target} INTERFACE ${D_SHARED})
        return()
    endif()
    foreach(s IN LISTS D_SHARED)
        target_link_libraries(${target} INTERFACE "$<BUILD_INTERFACE:$<${EK_STATIC_OFF}:${s}>>")
    endforeach()
    foreach(a IN LISTS archives)
        target_link_libraries(${target} INTERFACE "$<BUILD_INTERFACE:$<${EK_STATIC_ON}:${a}>>")
    endforeach()
    # A user of the installed package links the shared forms, or archives of their choosing.
    foreach(s IN LISTS D_SHARED)
        target_link_libraries(${target} INTERFACE "$<INSTALL_INTERFACE:${s}>")
    endforeach()
endfunction()

if(EK_CJSON_SOURCE_DIR)
    if(NOT EXISTS ${EK_CJSON_SOURCE_DIR}/cJSON.c)
        message(FATAL_ERROR "EK_CJSON_SOURCE_DIR has no cJSON.c: ${EK_CJSON_SOURCE_DIR}")
    endif()
    add_library(ek_cjson_static STATIC EXCLUDE_FROM_ALL ${EK_CJSON_SOURCE_DIR}/cJSON.c)
    set_target_properties(ek_cjson_static PROPERTIES C_STANDARD 99 OUTPUT_NAME ekora_cjson)
    set(EK_CJSON_ARCHIVE ek_cjson_static)
else()
    message(STATUS "ek_cjson: EK_CJSON_SOURCE_DIR not set, programs link cJSON as a shared object")
    set(EK_CJSON_ARCHIVE)
endif()

ek_dependency(ek_mbedtls SHARED mbedtls mbedx509 mbedcrypto STATIC mbedtls mbedx509 mbedcrypto)
ek_dependency(ek_iniparser SHARED iniparser STATIC iniparser)
target_include_directories(ek_iniparser INTERFACE ${CMAKE_SYSROOT}/usr/include/iniparser)
ek_dependency(ek_faac SHARED faac STATIC faac)
ek_dependency(ek_event SHARED PkgConfig::EK_LIBEVENT STATIC event_extra event_pthreads event_core)
if(EK_CJSON_ARCHIVE)
    ek_dependency(ek_cjson SHARED PkgConfig::EK_CJSON STATIC ${EK_CJSON_ARCHIVE})
else()
    ek_dependency(ek_cjson SHARED PkgConfig::EK_CJSON)
endif()
ek_dependency(ek_zlib SHARED PkgConfig::EK_ZLIB STATIC z)
# With the archive a program still includes <cJSON.h> from cJSON's own folder, as the
# shared form gives it.
list(FILTER EK_CJSON_INCLUDE_DIRS INCLUDE REGEX "/cjson$")
target_include_directories(ek_cjson INTERFACE $<BUILD_INTERFACE:${EK_CJSON_INCLUDE_DIRS}>)

# A program that one file carries to a camera: the dependencies' archives, and the C++
# runtime and libgcc linked in, so it needs only the C library, threads and maths there.
# Sanitizer builds keep their shared runtimes.
function(ek_static_program target)
    set_target_properties(${target} PROPERTIES EK_STATIC_DEPS ON)
    if(NOT (EK_SANITIZE OR EK_TSAN OR EK_FUZZ))
        target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
    endif()
endfunction()

# llhttp ships as C sources (node-llhttp); compiled here without our -Werror.
set(EK_LLHTTP_SRC /usr/share/llhttp)
set(EK_LLHTTP_INC /usr/share/include/llhttp)
add_library(ek_llhttp STATIC ${EK_LLHTTP_SRC}/api.c ${EK_LLHTTP_SRC}/http.c ${EK_LLHTTP_SRC}/llhttp.c)
target_include_directories(ek_llhttp SYSTEM PUBLIC $<BUILD_INTERFACE:${EK_LLHTTP_INC}>)
set_target_properties(ek_llhttp PROPERTIES C_STANDARD 99 OUTPUT_NAME ekora_llhttp)

# Installed with the SDK: the archives' link interfaces name these targets.
ek_install_dependency_targets(ek_mbedtls ek_event ek_cjson ek_zlib ek_faac ek_llhttp)
