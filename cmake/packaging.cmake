# Release zip of the Windows build: Quillmere-PC-Connect-<version>-win64.zip holding the program,
# its scripts (Install.cmd, Start.cmd, Uninstall.cmd) and the read-me at the top level.
# `cmake --build --preset windows --target package` makes it in the build folder.
if(WIN32)
    set(QUILLMERE_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR}/../packaging)
    install(TARGETS quillmere-pc-connect RUNTIME DESTINATION . COMPONENT app)
    install(FILES
            ${QUILLMERE_PACKAGING_DIR}/Install.cmd
            ${QUILLMERE_PACKAGING_DIR}/Start.cmd
            ${QUILLMERE_PACKAGING_DIR}/Uninstall.cmd
            ${QUILLMERE_PACKAGING_DIR}/README.txt
        DESTINATION . COMPONENT app)

    set(CPACK_GENERATOR ZIP)
    set(CPACK_PACKAGE_NAME Quillmere-PC-Connect)
    set(CPACK_PACKAGE_VENDOR Quillmere)
    set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
    set(CPACK_PACKAGE_FILE_NAME Quillmere-PC-Connect-${PROJECT_VERSION}-win64)
    set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
    # Only the program's own files: nothing that a library's install rules may add.
    set(CPACK_COMPONENTS_ALL app)
    set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
    set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
    set(CPACK_STRIP_FILES ON)
    include(CPack)
endif()
