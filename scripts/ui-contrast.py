#!/usr/bin/env python3
"""Writes docs/ui/contrast.md: the WCAG 2 contrast ratio of every text colour of the interface
against the background it is drawn on, with the pairs under 4.5:1 listed for review.

The palette is read from ui/Theme.h. Colours are written as a palette name, "white", "black",
"0xAARRGGBB", or any of those with "@0xNN" for an alpha byte (white@0xb2 is white at alpha 0xb2).
A background is a list of layers painted bottom-up (an opaque one first); a text colour with
alpha is blended over it.

    scripts/ui-contrast.py           write docs/ui/contrast.md
    scripts/ui-contrast.py --check   fail when docs/ui/contrast.md is not what it would write
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
THEME = ROOT / "ui" / "Theme.h"
OUT = ROOT / "docs" / "ui" / "contrast.md"

# (view, text, weight / size in pixels, text colour, background layers bottom-up)
PAIRS = [
    # Buttons, shown on a panel (the transparent styles take the colour behind them).
    ("Button light", "caption", "700/12", "black", ["white"]),
    ("Button light, hovered", "caption", "700/12", "black", ["0xffe7e7e7"]),
    ("Button accent", "caption", "700/12", "white", ["pink"]),
    ("Button accent, hovered", "caption", "700/12", "white", ["pinkHover"]),
    ("Button outline", "caption", "700/12", "white", ["panel"]),
    ("Button outline, hovered", "caption", "700/12", "white", ["panel", "white@0x14"]),
    ("Button outline fill", "caption", "700/12", "white", ["panel"]),
    ("Button outline fill, hovered", "caption", "700/12", "black", ["white"]),
    ("Button quiet", "caption", "700/12", "white@0xb2", ["panel"]),
    ("Button quiet, on a card", "caption", "700/12", "white@0xb2", ["raised"]),
    ("Button subtle", "caption", "700/12", "white@0xcc", ["panel"]),
    ("Button subtle, hovered", "caption", "700/12", "white", ["panel", "white@0x1a"]),
    ("Button link", "caption", "700/12", "pinkLight", ["panel"]),
    ("Button link, on a card", "caption", "700/12", "pinkLight", ["raised"]),
    ("Button link, in a tip", "caption", "700/11", "pinkLight", ["raised2"]),
    # Header, on the window's black.
    ("Header", "product label LUMORA", "700/12", "white@0x99", ["window"]),
    ("Header", "preset name", "800/15", "white", ["window"]),
    ("Header", "EDITED badge", "700/9", "white@0xbf", ["window", "white@0x1f"]),
    ("Header", "author line", "600/11", "white@0xb2", ["window"]),
    ("Header", "like count", "700/12", "white@0xbf", ["window"]),
    ("Header", "author link, hovered", "600/11", "white", ["window"]),
    ("Account pill", "user name", "600/12", "white@0xe6", ["raised"]),
    ("Account pill", "initial", "800/11", "white@0xd9", ["raised", "hover"]),
    ("Account pill, offline", "initial", "800/11", "white@0x66", ["raised", "hover@0x80"]),
    ("Account pill, offline", "OFFLINE badge", "700/9", "white@0xb2", ["raised2"]),
    ("Banner", "You're offline.", "700/12", "white", ["raised"]),
    ("Banner", "explanation", "400/12", "white@0xcc", ["raised"]),
    ("Footer", "help and hints", "500/10.5", "white@0x8c", ["window"]),
    ("Footer", "message", "500/10.5", "white@0xb2", ["window"]),
    ("Footer", "message link", "700/10.5", "white", ["window"]),
    ("Footer", "size or zoom label", "500/10.5", "white@0x8c", ["window"]),
    ("Footer", "FINE badge", "700/9", "white", ["pink"]),
    # Menus and cards.
    ("Settings menu", "Zoom", "700/12", "white@0xe6", ["raised2"]),
    ("Settings menu", "zoom segment", "700/11", "white", ["raised"]),
    ("Settings menu", "chosen zoom segment", "700/11", "white", ["pink"]),
    ("Settings menu", "row", "600/12", "white", ["raised2"]),
    ("Settings menu", "version line", "500/10.5", "white@0x73", ["raised2"]),
    ("Settings menu", "hovered zoom segment", "700/11", "white", ["hover"]),
    ("Settings menu", "hovered row", "600/12", "white", ["raised2", "white@0x14"]),
    ("Preset menu", "title", "700/11", "white@0x80", ["raised2"]),
    ("Sign-in card", "title", "800/18", "white", ["raised"]),
    ("Sign-in card", "intro", "400/13", "white@0xb2", ["raised"]),
    ("Sign-in card", "step title", "700/14", "white", ["raised2"]),
    ("Sign-in card", "step text", "400/12", "white@0xb2", ["raised2"]),
    ("Sign-in card", "failure line", "600/12", "pinkLight", ["raised"]),
    ("Welcome card", "eyebrow", "700/9", "white@0x8c", ["raised2"]),
    ("Welcome card", "body", "400/12", "white@0xb2", ["raised2"]),
    ("Save-as card", "label Name", "700/11", "white@0xbf", ["raised"]),
    ("Save-as card", "note", "400/12", "white@0xa6", ["raised"]),
    ("Save-as card", "name taken", "400/12", "pinkLight", ["raised"]),
    ("Save-as card", "folder note", "400/11", "white@0x8c", ["raised"]),
    ("Save-as card", "intro", "400/13", "white@0xb2", ["raised"]),
    ("Save-as card", "name field", "600/13", "white", ["raised2"]),
    ("First-run card", "LUMORA label", "700/12", "white@0xa6", ["0xff2a0c22", "black@0x99"]),
    ("First-run card", "headline", "800/24", "white", ["0xff2a0c22", "black@0x99"]),
    ("First-run card", "first line", "400/13", "white@0xbf", ["0xff2a0c22", "black@0x99"]),
    ("First-run card", "second line", "400/11", "white@0x8c", ["0xff0b1a2e", "black@0x99"]),
    # Browser, on its panel.
    ("Browser", "search placeholder", "600/12", "white@0x73", ["panel", "raised2"]),
    ("Browser", "scope chip", "700/10", "white@0xcc", ["panel", "raised2", "white@0x1a"]),
    ("Browser", "My Presets folder line", "600/11", "white@0x99", ["panel"]),
    ("Tab strip", "tab", "700/12", "white", ["panel", "raised2"]),
    ("Tab strip", "current tab", "700/12", "black", ["white"]),
    ("Source filter", "unselected", "700/11", "white@0x8c", ["panel", "raised"]),
    ("Source filter", "hovered", "700/11", "white@0xcc", ["panel", "raised", "white@0x0d"]),
    ("Empty state", "title", "700/14", "white", ["panel"]),
    ("Empty state", "body", "400/12", "white@0xad", ["panel"]),
    ("Toast", "title", "700/13", "white", ["raised2"]),
    ("Toast", "message", "400/12", "white@0xb8", ["raised2"]),
    ("Toast", "Dismiss, Not Now (outline)", "700/11", "white", ["raised2"]),
    ("Toast", "Undo, Show in Folder, Update Lumora (light)", "700/11", "black", ["raised2", "white"]),
    ("Row list", "name with a load error, hovered", "700/13", "white@0xa6", ["rowHover"]),
    ("Row list", "name", "700/13", "white", ["panel"]),
    ("Row list", "name with a load error", "700/13", "white@0xa6", ["panel"]),
    ("Row list", "author or file", "600/11", "white@0x99", ["panel"]),
    ("Row list", "author, loaded row", "600/11", "white@0x99", ["rowLoaded"]),
    ("Row list", "load error", "600/11", "pinkLight", ["panel"]),
    ("Row list", "description", "500/12", "white@0x8c", ["panel"]),
    ("Row list", "date", "500/11", "white@0x80", ["panel"]),
    ("Row list", "like count", "700/11", "white@0x8c", ["panel"]),
    ("Description tip", "text", "500/12", "white@0xd9", ["raised2"]),
    ("Row list", "name, hovered row", "700/13", "white", ["rowHover"]),
    ("Row list", "author, hovered row", "600/11", "white@0x99", ["rowHover"]),
    ("Row list", "load error, hovered row", "600/11", "pinkLight", ["rowHover"]),
    ("Row list", "description, loaded row", "500/12", "white@0x8c", ["rowLoaded"]),
    ("Tab strip", "hovered tab", "700/12", "white", ["panel", "hover"]),
    ("Source filter", "selected", "700/11", "white", ["panel", "raised", "white@0x21"]),
    ("Preset menu", "item", "600/12", "white", ["raised2"]),
    ("Preset menu", "item, hovered", "600/12", "white", ["raised2", "white@0x14"]),
    ("Preset menu", "Move to Trash", "600/12", "pinkLight", ["raised2"]),
    ("Preset menu", "Move to Trash, hovered", "600/12", "pinkLight", ["raised2", "white@0x14"]),
    # Controls column and output strip, on their panels.
    ("Knob", "value", "800/14", "white@0xe0", ["panel"]),
    ("Knob", "label", "700/11", "white@0xbf", ["panel"]),
    ("Knob, hot", "value", "800/14", "white", ["panel", "0xff2e2e2e"]),
    ("Knob", "value on the disc", "800/14", "white@0xe0", ["panel", "raised2"]),
    ("Key and scale", "caption", "700/11", "white@0xe6", ["panel"]),
    ("Key and scale", "value", "700/13", "white", ["panel", "raised"]),
    ("Key and scale, hovered or open", "value", "700/13", "white", ["panel", "raised2"]),
    ("Key field, Chromatic", "dash", "700/13", "white@0x66", ["panel", "raised@0x66"]),
    ("Key menu", "key", "700/13", "white", ["raised2"]),
    ("Key menu", "current key", "700/13", "white", ["pink"]),
    ("Scale menu", "scale", "700/12", "white", ["raised2"]),
    ("Scale menu", "current scale", "700/12", "pinkLight", ["raised2"]),
    ("Pitch readout", "caption Input", "700/10", "white@0x8c", ["panel"]),
    ("Pitch readout", "octave", "700/11", "white@0x8c", ["panel"]),
    ("Pitch readout", "no note", "800/18", "white@0x59", ["panel"]),
    ("Pitch readout", "±100 labels", "700/9", "white@0x66", ["panel"]),
    ("Pitch readout", "note", "800/18", "white", ["panel"]),
    ("Pitch readout", "cents within 8", "700/9", "pinkLight", ["panel"]),
    ("Pitch readout", "cents beyond 8", "700/9", "white", ["panel"]),
    ("Pitch readout", "No signal", "700/9", "white@0x66", ["panel"]),
    ("Chain view", "title Chain", "700/11", "white@0xe6", ["panel"]),
    ("Chain view", "(Click to bypass)", "600/11", "white@0x80", ["panel"]),
    ("Chain view", "module", "700/10", "white", ["panel"]),
    ("Chain view", "bypassed module", "700/10", "white@0x99", ["panel"]),
    ("Chain tip", "Bypass here.", "700/11", "white", ["raised2"]),
    ("Chain tip", "Edit every parameter in", "500/11", "white@0xbf", ["raised2"]),
    ("Chain tip", "Tesmar Brevant ›", "700/11", "pinkLight", ["raised2"]),
    ("Output strip", "title Level", "700/11", "white@0xe6", ["panel"]),
    ("Output strip", "scale marks", "700/8.5", "white@0x80", ["panel"]),
    ("Output strip", "0 dB mark", "700/8.5", "white", ["panel"]),
    ("Output strip", "CLIP", "800/8", "white", ["pink"]),
]


def palette():
    colours = {}
    for name, value in re.findall(r"inline const juce::Colour (\w+) \{ (0x[0-9a-fA-F]{8}) \};", THEME.read_text()):
        colours[name] = int(value, 16)
    if len(colours) != 14:
        sys.exit(f"expected the 14 palette colours in {THEME}, found {len(colours)}")
    colours["white"] = 0xFFFFFFFF
    colours["black"] = 0xFF000000
    return colours


def parse(text, colours):
    """(r, g, b, alpha 0..1) of a colour written as described in the module text."""
    base, _, alpha = text.partition("@")
    argb = int(base, 16) if base.startswith("0x") else colours[base]
    a = ((argb >> 24) & 0xFF) / 255.0
    if alpha:
        a *= int(alpha, 16) / 255.0
    return ((argb >> 16) & 0xFF, (argb >> 8) & 0xFF, argb & 0xFF, a)


def over(top, bottom):
    """top (with alpha) painted over an opaque bottom (r, g, b)."""
    r, g, b, a = top
    return tuple(c * a + d * (1.0 - a) for c, d in zip((r, g, b), bottom))


def luminance(rgb):
    def channel(c):
        c /= 255.0
        return c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4

    r, g, b = (channel(c) for c in rgb)
    return 0.2126 * r + 0.7152 * g + 0.0722 * b


def ratio(a, b):
    la, lb = sorted((luminance(a), luminance(b)), reverse=True)
    return (la + 0.05) / (lb + 0.05)


def is_large(font):
    # WCAG's large text: 18 pt (24 px), or 14 pt (18.67 px) bold.
    weight, size = font.split("/")
    return float(size) >= 24 or (int(weight) >= 700 and float(size) >= 18.67)


def hex_rgb(rgb):
    return "#" + "".join(f"{round(c):02x}" for c in rgb)


def document():
    colours = palette()
    rows = []
    for view, text, font, fg, layers in PAIRS:
        first = parse(layers[0], colours)
        if first[3] != 1.0:
            sys.exit(f"{view} / {text}: the bottom background layer must be opaque")
        background = first[:3]
        for layer in layers[1:]:
            background = over(parse(layer, colours), background)
        foreground = over(parse(fg, colours), background)
        rows.append((view, text, font, fg, " over ".join(reversed(layers)), hex_rgb(foreground), hex_rgb(background),
                     ratio(foreground, background), is_large(font)))

    lines = [
        "# Text contrast",
        "",
        "Written by `scripts/ui-contrast.py` from the palette in `ui/Theme.h`; do not edit by hand. Each",
        "text colour of the interface against the background it is drawn on (layers listed top first),",
        "as the WCAG 2 contrast ratio of the blended colours. AA asks 4.5:1 for text, 3:1 for large text",
        "(24 px, or 18.67 px bold); no text here is large. The colours are the design's and stay; the",
        "pairs under 4.5:1 are listed first, for review.",
        "",
        "## Under 4.5:1",
        "",
    ]
    header = ["| view | text | weight/px | colour | background | drawn | ratio |", "|---|---|---|---|---|---|---|"]
    low = [r for r in rows if r[7] < (3.0 if r[8] else 4.5)]
    lines += header
    for view, text, font, fg, bg, fhex, bhex, value, _ in sorted(low, key=lambda r: r[7]):
        lines.append(f"| {view} | {text} | {font} | `{fg}` | `{bg}` | {fhex} on {bhex} | {value:.1f}:1 |")
    lines += ["", "## Every pair", ""] + header
    for view, text, font, fg, bg, fhex, bhex, value, _ in rows:
        lines.append(f"| {view} | {text} | {font} | `{fg}` | `{bg}` | {fhex} on {bhex} | {value:.1f}:1 |")
    return "\n".join(lines) + "\n"


def main():
    text = document()
    if "--check" in sys.argv[1:]:
        if not OUT.exists() or OUT.read_text() != text:
            sys.exit(f"{OUT.relative_to(ROOT)} is not up to date: run scripts/ui-contrast.py")
        print(f"{OUT.relative_to(ROOT)} is up to date")
        return
    OUT.parent.mkdir(parents=True, exist_ok=True)
    OUT.write_text(text)
    print(f"wrote {OUT.relative_to(ROOT)}")


if __name__ == "__main__":
    main()
