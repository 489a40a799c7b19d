# CPack pre-build script: signs the staged Quillmere-PC-Connect.exe with Authenticode when a
# certificate is configured (packaging.cmake names the settings); otherwise does nothing.
function(quillmere_sign_setting name out)
    set(value "${CPACK_QUILLMERE_${name}}")
    if(value STREQUAL "")
        set(value "$ENV{QUILLMERE_${name}}")
    endif()
    set(${out} "${value}" PARENT_SCOPE)
endfunction()

quillmere_sign_setting(SIGN_PKCS12 pkcs12)
quillmere_sign_setting(SIGN_PASSWORD_FILE password_file)
quillmere_sign_setting(SIGN_TIMESTAMP_URL timestamp_url)

if(pkcs12 STREQUAL "")
    message(STATUS "Quillmere-PC-Connect.exe stays unsigned: no QUILLMERE_SIGN_PKCS12 given")
    return()
endif()
if(password_file STREQUAL "" OR NOT EXISTS "${password_file}")
    message(FATAL_ERROR "QUILLMERE_SIGN_PKCS12 is set, but QUILLMERE_SIGN_PASSWORD_FILE names no file")
endif()
if(NOT EXISTS "${pkcs12}")
    message(FATAL_ERROR "QUILLMERE_SIGN_PKCS12: no such file: ${pkcs12}")
endif()
find_program(OSSLSIGNCODE osslsigncode REQUIRED)

file(GLOB_RECURSE programs "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/Quillmere-PC-Connect.exe")
if(NOT programs)
    message(FATAL_ERROR "no Quillmere-PC-Connect.exe under ${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
endif()
set(timestamp)
if(NOT timestamp_url STREQUAL "")
    set(timestamp -ts "${timestamp_url}")
endif()
foreach(program IN LISTS programs)
    # The password reaches osslsigncode as a file name only.
    execute_process(
        COMMAND "${OSSLSIGNCODE}" sign -pkcs12 "${pkcs12}" -readpass "${password_file}" -h sha256
                -n "${CPACK_QUILLMERE_SIGN_DESCRIPTION}" -i "${CPACK_QUILLMERE_SIGN_URL}" ${timestamp}
                -in "${program}" -out "${program}.signed"
        RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
    if(NOT status EQUAL 0)
        file(REMOVE "${program}.signed")
        message(FATAL_ERROR "signing ${program} failed (${status}):\n${output}")
    endif()
    file(RENAME "${program}.signed" "${program}")
    message(STATUS "signed ${program}")
endforeach()
