# Dependencies as imported targets, so every library names them the same way.
pkg_check_modules(EK_LIBEVENT REQUIRED IMPORTED_TARGET libevent_core libevent_extra libevent_pthreads)
pkg_check_modules(EK_CJSON REQUIRED IMPORTED_TARGET libcjson)
pkg_check_modules(EK_ZLIB REQUIRED IMPORTED_TARGET zlib)

add_library(ek_mbedtls INTERFACE)
target_link_libraries(ek_mbedtls INTERFACE mbedtls mbedx509 mbedcrypto)

add_library(ek_iniparser INTERFACE)
target_include_directories(ek_iniparser INTERFACE /usr/include/iniparser)
target_link_libraries(ek_iniparser INTERFACE iniparser)

add_library(ek_faac INTERFACE)
target_link_libraries(ek_faac INTERFACE faac)

add_library(ek_event INTERFACE)
target_link_libraries(ek_event INTERFACE PkgConfig::EK_LIBEVENT)
add_library(ek_cjson INTERFACE)
target_link_libraries(ek_cjson INTERFACE PkgConfig::EK_CJSON)
add_library(ek_zlib INTERFACE)
target_link_libraries(ek_zlib INTERFACE PkgConfig::EK_ZLIB)

# llhttp ships as C sources (node-llhttp); compiled here without our -Werror.
set(EK_LLHTTP_SRC /usr/share/llhttp)
set(EK_LLHTTP_INC /usr/share/include/llhttp)
add_library(ek_llhttp STATIC ${EK_LLHTTP_SRC}/api.c ${EK_LLHTTP_SRC}/http.c ${EK_LLHTTP_SRC}/llhttp.c)
target_include_directories(ek_llhttp SYSTEM PUBLIC $<BUILD_INTERFACE:${EK_LLHTTP_INC}>)
set_target_properties(ek_llhttp PROPERTIES C_STANDARD 99 OUTPUT_NAME ekora_llhttp)

# Installed with the SDK: the archives' link interfaces name these targets.
ek_install_dependency_targets(ek_mbedtls ek_event ek_cjson ek_zlib ek_faac ek_llhttp)
