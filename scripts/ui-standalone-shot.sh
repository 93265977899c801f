#!/usr/bin/env bash
# Starts the Standalone application on a virtual X display, waits for its window and captures the
# screen, five times: with fresh settings to <build>/ui-standalone-first-run.png, which must show
# the first-run card; past that card to <build>/ui-standalone.png, the window with its header and
# Factory list; after a click on a damaged file in My Presets to <build>/ui-standalone-damaged.png
# (its toast and row mark); after a click on the header's settings button to
# <build>/ui-standalone-menu.png; after a click on the scale field to
# <build>/ui-standalone-scale.png. Fails when a window never shows, a picture is blank, the
# first-run card is missing, the click opened no menu or the scale menu is not 4 pixels below its
# field (the Standalone's title and notice bars are not room for it).
# Settings, session and caches live in a temporary folder, and the services talk to a closed
# loopback port, so the run touches nothing of the user's and nothing leaves the machine.
#   scripts/ui-standalone-shot.sh [build-dir]     (default: build)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
app="$build/plugin/Lumora_artefacts/Release/Standalone/Tesmar Lumora"
first="$build/ui-standalone-first-run.png"
out="$build/ui-standalone.png"
damaged="$build/ui-standalone-damaged.png"
menu="$build/ui-standalone-menu.png"
scale="$build/ui-standalone-scale.png"
[ -x "$app" ] || { echo "no Standalone at $app (build the Lumora_Standalone target)" >&2; exit 1; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
rm -f "$out" "$first" "$damaged" "$menu" "$scale"

# Inside the display: start the application, wait for its window, let it paint, capture.
cat > "$scratch/shot.sh" <<'INNER'
set -u
scratch=$1 app=$2 out=$3 scene=$4
rm -rf "$scratch/settings" "$scratch/home" "$scratch/session.json"
mkdir -p "$scratch/settings" "$scratch/home"
# Past the first-run card, so that the picture shows the window with its Factory list.
[ "$scene" = first-run ] || printf '<?xml version="1.0" encoding="UTF-8"?>\n<PROPERTIES>\n  <VALUE name="first_run_seen" val="1"/>\n</PROPERTIES>\n' \
    >"$scratch/settings/settings.xml"
# A file that is not a preset, clicked in My Presets before the capture.
if [ "$scene" = damaged ]; then
    mkdir -p "$scratch/settings/My Presets"
    printf '{"name": "Broken Take", "voices": [' >"$scratch/settings/My Presets/Broken Take.json"
fi
HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/home/.config" XDG_CACHE_HOME="$scratch/home/.cache" \
    LUMORA_SETTINGS_DIR="$scratch/settings" LUMORA_TOKEN_STORE_FILE="$scratch/session.json" \
    LUMORA_CLOUD_URL="http://127.0.0.1:9" LUMORA_ANALYTICS=0 "$app" >"$scratch/app.log" 2>&1 &
pid=$!
status=0
if wid=$(timeout 60 xdotool search --sync --onlyvisible --name "Tesmar Lumora" | head -n 1); then
    sleep 2
    xdotool getwindowgeometry --shell "$wid" >"$scratch/geometry-$scene" || status=1
    if [ "$scene" = damaged ]; then
        # The Standalone window centres the editor (760 x 480 at 100 %) above its 4-pixel border.
        . "$scratch/geometry-$scene"
        ex=$((X + (WIDTH - 760) / 2)) ey=$((Y + HEIGHT - 4 - 480))
        xdotool mousemove $((ex + 123)) $((ey + 86)) click 1 # the My Presets tab
        sleep 0.5
        xdotool mousemove $((ex + 100)) $((ey + 175)) click 1 # its first row
        sleep 1
    elif [ "$scene" = menu ]; then
        . "$scratch/geometry-$scene"
        ex=$((X + (WIDTH - 760) / 2)) ey=$((Y + HEIGHT - 4 - 480))
        xdotool mousemove $((ex + 760 - 24)) $((ey + 26)) click 1 # the header's settings button
        sleep 1
    elif [ "$scene" = scale ]; then
        # The scale field is (542, 132, 128, 30) in the window at 760 x 480: hovered, captured,
        # then clicked, so that the two pictures differ only by the field's open look and the menu.
        . "$scratch/geometry-$scene"
        ex=$((X + (WIDTH - 760) / 2)) ey=$((Y + HEIGHT - 4 - 480))
        xdotool mousemove $((ex + 606)) $((ey + 147))
        sleep 0.5
        import -window root "$scratch/scale-before.png" || status=1
        xdotool click 1
        sleep 1
    fi
    import -window root "$out" || status=1
else
    echo "the window did not show within 60 s" >&2
    status=1
fi
kill "$pid" 2>/dev/null
wait "$pid" 2>/dev/null
exit $status
INNER

for scene in first-run main damaged menu scale; do
    shot=$out
    [ "$scene" = first-run ] && shot=$first
    [ "$scene" = damaged ] && shot=$damaged
    [ "$scene" = menu ] && shot=$menu
    [ "$scene" = scale ] && shot=$scale
    xvfb-run -a -s "-screen 0 1280x1024x24" bash "$scratch/shot.sh" "$scratch" "$app" "$shot" "$scene"
    # Not blank: the window's text and lines give the picture many colours.
    colours=$(identify -format "%k" "$shot")
    echo "$shot: $(identify -format "%w x %h" "$shot"), $colours colours"
    if [ "$colours" -lt 16 ]; then
        echo "the picture is blank" >&2
        exit 1
    fi
done

# The first-run card: its tinted backdrop over most of the window and its light first button (sign
# in, or continue where the build has no sign-in service), a white bar 330 wide, in the window's
# part of the screen.
. "$scratch/geometry-first-run"
/usr/bin/python3 - "$first" "$X" "$Y" "$WIDTH" "$HEIGHT" <<'CHECK'
import sys
from PIL import Image
path, x, y, w, h = sys.argv[1], *map(int, sys.argv[2:])
img = Image.open(path).convert("RGB").crop((x, y, x + w, y + h))
px = img.load()
tinted = sum(1 for j in range(0, h, 4) for i in range(0, w, 4)
             if max(px[i, j]) < 48 and abs(px[i, j][0] - px[i, j][2]) + abs(px[i, j][1] - px[i, j][2]) >= 6)
share = tinted / ((w + 3) // 4 * ((h + 3) // 4))
longest = 0
for j in range(h):
    run = 0
    for i in range(w):
        run = run + 1 if min(px[i, j]) >= 240 else 0
        longest = max(longest, run)
print(f"window {w} x {h} at {x},{y}: first-run backdrop on {share:.0%}, longest white bar {longest} px")
if share < 0.5 or longest < 300:
    sys.exit("the first-run card is not shown")
CHECK

# The menu adds its rows over the window: the picture must differ from the plain window's.
if [ "$(compare -metric AE "$out" "$menu" null: 2>&1 || true)" = "0" ]; then
    echo "the click opened no menu" >&2
    exit 1
fi

# The scale menu: 190 wide, its right edge on the field's (x 670), its top 4 pixels below the
# field's bottom (y 162), as tall as the room left in the window's own 480 pixels allows (274).
# Left of the scale field and above the footer (whose help line changes) only the menu differs
# between the pictures before and after the click.
. "$scratch/geometry-scale"
/usr/bin/python3 - "$scratch/scale-before.png" "$scale" "$X" "$Y" "$WIDTH" "$HEIGHT" <<'CHECK'
import sys
from PIL import Image, ImageChops
before, after = (Image.open(p).convert("RGB") for p in sys.argv[1:3])
x, y, w, h = map(int, sys.argv[3:])
ex, ey = x + (w - 760) // 2, y + h - 4 - 480
changed = ImageChops.difference(before, after).convert("L").point(lambda v: 255 if v > 8 else 0)
menu = changed.crop((ex, ey, ex + 540, ey + 480 - 22)).getbbox()
if menu is None:
    sys.exit("the click on the scale field opened no menu")
left, top, _, bottom = menu
print(f"scale menu in the window: x {left}, y {top} to {bottom} (field bottom 162)")
if (left, top, bottom) != (480, 166, 440):
    sys.exit("the scale menu is not 4 pixels below its field, right-aligned with it, inside the window")
CHECK
