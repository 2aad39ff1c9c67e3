# The real-MIDI backends. Each folder has a backend.cmake that calls tq3_backend(); the order of
# the calls is of no weight (probe order is the table in BackendTable.cpp).
#
# tq3_backend(<NAME> <folder> <pkg-config module>) adds the folder's sources when
# TQ3_WITH_<NAME> says so: AUTO (the default) when the module is found, ON requires it, OFF never.
find_package(PkgConfig QUIET)

macro(tq3_backend name folder module)
    set(TQ3_WITH_${name} AUTO CACHE STRING "Build the ${folder} backend: AUTO, ON or OFF")
    set_property(CACHE TQ3_WITH_${name} PROPERTY STRINGS AUTO ON OFF)
    string(TOUPPER "${TQ3_WITH_${name}}" _tq3_with)
    if(NOT _tq3_with MATCHES "^(AUTO|ON|OFF)$")
        message(FATAL_ERROR "TQ3_WITH_${name} must be AUTO, ON or OFF, not ${TQ3_WITH_${name}}")
    endif()
    set(_tq3_found FALSE)
    if(NOT _tq3_with STREQUAL "OFF" AND PkgConfig_FOUND)
        pkg_check_modules(${name} IMPORTED_TARGET ${module})
        set(_tq3_found ${${name}_FOUND})
    endif()
    if(_tq3_with STREQUAL "ON" AND NOT _tq3_found)
        message(FATAL_ERROR "TQ3_WITH_${name}=ON, but pkg-config finds no ${module}")
    endif()
    if(_tq3_found)
        file(GLOB _tq3_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
        list(APPEND TQ3_SOURCES ${_tq3_sources})
        list(APPEND TQ3_BACKEND_LIBS PkgConfig::${name})
        list(APPEND TQ3_BACKEND_DEFS TQ3_HAVE_${name}=1)
        message(STATUS "MIDI backend ${folder}: built")
    else()
        message(STATUS "MIDI backend ${folder}: not built (TQ3_WITH_${name}=${_tq3_with})")
    endif()
endmacro()

include(${CMAKE_CURRENT_LIST_DIR}/alsa/backend.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/jack/backend.cmake)
