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

# Static library of our own: warnings as errors, public include/ folder, private generated settings.
function(ek_add_library name)
    add_library(${name} STATIC ${ARGN})
    ek_target_flags(${name})
    target_include_directories(${name}
        PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
        PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${EK_GENERATED_DIR}/${name})
endfunction()

# One GoogleTest executable per library, every case registered with CTest.
function(ek_add_gtest name)
    cmake_parse_arguments(T "" "" "SOURCES;LIBS;PROPERTIES" ${ARGN})
    add_executable(${name} ${T_SOURCES})
    ek_target_flags(${name})
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
    target_compile_definitions(${name} PRIVATE
        EK_TEST_CA_DIR="${EK_TEST_CA_DIR}"
        EK_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
        EK_BINARY_DIR="${CMAKE_BINARY_DIR}")
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${T_PROPERTIES})
endfunction()
