# Installs the build into a fresh prefix, then builds and runs the consumer against it.
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)

function(run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "failed: ${ARGN}\n${out}\n${err}")
    endif()
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
set(includes ${prefix}/include/tq3transport)
# Installed are exactly the headers that the one rule makes public (no *_p.h), and the export
# header; no test control (those live under tests/).
include(${ROOT}/cmake/Tq3PublicHeaders.cmake)
tq3_public_headers(expected ${ROOT}/src OFF)
list(APPEND expected tq3_export.h)
list(SORT expected)
file(GLOB_RECURSE installed RELATIVE ${includes} ${includes}/*)
list(SORT installed)
if(NOT installed STREQUAL expected)
    set(extra ${installed})
    list(REMOVE_ITEM extra ${expected})
    set(missing ${expected})
    list(REMOVE_ITEM missing ${installed})
    message(FATAL_ERROR "installed headers differ from the public ones: not public but "
        "installed: ${extra}; public but not installed: ${missing}")
endif()

# The shared library exports no Win32 or WinMM name of its own, and none of its test controls.
find_program(NM nm REQUIRED)
file(GLOB_RECURSE libraries ${prefix}/libtq3transport.so)
list(GET libraries 0 library)
execute_process(COMMAND ${NM} -D --defined-only ${library} OUTPUT_VARIABLE symbols
    RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR symbols STREQUAL "")
    message(FATAL_ERROR "nm -D cannot read ${library}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${symbols}")
foreach(line ${lines})
    string(REGEX REPLACE "^.* " "" symbol "${line}")
    if(symbol MATCHES "^(midi(In|Out)[A-Za-z]+|tq3midi[A-Za-z]+|CoTaskMem(Alloc|Free)|CoCreateGuid|Sleep|CreateEventW|SetEvent|ResetEvent|WaitFor(Single|Multiple)Objects?|CloseHandle|GetProcessHeap|Heap(Alloc|Free))$")
        message(FATAL_ERROR "the shared library exports the unprefixed name ${symbol}")
    endif()
    if(symbol MATCHES "virtualmidi|6faults|5winmm")
        message(FATAL_ERROR "the shared library exports a test control: ${symbol}")
    endif()
endforeach()

# One header that includes every installed header, for the units that put them beside an
# application's own names.
set(all "// Every installed header of the library.\n")
foreach(header ${installed})
    if(header MATCHES "\\.h$" AND NOT header MATCHES "^win32api/Win32Names.h$")
        string(APPEND all "#include <${header}>\n")
    endif()
endforeach()
file(WRITE ${WORK_DIR}/all/all_headers.h "${all}")

# The README's example, as a reader would copy it.
file(READ ${README} readme)
string(FIND "${readme}" "```cpp\n" start)
if(start LESS 0)
    message(FATAL_ERROR "the README has no C++ example")
endif()
math(EXPR start "${start} + 7")
string(SUBSTRING "${readme}" ${start} -1 example)
string(FIND "${example}" "\n```" end)
string(SUBSTRING "${example}" 0 ${end} example)
file(WRITE ${WORK_DIR}/readme/readme_example.cpp "${example}\n")

# find_package(Tq3Transport)
run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/cmake-build -G ${GENERATOR}
    -DCMAKE_PREFIX_PATH=${prefix} -DALL_HEADERS_DIR=${WORK_DIR}/all
    -DREADME_EXAMPLE=${WORK_DIR}/readme/readme_example.cpp)
run(${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-build)
run(${WORK_DIR}/cmake-build/consumer)
run(${WORK_DIR}/cmake-build/readme_example)

# pkg-config
find_program(PKG_CONFIG pkg-config REQUIRED)
find_program(CXX NAMES c++ g++ REQUIRED)
set(ENV{PKG_CONFIG_PATH} ${prefix}/lib/pkgconfig:${prefix}/lib/x86_64-linux-gnu/pkgconfig)
execute_process(COMMAND ${PKG_CONFIG} --cflags --libs tq3transport
    OUTPUT_VARIABLE flags RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "pkg-config does not know tq3transport")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")
file(GLOB libdir LIST_DIRECTORIES true ${prefix}/lib ${prefix}/lib/x86_64-linux-gnu)
run(${CXX} ${SOURCE_DIR}/main.cpp ${SOURCE_DIR}/app_functions.cpp ${SOURCE_DIR}/names.cpp
    ${SOURCE_DIR}/beside_before.cpp ${SOURCE_DIR}/beside_after.cpp -I${WORK_DIR}/all -fPIC
    -o ${WORK_DIR}/pc-consumer ${flags} -Wl,-rpath,${prefix}/lib)
run(${WORK_DIR}/pc-consumer)

# The example librarian, on the installed package alone (its tests drive it in this tree).
if(LIBRARIAN_DIR)
    run(${CMAKE_COMMAND} -S ${LIBRARIAN_DIR} -B ${WORK_DIR}/librarian-build -G ${GENERATOR}
        -DCMAKE_PREFIX_PATH=${prefix})
    run(${CMAKE_COMMAND} --build ${WORK_DIR}/librarian-build)
    run(${WORK_DIR}/librarian-build/librarian --help)
endif()
