#!/usr/bin/env bash
# The installed manual pages agree with the programs: each page names every fixed path that its
# program's sources spell (outside comments), and a page with an exit-status header lists each
# status of that header under EXIT STATUS.
#
#   tests/install/man_pages_test.sh
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
cd "$repo"

# page | sources whose quoted absolute paths the page must name | header of exit statuses
pages=(
    "dist/man/QovAmp.8|platform/qxushared/registry.cpp platform/qxushared/log.cpp playerapi/qovampapi.h platform/kesta/kesta_internal.h|"
    "dist/man/Beldrin.8|platform/qxushared/registry.cpp platform/qxushared/log.cpp platform/vyrapi/vyrclient.cpp|"
    "dist/man/Tessik.8|platform/subagent/log.cpp|"
    "dist/qovampctl.1|platform/qxushared/registry.cpp platform/qxushared/log.cpp platform/kesta/kesta_internal.h|"
    "dist/man/SonveyZekSupport.8|web/src/zekpaths.h|web/src/zekstatus.h"
)

failed=0
for entry in "${pages[@]}"; do
    IFS='|' read -r page sources statuses <<<"$entry"
    # The page as text: roff's escaped hyphens as plain ones.
    text=$(sed 's/\\-/-/g' "$page")
    missing=()
    # shellcheck disable=SC2086
    for path in $(sed 's|^[[:space:]]*//.*||' $sources | grep -oE '"/[^"]+"' | tr -d '"' |
                  sed 's|/$||' | sort -u); do
        grep -qF -- "$path" <<<"$text" || missing+=("$path")
    done
    if [[ -n $statuses ]]; then
        section=$(sed -n '/^\.SH EXIT STATUS/,/^\.SH /p' "$page")
        while read -r status; do
            grep -qx "\.B $status" <<<"$section" || missing+=("exit status $status")
        done < <(grep -oE '^ *[A-Z_]+ = [0-9]+' "$statuses" | awk '{print $3}')
    fi
    if ((${#missing[@]})); then
        echo "FAIL: $page does not name: ${missing[*]}"
        failed=1
    else
        echo "ok: $page names its program's paths${statuses:+ and exit statuses}"
    fi
done
exit $failed
