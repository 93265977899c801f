#!/usr/bin/env bash
# Starts the Standalone application on a virtual X display, waits for its window and captures the
# screen to <build>/ui-standalone.png; fails when the window never shows or the picture is blank.
# A second run clicks a damaged file in My Presets and captures its toast and row mark to
# <build>/ui-standalone-damaged.png.
# Settings, session and caches live in a temporary folder, and the services talk to a closed
# loopback port, so the run touches nothing of the user's and nothing leaves the machine.
#   scripts/ui-standalone-shot.sh [build-dir]     (default: build)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
app="$build/plugin/Lumora_artefacts/Release/Standalone/Tesmar Lumora"
out="$build/ui-standalone.png"
damaged="$build/ui-standalone-damaged.png"
[ -x "$app" ] || { echo "no Standalone at $app (build the Lumora_Standalone target)" >&2; exit 1; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
rm -f "$out" "$damaged"

# Inside the display: start the application, wait for its window, let it paint, capture.
# With "damaged": past the first-run card, a file that is not a preset in My Presets, and clicks on
# the My Presets tab and its row before the capture. The Standalone window centres the editor
# (760 × 480 at 100 %) above its 4-pixel border.
cat > "$scratch/shot.sh" <<'INNER'
set -u
scratch=$1 app=$2 out=$3 mode=${4:-}
rm -rf "$scratch/settings" "$scratch/home"
mkdir -p "$scratch/settings" "$scratch/home"
if [ "$mode" = damaged ]; then
    mkdir -p "$scratch/settings/My Presets"
    printf '<?xml version="1.0" encoding="UTF-8"?>\n<PROPERTIES>\n  <VALUE name="first_run_seen" val="1"/>\n</PROPERTIES>\n' \
        > "$scratch/settings/settings.xml"
    printf '{"name": "Broken Take", "voices": [' > "$scratch/settings/My Presets/Broken Take.json"
fi
HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/home/.config" XDG_CACHE_HOME="$scratch/home/.cache" \
    LUMORA_SETTINGS_DIR="$scratch/settings" LUMORA_TOKEN_STORE_FILE="$scratch/session.json" \
    LUMORA_CLOUD_URL="http://127.0.0.1:9" LUMORA_ANALYTICS=0 "$app" >"$scratch/app.log" 2>&1 &
pid=$!
status=0
if wid=$(timeout 60 xdotool search --sync --onlyvisible --name "Tesmar Lumora" | head -1) && [ -n "$wid" ]; then
    sleep 2
    if [ "$mode" = damaged ]; then
        eval "$(xdotool getwindowgeometry --shell "$wid")"
        ex=$((X + (WIDTH - 760) / 2)) ey=$((Y + HEIGHT - 4 - 480))
        xdotool mousemove $((ex + 123)) $((ey + 86)) click 1 # the My Presets tab
        sleep 0.5
        xdotool mousemove $((ex + 100)) $((ey + 175)) click 1 # its first row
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

xvfb-run -a -s "-screen 0 1280x1024x24" bash "$scratch/shot.sh" "$scratch" "$app" "$out"
xvfb-run -a -s "-screen 0 1280x1024x24" bash "$scratch/shot.sh" "$scratch" "$app" "$damaged" damaged

# Not blank: the window's text and lines give the picture many colours.
for picture in "$out" "$damaged"; do
    colours=$(identify -format "%k" "$picture")
    echo "$picture: $(identify -format "%w x %h" "$picture"), $colours colours"
    if [ "$colours" -lt 16 ]; then
        echo "the picture is blank" >&2
        exit 1
    fi
done
