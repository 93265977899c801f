# How far a recording's pitch lies from the nearest equal-tempered note, by Praat's own pitch
# tracker (independent of the engine's detector): the mean distance in cents over the voiced
# frames and the share within 10 cents, on one line.
#
#   praat --run scripts/pitch_off_notes.praat /absolute/path/to/file.wav
form Pitch off the notes
    sentence wav
endform
snd = Read from file: wav$
channels = Get number of channels
if channels > 1
    mono = Convert to mono
else
    mono = snd
endif
selectObject: mono
pitch = To Pitch: 0, 75, 600
frames = Get number of frames
voiced = 0
off = 0
close = 0
for i to frames
    f = Get value in frame: i, "Hertz"
    if f <> undefined
        note = 12 * log2 (f / 440) + 69
        cents = 100 * abs (note - round (note))
        off += cents
        voiced += 1
        if cents <= 10
            close += 1
        endif
    endif
endfor
if voiced > 0
    appendInfoLine: fixed$ (off / voiced, 1), " cents off the nearest note on average, ", fixed$ (100 * close / voiced, 0), "% within 10 cents (", voiced, " voiced frames)"
else
    appendInfoLine: "no pitch found"
endif
