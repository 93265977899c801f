#!/usr/bin/env bash
# Starts the Standalone application on a virtual X display, waits for its window and captures the
# screen to <build>/ui-standalone.png; fails when the window never shows or the picture is blank.
# Settings, session and caches live in a temporary folder, and the services talk to a closed
# loopback port, so the run touches nothing of the user's and nothing leaves the machine.
# With "menu" the first-run card is marked seen beforehand, and after the first capture the header's
# settings button is clicked (xdotool) and the open menu captured to <build>/ui-standalone-menu.png.
#   scripts/ui-standalone-shot.sh [build-dir] [menu]     (default: build)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
menu=${2:-}
app="$build/plugin/Lumora_artefacts/Release/Standalone/Tesmar Lumora"
out="$build/ui-standalone.png"
[ -x "$app" ] || { echo "no Standalone at $app (build the Lumora_Standalone target)" >&2; exit 1; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
rm -f "$out"

# Inside the display: start the application, wait for its window, let it paint, capture.
cat > "$scratch/shot.sh" <<'INNER'
set -u
scratch=$1 app=$2 out=$3 menu=$4
mkdir -p "$scratch/settings" "$scratch/home"
if [ "$menu" = menu ]; then
    printf '<?xml version="1.0" encoding="UTF-8"?>\n<PROPERTIES>\n  <VALUE name="first_run_seen" val="1"/>\n</PROPERTIES>\n' \
        > "$scratch/settings/settings.xml"
fi
HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/home/.config" XDG_CACHE_HOME="$scratch/home/.cache" \
    LUMORA_SETTINGS_DIR="$scratch/settings" LUMORA_TOKEN_STORE_FILE="$scratch/session.json" \
    LUMORA_CLOUD_URL="http://127.0.0.1:9" LUMORA_ANALYTICS=0 "$app" >"$scratch/app.log" 2>&1 &
pid=$!
status=0
if wid=$(timeout 60 xdotool search --sync --onlyvisible --name "Tesmar Lumora" | head -n 1); then
    sleep 2
    import -window root "$out" || status=1
    if [ "$menu" = menu ]; then
        # The settings button sits 24 pixels in from the content's right edge, 26 down.
        width=$(xdotool getwindowgeometry "$wid" | sed -n 's/.*Geometry: \([0-9]*\)x.*/\1/p')
        xdotool mousemove --window "$wid" $((width - 24)) 26 click 1
        sleep 1
        import -window root "${out%.png}-menu.png" || status=1
    fi
else
    echo "the window did not show within 60 s" >&2
    status=1
fi
kill "$pid" 2>/dev/null
wait "$pid" 2>/dev/null
exit $status
INNER

xvfb-run -a -s "-screen 0 1280x1024x24" bash "$scratch/shot.sh" "$scratch" "$app" "$out" "$menu"

# Not blank: the window's text and lines give the picture many colours.
colours=$(identify -format "%k" "$out")
echo "$out: $(identify -format "%w x %h" "$out"), $colours colours"
if [ "$colours" -lt 16 ]; then
    echo "the picture is blank" >&2
    exit 1
fi
