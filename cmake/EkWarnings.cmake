# Warnings and sanitizers for our own code; dependencies compiled into the build
# (llhttp) get ek_third_party_flags instead.
set(EK_WARN_FLAGS -Wall -Wextra -Werror)

set(EK_SAN_FLAGS "")
if(EK_SANITIZE)
    set(EK_SAN_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
elseif(EK_TSAN)
    set(EK_SAN_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
endif()
if(EK_FUZZ)
    list(APPEND EK_SAN_FLAGS -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined)
endif()
if(EK_SAN_FLAGS)
    add_compile_options(${EK_SAN_FLAGS})
    add_link_options(${EK_SAN_FLAGS})
endif()

function(ek_target_flags target)
    target_compile_options(${target} PRIVATE ${EK_WARN_FLAGS})
endfunction()

# Static library of our own, ekora::<name>: warnings as errors, public headers in
# include/ekora/<name>/ (named "ekora/<name>/x.h" by everyone outside the library).
# <name>_private carries the include path of the library's own code: its folder, its
# public headers by bare name, PRIVATE_INCLUDES and the generated settings; white-box
# tests link it too.
function(ek_add_library name)
    cmake_parse_arguments(L "" "" "PRIVATE_INCLUDES" ${ARGN})
    add_library(${name} STATIC ${L_UNPARSED_ARGUMENTS})
    add_library(ekora::${name} ALIAS ${name})
    set_target_properties(${name} PROPERTIES OUTPUT_NAME ekora_${name})
    ek_target_flags(${name})
    target_include_directories(${name} PUBLIC
        $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>
        $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
    add_library(${name}_private INTERFACE)
    target_include_directories(${name}_private INTERFACE
        ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/include/ekora/${name}
        ${L_PRIVATE_INCLUDES} ${EK_GENERATED_DIR}/${name})
    target_link_libraries(${name} PRIVATE $<BUILD_INTERFACE:${name}_private>)
    # The archives are C++ inside: a program linked as C needs the C++ runtime.
    target_link_libraries(${name} INTERFACE $<$<LINK_LANGUAGE:C>:stdc++> $<$<LINK_LANGUAGE:C>:m>)
endfunction()

# One GoogleTest executable per library, every case registered with CTest.
function(ek_add_gtest name)
    cmake_parse_arguments(T "" "" "SOURCES;LIBS;PROPERTIES" ${ARGN})
    add_executable(${name} ${T_SOURCES})
    ek_target_flags(${name})
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
    target_compile_definitions(${name} PRIVATE
        EK_TEST_CA_DIR="${EK_TEST_CA_DIR}"
        EK_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
        EK_BINARY_DIR="${PROJECT_BINARY_DIR}")
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${T_PROPERTIES})
endfunction()
