cmake_minimum_required(VERSION 3.25)
# Fails when a file of src/ includes a header of a folder above its own, and when the tool or an
# example includes a header of ours that is not installed (they are built as an application is,
# on the installed headers alone). The folders, top first; each may include only folders after it (and
# its own).
set(layers
    tools
    tq3
    qt
    winmidi
    transport
    ports
    utilities
    win32api
    platform/winmm
    platform/backends
    platform/win32
    synth
    midi
    logging
    ring)

function(layer_of path out)
    string(REGEX MATCH "^(platform/[a-z0-9]+|[a-z0-9]+)" folder "${path}")
    list(FIND layers "${folder}" index)
    set(${out} ${index} PARENT_SCOPE)
endfunction()

include(${ROOT}/cmake/Tq3PublicHeaders.cmake)
tq3_public_headers(public ${ROOT}/src OFF)

set(problems "")
file(GLOB_RECURSE files RELATIVE ${ROOT}/src ${ROOT}/src/*.h ${ROOT}/src/*.cpp)
file(GLOB_RECURSE tool_files RELATIVE ${ROOT} ${ROOT}/tools/*.h ${ROOT}/tools/*.cpp
    ${ROOT}/examples/*.h ${ROOT}/examples/*.cpp)
foreach(file ${files} ${tool_files})
    if(file MATCHES "^(tools|examples)/")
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
        if(file MATCHES "^(tools|examples)/" AND to_index GREATER_EQUAL 0 AND NOT header IN_LIST public)
            string(APPEND problems "${file} includes ${header}, which is not installed\n")
        elseif(to_index GREATER_EQUAL 0 AND to_index LESS from_index)
            string(APPEND problems "${file} includes ${header}, a layer above its own\n")
        endif()
    endforeach()
endforeach()
if(problems)
    message(FATAL_ERROR "Includes out of place:\n${problems}")
endif()
message(STATUS "every include points down, and the tool includes only installed headers")
