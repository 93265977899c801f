#!/usr/bin/env bash
# Starts the Standalone application on a virtual X display past the first-run card, captures the
# window with its header, clicks the header's settings button with xdotool and captures the open
# settings menu: <build>/ui-standalone-header.png and <build>/ui-standalone-menu.png. Settings,
# session and caches live in a temporary folder and the services talk to a closed loopback port.
#   scripts/ui-standalone-menu-shot.sh [build-dir]     (default: build)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
app="$build/plugin/Lumora_artefacts/Release/Standalone/Tesmar Lumora"
out="$build/ui-standalone-header.png"
menu_out="$build/ui-standalone-menu.png"
[ -x "$app" ] || { echo "no Standalone at $app (build the Lumora_Standalone target)" >&2; exit 1; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
rm -f "$out" "$menu_out"

cat > "$scratch/shot.sh" <<'INNER'
set -u
scratch=$1 app=$2 out=$3 menu_out=$4
mkdir -p "$scratch/settings" "$scratch/home"
# The first-run card was seen (in the mock environment's keys too), so the header is in view.
printf '<?xml version="1.0" encoding="UTF-8"?>\n<PROPERTIES>\n  <VALUE name="first_run_seen" val="1"/>\n  <VALUE name="mock_first_run_seen" val="1"/>\n</PROPERTIES>\n' \
    > "$scratch/settings/settings.xml"
HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/home/.config" XDG_CACHE_HOME="$scratch/home/.cache" \
    LUMORA_SETTINGS_DIR="$scratch/settings" LUMORA_TOKEN_STORE_FILE="$scratch/session.json" \
    LUMORA_CLOUD_URL="http://127.0.0.1:9" LUMORA_ANALYTICS=0 "$app" >"$scratch/app.log" 2>&1 &
pid=$!
status=0
if wid=$(timeout 60 xdotool search --sync --onlyvisible --name "Tesmar Lumora" | head -n 1); then
    sleep 2
    import -window root "$out" || status=1
    # The settings button: 24 pixels in from the window's right edge, 26 below the top of the
    # plug-in's content, which sits at the bottom of the window under the application's bar.
    eval "$(xdotool getwindowgeometry --shell "$wid")"
    x=$((WIDTH - 24 - ${MENU_SHOT_RIGHT_INSET:-0}))
    y=$((HEIGHT - ${MENU_SHOT_CONTENT_HEIGHT:-480} + 26))
    xdotool mousemove --window "$wid" "$x" "$y" click 1
    sleep 1
    import -window root "$menu_out" || status=1
else
    echo "the window did not show within 60 s" >&2
    status=1
fi
kill "$pid" 2>/dev/null
wait "$pid" 2>/dev/null
exit $status
INNER

xvfb-run -a -s "-screen 0 1280x1024x24" bash "$scratch/shot.sh" "$scratch" "$app" "$out" "$menu_out"

for picture in "$out" "$menu_out"; do
    echo "$picture: $(identify -format "%w x %h, %k colours" "$picture")"
done
# The menu adds its rows: the two pictures must differ.
if [ "$(compare -metric AE "$out" "$menu_out" null: 2>&1 || true)" = "0" ]; then
    echo "the click opened no menu" >&2
    exit 1
fi
