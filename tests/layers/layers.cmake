# Fails when a file of src/ or tools/ includes a header of a folder above its own. The folders,
# top first; each may include only folders after it (and its own). testing/ (controls for tests)
# sits above the platform layer and beside the code that uses it.
set(layers
    tools
    testing
    qt
    winmidi
    transport
    ports
    utilities
    os
    platform/winmm
    platform/backends
    platform/win32
    platform/base
    common)

function(layer_of path out)
    string(REGEX MATCH "^(platform/[a-z0-9]+|[a-z0-9]+)" folder "${path}")
    list(FIND layers "${folder}" index)
    set(${out} ${index} PARENT_SCOPE)
endfunction()

set(problems "")
file(GLOB_RECURSE files RELATIVE ${ROOT}/src ${ROOT}/src/*.h ${ROOT}/src/*.cpp)
file(GLOB_RECURSE tool_files RELATIVE ${ROOT} ${ROOT}/tools/*.h ${ROOT}/tools/*.cpp)
foreach(file ${files} ${tool_files})
    if(file MATCHES "^tools/")
        set(full ${ROOT}/${file})
        set(from_index 0)
    else()
        set(full ${ROOT}/src/${file})
        layer_of("${file}" from_index)
        if(from_index LESS 0)
            string(APPEND problems "src/${file}: its folder has no place among the layers\n")
            continue()
        endif()
    endif()
    file(STRINGS ${full} includes REGEX "^#include [\"<][a-z0-9]+/")
    foreach(line ${includes})
        string(REGEX REPLACE "^#include [\"<]([^\">]+)[\">].*" "\\1" header "${line}")
        layer_of("${header}" to_index)
        if(to_index GREATER_EQUAL 0 AND to_index LESS from_index)
            string(APPEND problems "${file} includes ${header}, a layer above its own\n")
        endif()
    endforeach()
endforeach()
if(problems)
    message(FATAL_ERROR "Includes that point up:\n${problems}")
endif()
message(STATUS "every include points down")
