# The librarian's window and MIDI, apart from its main(): the program and its tests build them.
set(LIBRARIAN_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/LibrarianWindow.cpp
    ${CMAKE_CURRENT_LIST_DIR}/LibrarianWindow.h
    ${CMAKE_CURRENT_LIST_DIR}/MessageText.cpp
    ${CMAKE_CURRENT_LIST_DIR}/MessageText.h
    ${CMAKE_CURRENT_LIST_DIR}/MidiSession.cpp
    ${CMAKE_CURRENT_LIST_DIR}/MidiSession.h
    ${CMAKE_CURRENT_LIST_DIR}/MonitorView.cpp
    ${CMAKE_CURRENT_LIST_DIR}/MonitorView.h)
