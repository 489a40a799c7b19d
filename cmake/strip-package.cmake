# CPack pre-build script, before signing: strips the staged Quillmere-PC-Connect.exe. With -p,
# strip keeps the PE header's time stamp as the link left it (zero, see CMakeLists.txt); a plain
# strip writes the time of the strip there, or SOURCE_DATE_EPOCH when that is set.
file(GLOB_RECURSE programs "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*.exe")
if(NOT programs)
    message(FATAL_ERROR "no .exe under ${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
endif()
foreach(program IN LISTS programs)
    execute_process(COMMAND "${CPACK_QUILLMERE_STRIP}" -p "${program}"
                    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "stripping ${program} failed (${status}):\n${output}")
    endif()
endforeach()
