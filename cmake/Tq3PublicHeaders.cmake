# The one rule for what is installed: a header below src/ is public unless its name ends in _p.h.
# The Windows build has no platform/ (the system's own Win32 and WinMM serve there), so none of
# its headers. Used by the build, by the layering check and by the package test.
function(tq3_public_headers out src_dir windows)
    if(CMAKE_SCRIPT_MODE_FILE)
        file(GLOB_RECURSE headers RELATIVE ${src_dir} ${src_dir}/*.h)
    else()
        file(GLOB_RECURSE headers RELATIVE ${src_dir} CONFIGURE_DEPENDS ${src_dir}/*.h)
    endif()
    list(FILTER headers EXCLUDE REGEX "_p\\.h$")
    if(windows)
        list(FILTER headers EXCLUDE REGEX "^platform/")
    endif()
    list(SORT headers)
    set(${out} ${headers} PARENT_SCOPE)
endfunction()
