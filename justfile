# Recipes `drovanel_release create-publication-artifacts` runs (`just refresh pkg`). The desktop
# packages are built by the desktop shell's own repository, not from this one.

# Nothing here needs refreshing before packaging.
refresh:
    @true

pkg:
    @echo "Desktop packages are not built from this repository: build them in the desktop shell's repository." >&2
    @exit 1
