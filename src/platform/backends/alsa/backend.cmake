# The ALSA sequencer backend (alsa-lib).
tq3_backend(ALSA alsa alsa)
