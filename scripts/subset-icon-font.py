#!/usr/bin/env python3
"""Cuts a ligature icon font (woff2) down to the named icons.

Usage: subset-icon-font.py <in.woff2> <out.woff2> <icon name>...

Each name is written with the font's letters and turned into its icon by a ligature. The output
keeps those ligatures, the letters they are made of and the font's variation axes. Fails (exit
status 1) naming every icon the font does not have.
"""
import sys

from fontTools import subset
from fontTools.ttLib import TTFont


def ligature_subtables(font):
    for lookup in font["GSUB"].table.LookupList.Lookup:
        for table in lookup.SubTable:
            if lookup.LookupType == 7:  # extension: the real subtable is inside
                table = table.ExtSubTable
            if getattr(table, "ligatures", None) is not None:
                yield table


def main(argv):
    if len(argv) < 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    source, target, names = argv[0], argv[1], sorted(set(argv[2:]))
    font = TTFont(source)
    cmap = font.getBestCmap()

    ligatures = {}  # (first glyph, *component glyphs) -> ligature glyph
    for table in ligature_subtables(font):
        for first, entries in table.ligatures.items():
            for entry in entries:
                ligatures.setdefault((first, *entry.Component), entry.LigGlyph)

    wanted, letters, missing = set(), set(), []
    for name in names:
        glyphs = tuple(cmap.get(ord(c)) for c in name)
        icon = None if None in glyphs else ligatures.get(glyphs)
        if icon is None:
            missing.append(name)
            continue
        wanted.add(icon)
        letters.update(glyphs)
    if missing:
        print("the icon font has no icon named " + ", ".join(repr(n) for n in missing), file=sys.stderr)
        return 1

    # Only the ligatures of the named icons stay, so the subsetter's closure over the letters
    # does not pull every other icon back in.
    for table in ligature_subtables(font):
        kept = {}
        for first, entries in table.ligatures.items():
            entries = [e for e in entries if e.LigGlyph in wanted]
            if entries:
                kept[first] = entries
        table.ligatures = kept

    options = subset.Options()
    options.flavor = "woff2"
    options.layout_features = ["*"]
    options.name_IDs = ["*"]
    options.notdef_outline = True
    subsetter = subset.Subsetter(options)
    subsetter.populate(glyphs=sorted(wanted | letters), unicodes=[ord(c) for c in " _"])
    subsetter.subset(font)
    font.flavor = "woff2"
    font.save(target)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
