#!/bin/sh
# The input callback runs on the driver's thread, where it may neither lock nor allocate. With
# MinGW's GCC a thread_local is emulated, and its first access on a thread allocates: fails
# when the callback (or what it inlines) calls __emutls_get_address.
#   callback-tls.sh <objdump> <object files...>
objdump=$1
shift
for object in "$@"; do
    case $object in *TWinMIDI.cpp.obj) ;; *) continue ;; esac
    "$objdump" -d -r -C "$object" | awk '
        /^[0-9a-f]+ <.*>:$/ { inside = ($0 ~ /TWinMIDI::(MidiInProc|inputCallback)\(/); if (inside) found++ }
        inside && /__emutls_get_address/ { print "the input callback reaches a thread_local: " $0; bad = 1 }
        END {
            if (found < 1) { print "the input callback was not found in the object"; exit 1 }
            exit bad
        }'
    exit $?
done
echo "no object of TWinMIDI.cpp among the library's objects"
exit 1
