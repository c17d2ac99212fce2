# Deployment settings: a profile sets EK_SET_* variables; each library that needs
# them renders its <lib>_settings.h from src/<lib>/<lib>_settings.h.in.
set(EK_PROFILE_FILE ${PROJECT_SOURCE_DIR}/config/profiles/${EK_PROFILE}.cmake)
if(NOT EXISTS ${EK_PROFILE_FILE})
    message(FATAL_ERROR "Unknown settings profile '${EK_PROFILE}' (${EK_PROFILE_FILE})")
endif()
set(EK_GENERATED_DIR ${PROJECT_BINARY_DIR}/generated)
set(EK_TEST_CA_DIR ${PROJECT_BINARY_DIR}/testca)

# Test CA and a localhost server certificate, made once per build tree.
function(ek_make_test_ca dir)
    find_program(OPENSSL openssl REQUIRED)
    file(MAKE_DIRECTORY ${dir})
    # The object storage's bucket hosts of the local profile are names under duro.local.localhost.
    set(ext "basicConstraints=critical,CA:FALSE\nsubjectAltName=DNS:localhost,DNS:*.duro.local.localhost,IP:127.0.0.1\nkeyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n")
    if(EXISTS ${dir}/server.pem AND EXISTS ${dir}/ca.pem AND EXISTS ${dir}/server.ext)
        file(READ ${dir}/server.ext made_with)
        if(made_with STREQUAL ext)
            return()
        endif()
    endif()
    file(WRITE ${dir}/server.ext "${ext}")
    set(cmds)
    # A server certificate with new names keeps the CA that the builds already trust.
    if(NOT EXISTS ${dir}/ca.pem OR NOT EXISTS ${dir}/ca.key)
        list(APPEND cmds
            "req -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 -subj /CN=Ekora-Test-CA -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign -keyout ca.key -out ca.pem")
    endif()
    list(APPEND cmds
        "req -newkey rsa:2048 -nodes -sha256 -subj /CN=localhost -keyout server.key -out server.csr"
        "x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 3650 -sha256 -extfile server.ext -out server.pem")
    foreach(c IN LISTS cmds)
        separate_arguments(args UNIX_COMMAND "${c}")
        execute_process(COMMAND ${OPENSSL} ${args} WORKING_DIRECTORY ${dir}
            RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
        if(NOT rc EQUAL 0)
            message(FATAL_ERROR "openssl ${c} failed: ${err}")
        endif()
    endforeach()
endfunction()

# Text of a file as a C string literal body (newlines escaped, one literal per
# line joined by macro line continuations), for PEM settings.
function(ek_file_as_c_string out file)
    file(READ ${file} text)
    string(REPLACE "\\" "\\\\" text "${text}")
    string(REPLACE "\"" "\\\"" text "${text}")
    string(REPLACE "\n" "\\n\" \\\n    \"" text "${text}")
    set(${out} "\"${text}\"" PARENT_SCOPE)
endfunction()

include(${EK_PROFILE_FILE})

# Render src/<lib>/<lib>_settings.h.in for the calling library.
function(ek_render_settings lib)
    configure_file(${CMAKE_CURRENT_SOURCE_DIR}/${lib}_settings.h.in
                   ${EK_GENERATED_DIR}/${lib}/${lib}_settings.h @ONLY)
endfunction()

if(NOT EXISTS "${EK_SET_ROOT_CA_FILE}")
    message(FATAL_ERROR "Root CA file of profile '${EK_PROFILE}' not found: ${EK_SET_ROOT_CA_FILE}")
endif()
ek_file_as_c_string(EK_SET_ROOT_CA_PEM ${EK_SET_ROOT_CA_FILE})
