# The JACK backend (libjack, from JACK 2).
tq3_backend(JACK jack jack)
