#!/usr/bin/env bash
# Extracts the looked-up texts into po/kova.pot and merges them into every catalogue
# (po/<lang>.po), keeping the translations already there. Run after changing texts:
#   bash scripts/update-catalogue.sh
#   bash scripts/update-catalogue.sh --check   (changes nothing; fails when a looked-up
#                                               text has no translation in a catalogue)
# The lookup keywords: L(text), LN(singular, plural, n), N_(text) for texts kept in
# constants. Tests, benchmarks and fuzzers hold no user-visible text.
set -euo pipefail
cd "$(dirname "$0")/.."
check=false
case "${1:-}" in
  --check) check=true ;;
  "") ;;
  *) echo "usage: update-catalogue.sh [--check]" >&2; exit 2 ;;
esac
for tool in xgettext msgmerge msgattrib msgfmt; do
  command -v "$tool" >/dev/null || { echo "update-catalogue: $tool missing (apt-get install gettext)" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files -- '*.cpp' '*.h'
else
  find . -path ./build\* -prune -o \( -name '*.cpp' -o -name '*.h' \) -print | sed 's|^\./||' | sort
fi | grep -Ev '^(tests|bench|fuzz)/' >"$work/files"
xgettext --from-code=UTF-8 --language=C++ -k -kL -kLN:1,2 -kN_ \
  --package-name=kova --no-wrap --add-location=file --sort-by-file \
  -o "$work/kova.pot" -f "$work/files"
# The creation date would make every run a change.
sed -i '/^"POT-Creation-Date:/d' "$work/kova.pot"

if ! $check; then
  cp "$work/kova.pot" po/kova.pot
  for po in po/*.po; do
    msgmerge --quiet --update --backup=none --no-wrap --no-fuzzy-matching --add-location=file "$po" po/kova.pot
  done
  echo "update-catalogue: $(grep -c '^msgid ' po/kova.pot) texts in po/kova.pot"
  exit 0
fi

status=0
for po in po/*.po; do
  msgfmt --check -o /dev/null "$po" || status=1
  msgmerge --quiet --no-wrap --no-fuzzy-matching "$po" "$work/kova.pot" -o "$work/merged.po"
  # Untranslated, or a plural with an empty form.
  missing=$(msgattrib --untranslated --no-obsolete --no-wrap --no-location "$work/merged.po" |
    grep '^msgid ' | tail -n +2 || true)
  if [ -n "$missing" ]; then
    echo "$po: texts without a translation (run scripts/update-catalogue.sh, then translate):"
    echo "$missing"
    status=1
  fi
done
exit $status
