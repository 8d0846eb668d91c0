#!/bin/sh
# The library's dynamic symbol table holds exactly the installer's names.
set -eu
library=$1
expected=$(printf '%s\n' AddFWRuleCA AddFWRuleXPCA CreateRegDisk DeleteLinkFile DeleteNsiTempFolder \
    DeleteRegKeyForDisk RemoveFWRuleCA RemoveFWRuleXPCA RestartExplorer RunAsCurrentUser \
    TreminateAllProcess TreminateExplorer TreminateKelvoProcess | sort)
actual=$(nm -D --defined-only "$library" | awk '{ print $NF }' | sort)
if [ "$actual" != "$expected" ]; then
    echo "exported names differ:"
    printf '%s\n' "$expected" > "${TMPDIR:-/tmp}/kelvo-exports-expected.$$"
    printf '%s\n' "$actual" | diff "${TMPDIR:-/tmp}/kelvo-exports-expected.$$" - || true
    rm -f "${TMPDIR:-/tmp}/kelvo-exports-expected.$$"
    exit 1
fi
echo "exactly the 13 names"
