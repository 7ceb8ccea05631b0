#!/usr/bin/env python3
"""Writes wallpaper.svg: a 3840x2160 desktop wallpaper in the manner of the ones desktops ship: a night sky
in gradients, blurred nebulae, glowing planets and stars, a ringed planet and a range of hills, most of it
under Gaussian-blur filters, so that drawing it is mostly filter work. Its four parts are labelled top-level
groups (layers). A fixed seed keeps the committed file reproducible.
Usage: bench/data/make_wallpaper.py > bench/data/wallpaper.svg"""
import random

W, H = 3840, 2160
NEBULAE = 6
GLOWING_STARS = 24
STARS = 260


def main():
    rng = random.Random(58)
    out = []
    add = out.append
    add(f'<svg xmlns="http://www.w3.org/2000/svg" xmlns:inkscape="http://www.inkscape.org/namespaces/inkscape" '
        f'width="{W}" height="{H}" viewBox="0 0 {W} {H}">')
    add('<defs>')
    add('<linearGradient id="sky" x1="0" y1="0" x2="0.3" y2="1">'
        '<stop offset="0" stop-color="#070b24"/><stop offset="0.55" stop-color="#241a5c"/>'
        '<stop offset="1" stop-color="#5b2a6e"/></linearGradient>')
    add('<radialGradient id="haze" cx="0.7" cy="0.35" r="0.6">'
        '<stop offset="0" stop-color="#3f6fd8" stop-opacity="0.55"/>'
        '<stop offset="1" stop-color="#3f6fd8" stop-opacity="0"/></radialGradient>')
    palette = ["#ff6fb5", "#6fd3ff", "#a98bff", "#ffb36f", "#6fffc4"]
    for i, colour in enumerate(palette):
        add(f'<radialGradient id="neb{i}"><stop offset="0" stop-color="{colour}" stop-opacity="0.8"/>'
            f'<stop offset="0.6" stop-color="{colour}" stop-opacity="0.25"/>'
            f'<stop offset="1" stop-color="{colour}" stop-opacity="0"/></radialGradient>')
    for i, (light, dark) in enumerate([("#ffd59e", "#a4461f"), ("#9ee7ff", "#1f4fa4"), ("#e2c6ff", "#5a2a91")]):
        add(f'<radialGradient id="planet{i}" cx="0.35" cy="0.3" r="0.8">'
            f'<stop offset="0" stop-color="{light}"/><stop offset="0.7" stop-color="{dark}"/>'
            f'<stop offset="1" stop-color="#0b0820"/></radialGradient>')
    add('<linearGradient id="hills" x1="0" y1="0" x2="0" y2="1">'
        '<stop offset="0" stop-color="#2b1846"/><stop offset="1" stop-color="#07040f"/></linearGradient>')
    for name, deviation in (("nebula", 90), ("soft", 40), ("glow", 14), ("shadow", 24)):
        add(f'<filter id="{name}" x="-60%" y="-60%" width="220%" height="220%">'
            f'<feGaussianBlur stdDeviation="{deviation}"/></filter>')
    add('<filter id="halo" x="-100%" y="-100%" width="300%" height="300%">'
        '<feGaussianBlur in="SourceGraphic" stdDeviation="12" result="wide"/>'
        '<feMerge><feMergeNode in="wide"/><feMergeNode in="SourceGraphic"/></feMerge>'
        '</filter>')
    add('</defs>')

    add('<g inkscape:label="sky">')
    add(f'<rect width="{W}" height="{H}" fill="url(#sky)"/>')
    add(f'<rect width="{W}" height="{H}" fill="url(#haze)"/>')
    for _ in range(NEBULAE):
        cx, cy = rng.uniform(0, W), rng.uniform(0, H * 0.8)
        rx, ry = rng.uniform(260, 620), rng.uniform(140, 360)
        add(f'<ellipse cx="{cx:.1f}" cy="{cy:.1f}" rx="{rx:.1f}" ry="{ry:.1f}" '
            f'transform="rotate({rng.uniform(-40, 40):.1f} {cx:.1f} {cy:.1f})" '
            f'fill="url(#neb{rng.randrange(len(palette))})" filter="url(#nebula)"/>')
    add('</g>')

    add('<g inkscape:label="stars">')
    for _ in range(STARS):
        add(f'<circle cx="{rng.uniform(0, W):.1f}" cy="{rng.uniform(0, H * 0.85):.1f}" '
            f'r="{rng.uniform(1.5, 4.5):.1f}" fill="#fff" fill-opacity="{rng.uniform(0.4, 1):.2f}"/>')
    for _ in range(GLOWING_STARS):
        cx, cy, r = rng.uniform(0, W), rng.uniform(0, H * 0.8), rng.uniform(5, 12)
        add(f'<circle cx="{cx:.1f}" cy="{cy:.1f}" r="{r:.1f}" fill="{rng.choice(palette)}" filter="url(#halo)"/>')
    add('</g>')

    add('<g inkscape:label="planets">')
    for i, (cx, cy, r) in enumerate([(2900, 620, 330), (900, 420, 150), (1900, 1250, 90)]):
        add(f'<circle cx="{cx}" cy="{cy}" r="{r * 1.25:.0f}" fill="#8fb8ff" fill-opacity="0.35" filter="url(#soft)"/>')
        add(f'<circle cx="{cx}" cy="{cy}" r="{r}" fill="url(#planet{i})"/>')
    add('<ellipse cx="2900" cy="620" rx="560" ry="120" transform="rotate(-18 2900 620)" fill="none" '
        'stroke="#ffe3b8" stroke-opacity="0.7" stroke-width="26" filter="url(#glow)"/>')
    add('</g>')

    add('<g inkscape:label="hills">')
    for layer, (base, amplitude, shade) in enumerate([(1650, 180, 0.55), (1820, 140, 0.8), (1960, 110, 1.0)]):
        points = [f"M0 {H}", f"L0 {base}"]
        for x in range(0, W + 240, 240):
            points.append(f"Q{x + 120} {base - rng.uniform(0, amplitude):.0f} {x + 240} {base + rng.uniform(-40, 40):.0f}")
        points.append(f"L{W} {H}Z")
        add(f'<path d="{" ".join(points)}" fill="#000" fill-opacity="0.6" transform="translate(0 -30)" '
            f'filter="url(#shadow)"/>')
        add(f'<path d="{" ".join(points)}" fill="url(#hills)" fill-opacity="{shade}"/>')
    add('</g>')
    add('</svg>')
    print("\n".join(out))


if __name__ == "__main__":
    main()
