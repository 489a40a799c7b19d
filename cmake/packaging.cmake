# Release zip of the Windows build: Quillmere-PC-Connect-<version>-win64.zip, with everything in
# one folder Quillmere-PC-Connect-<version>/, so that "extract here" never scatters files over
# the download folder. `cmake --build --preset windows --target package` makes it in the build
# folder. When a code-signing certificate is configured (see below), the program is signed
# before it is zipped.
if(WIN32)
    set(QUILLMERE_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR}/../packaging)
    set(QUILLMERE_PACKAGE_FOLDER Quillmere-PC-Connect-${PROJECT_VERSION})
    # The files beside the program, from packaging/; README.txt names the version, which it
    # takes from project() as the version resource does, and Start.cmd the install folder.
    set(QUILLMERE_PACKAGED_FILES
        Install.cmd
        Uninstall.cmd
    )
    list(TRANSFORM QUILLMERE_PACKAGED_FILES PREPEND ${QUILLMERE_PACKAGING_DIR}/)
    configure_file(${QUILLMERE_PACKAGING_DIR}/README.txt.in ${CMAKE_BINARY_DIR}/generated/README.txt @ONLY)
    configure_file(${QUILLMERE_PACKAGING_DIR}/Start.cmd.in ${CMAKE_BINARY_DIR}/generated/Start.cmd @ONLY
                   NEWLINE_STYLE CRLF)
    list(APPEND QUILLMERE_PACKAGED_FILES ${CMAKE_BINARY_DIR}/generated/README.txt
         ${CMAKE_BINARY_DIR}/generated/Start.cmd)
    install(TARGETS quillmere-pc-connect RUNTIME DESTINATION ${QUILLMERE_PACKAGE_FOLDER} COMPONENT app)
    install(FILES ${QUILLMERE_PACKAGED_FILES} DESTINATION ${QUILLMERE_PACKAGE_FOLDER} COMPONENT app)

    # Authenticode signing with osslsigncode: a PKCS#12 certificate, a file that holds its
    # password (never the password itself, which would end up in the cache and in logs) and,
    # optionally, an RFC 3161 time-stamp server. Each is a cache variable or, when that is
    # empty, the environment variable of the same name at packaging time. Unsigned by default.
    set(QUILLMERE_SIGN_PKCS12 "" CACHE FILEPATH "PKCS#12 (.pfx/.p12) code-signing certificate for the release .exe")
    set(QUILLMERE_SIGN_PASSWORD_FILE "" CACHE FILEPATH "File holding the password of QUILLMERE_SIGN_PKCS12")
    set(QUILLMERE_SIGN_TIMESTAMP_URL "" CACHE STRING "RFC 3161 time-stamp server for the signature")
    set(CPACK_QUILLMERE_SIGN_PKCS12 "${QUILLMERE_SIGN_PKCS12}")
    set(CPACK_QUILLMERE_SIGN_PASSWORD_FILE "${QUILLMERE_SIGN_PASSWORD_FILE}")
    set(CPACK_QUILLMERE_SIGN_TIMESTAMP_URL "${QUILLMERE_SIGN_TIMESTAMP_URL}")
    set(CPACK_QUILLMERE_SIGN_DESCRIPTION "Quillmere PC Connect")
    set(CPACK_QUILLMERE_SIGN_URL "${QUILLMERE_ALLOWED_ORIGIN}")
    # On the staged files: strip the program, then sign it, before they are zipped; then the zip
    # is written again, the same from the same sources (README, "Checking a release").
    set(CPACK_QUILLMERE_STRIP "${CMAKE_STRIP}")
    set(CPACK_QUILLMERE_SOURCE_DIR "${PROJECT_SOURCE_DIR}")
    set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/strip-package.cmake
                                ${CMAKE_CURRENT_LIST_DIR}/sign-package.cmake)
    set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/repack-package.cmake)

    set(CPACK_GENERATOR ZIP)
    set(CPACK_PACKAGE_NAME Quillmere-PC-Connect)
    set(CPACK_PACKAGE_VENDOR Quillmere)
    set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
    set(CPACK_PACKAGE_FILE_NAME Quillmere-PC-Connect-${PROJECT_VERSION}-win64)
    # The folder comes from the install destination above, not from the zip's own name.
    set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
    # Only the program's own files: nothing that a library's install rules may add.
    set(CPACK_COMPONENTS_ALL app)
    set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
    set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
    include(CPack)
endif()
