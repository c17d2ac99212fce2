# Installing the SDK: every library's archive and public headers under one prefix,
# one CMake package (ekora::<lib> imported targets carrying their dependencies) and a
# pkg-config file per library (ekora-<lib>.pc). A library joins by calling
# ek_install_library() after ek_add_library().
set(EK_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/ekora)
set(EK_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
set(EK_PACKAGE_TEMPLATES ${CMAKE_CURRENT_LIST_DIR})

# Dependency targets that our archives name; archives of ours among them (llhttp) are installed.
function(ek_install_dependency_targets)
    install(TARGETS ${ARGN} EXPORT ekoraTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
endfunction()

# REQUIRES: pkg-config modules (ours as ekora-<lib>, or the system's) the library needs;
# LIBS: further link flags (system libraries without pkg-config files).
function(ek_install_library name)
    cmake_parse_arguments(P "" "" "REQUIRES;LIBS" ${ARGN})
    # The package names its libraries (ekora_LIBRARIES), so a user can link them all.
    set_property(GLOBAL APPEND PROPERTY EKORA_LIBRARIES ${name})
    install(TARGETS ${name} EXPORT ekoraTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/include/ekora/${name})
        install(DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/include/ekora/${name}
                DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/ekora FILES_MATCHING PATTERN "*.h")
    endif()
    # Static archives only: a C program links the C++ runtime itself.
    list(JOIN P_REQUIRES " " EK_PC_REQUIRES)
    list(JOIN P_LIBS " " EK_PC_LIBS)
    set(EK_PC_NAME ${name})
    # The .pc file finds the prefix from its own place, so the tree can be moved.
    file(RELATIVE_PATH EK_PC_TO_PREFIX /p/${EK_PKGCONFIG_DIR} /p)
    configure_file(${EK_PACKAGE_TEMPLATES}/ekora-lib.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/ekora-${name}.pc @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/ekora-${name}.pc DESTINATION ${EK_PKGCONFIG_DIR})
endfunction()

function(ek_install_package)
    include(CMakePackageConfigHelpers)
    # Sanitizer archives do not link into a user's program without the same flags.
    if(EK_SANITIZE OR EK_TSAN OR EK_FUZZ)
        install(CODE "message(FATAL_ERROR \"This build has sanitizers: install from a release build (make install PREFIX=...)\")")
    endif()
    # Read when the package config is written, after every library has joined; a user links
    # them as the imported targets, which carry the include folders and dependencies.
    get_property(EKORA_LIBRARIES GLOBAL PROPERTY EKORA_LIBRARIES)
    list(TRANSFORM EKORA_LIBRARIES PREPEND ekora::)
    install(EXPORT ekoraTargets NAMESPACE ekora:: DESTINATION ${EK_PACKAGE_DIR})
    configure_package_config_file(${EK_PACKAGE_TEMPLATES}/ekoraConfig.cmake.in
        ${PROJECT_BINARY_DIR}/ekoraConfig.cmake INSTALL_DESTINATION ${EK_PACKAGE_DIR})
    write_basic_package_version_file(${PROJECT_BINARY_DIR}/ekoraConfigVersion.cmake
        VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
    install(FILES ${PROJECT_BINARY_DIR}/ekoraConfig.cmake ${PROJECT_BINARY_DIR}/ekoraConfigVersion.cmake
        DESTINATION ${EK_PACKAGE_DIR})
endfunction()
