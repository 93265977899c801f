#!/usr/bin/env python3
"""Writes resources/images/tesmar_wordmark.svg: the word TESMAR as stroked geometric letters in a
153 x 33.53 box (the wordmark's aspect). Re-run after changing the drawing below."""
import pathlib

W, H = 153.0, 33.53
STROKE = 4.6
LETTER = 20.0
MARGIN = STROKE / 2
GAP = (W - 2 * MARGIN - 6 * LETTER) / 5
Y0, Y1 = MARGIN + 1.2, H - MARGIN - 1.2
YM = (Y0 + Y1) / 2
R = 5.0  # corner radius of the round letters


def letter(ch, x):
    w = LETTER
    r = R
    if ch == "T":
        return f"M{x},{Y0}H{x + w}M{x + w / 2},{Y0}V{Y1}"
    if ch == "E":
        return f"M{x + w},{Y0}H{x}V{Y1}H{x + w}M{x},{YM}H{x + w * 0.8}"
    if ch == "S":
        return (f"M{x + w},{Y0}H{x + r}Q{x},{Y0} {x},{Y0 + r}V{YM - r}Q{x},{YM} {x + r},{YM}"
                f"H{x + w - r}Q{x + w},{YM} {x + w},{YM + r}V{Y1 - r}Q{x + w},{Y1} {x + w - r},{Y1}H{x}")
    if ch == "M":
        return f"M{x},{Y1}V{Y0}L{x + w / 2},{YM + 3}L{x + w},{Y0}V{Y1}"
    if ch == "A":
        return f"M{x},{Y1}L{x + w / 2},{Y0}L{x + w},{Y1}M{x + w * 0.2},{Y1 - 8.5}H{x + w * 0.8}"
    if ch == "R":
        return (f"M{x},{Y1}V{Y0}H{x + w - r - 1}Q{x + w},{Y0} {x + w},{Y0 + r + 1}V{YM - r - 1}"
                f"Q{x + w},{YM} {x + w - r - 1},{YM}H{x}M{x + w - 9},{YM}L{x + w},{Y1}")
    raise ValueError(ch)


def fmt(path):
    # Two decimals keep the file small and exact enough at any interface size.
    out, number = [], ""
    for c in path + " ":
        if c.isdigit() or c in ".-":
            number += c
            continue
        if number:
            out.append(f"{float(number):.2f}".rstrip("0").rstrip("."))
            number = ""
        out.append(c)
    return "".join(out).strip()


paths = "".join(letter(ch, MARGIN + i * (LETTER + GAP)) for i, ch in enumerate("TESMAR"))
svg = (f'<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 {W} {H}" width="{W}" height="{H}">'
       f'<path d="{fmt(paths)}" fill="none" stroke="#FFFFFF" stroke-width="{STROKE}" '
       f'stroke-linejoin="miter" stroke-linecap="butt"/></svg>\n')
out = pathlib.Path(__file__).resolve().parent.parent / "resources" / "images" / "tesmar_wordmark.svg"
out.write_text(svg)
print(out, len(svg), "bytes")
