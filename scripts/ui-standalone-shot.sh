#!/usr/bin/env bash
# Starts the Standalone application on a virtual X display, waits for its window and captures the
# screen to <build>/ui-standalone.png; fails when the window never shows or the picture is blank.
# Settings, session and caches live in a temporary folder, and the services talk to a closed
# loopback port, so the run touches nothing of the user's and nothing leaves the machine.
#   scripts/ui-standalone-shot.sh [build-dir]     (default: build)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
app="$build/plugin/Lumora_artefacts/Release/Standalone/Tesmar Lumora"
out="$build/ui-standalone.png"
[ -x "$app" ] || { echo "no Standalone at $app (build the Lumora_Standalone target)" >&2; exit 1; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
rm -f "$out"

# Inside the display: start the application, wait for its window, let it paint, capture.
cat > "$scratch/shot.sh" <<'INNER'
set -u
scratch=$1 app=$2 out=$3
mkdir -p "$scratch/settings" "$scratch/home"
HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/home/.config" XDG_CACHE_HOME="$scratch/home/.cache" \
    LUMORA_SETTINGS_DIR="$scratch/settings" LUMORA_TOKEN_STORE_FILE="$scratch/session.json" \
    LUMORA_CLOUD_URL="http://127.0.0.1:9" LUMORA_ANALYTICS=0 "$app" >"$scratch/app.log" 2>&1 &
pid=$!
status=0
if timeout 60 xdotool search --sync --onlyvisible --name "Tesmar Lumora" >/dev/null; then
    sleep 2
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

# Not blank: the window's text and lines give the picture many colours.
colours=$(identify -format "%k" "$out")
echo "$out: $(identify -format "%w x %h" "$out"), $colours colours"
if [ "$colours" -lt 16 ]; then
    echo "the picture is blank" >&2
    exit 1
fi
