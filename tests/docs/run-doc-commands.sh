#!/usr/bin/env bash
# run-doc-commands.sh PROJECT DOC...: runs the commands that the documents
# give, as a newcomer would, in a fresh clone of PROJECT in a temporary
# folder, and fails when one of them does.
#
# The commands are the documents' fenced blocks marked `doc-test` after
# their language: "```sh doc-test" is run by bash (-e -o pipefail) from the
# clone's top folder; "```LANG doc-test:FILE" is written to FILE there, for
# a command to compile or run (a document's files are written before its
# commands run); "```console doc-test" shows "$ COMMAND" and its standard
# output, which must be as shown, checked once the document's commands have
# run. Commands run in the order of the documents given and of their text,
# in one clone, so a later document may use what an earlier one installed. HOME is a folder of its own (so ~/.local and
# ~/kestra-venv are the clone's), with ~/.local/bin on the PATH as login
# shells have it, and pyenv's python3, when pyenv is here, first on the PATH,
# as on a developer's machine. Each document must hold at least one block.
#
# The clone is of the project's commit with the working tree's changes to
# tracked files (git stash create), so that an edited document is tested
# before it is committed.
set -euo pipefail
if [ $# -lt 2 ]; then
    echo "usage: run-doc-commands.sh PROJECT DOC..." >&2
    exit 3
fi
project=$(cd "$1" && pwd)
shift
if ! git -C "$project" rev-parse --git-dir >/dev/null 2>&1; then
    echo "not a git checkout: $project (the documents' commands run in a fresh clone)"
    exit 77
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/kestra-docs.XXXXXX")
[ -n "${KESTRA_KEEP_DOC_CLONE:-}" ] || trap 'rm -rf "$work"' EXIT
revision=$(git -C "$project" stash create 2>/dev/null || true)
revision=${revision:-$(git -C "$project" rev-parse HEAD)}
git clone -q "$project" "$work/kestra"
git -C "$work/kestra" -c advice.detachedHead=false checkout -q "$revision"
echo "fresh clone of $revision in $work/kestra"

real_home=$HOME
export HOME=$work/home
mkdir -p "$HOME/.local/bin"
unset PYTHONPATH PYTHONHOME VIRTUAL_ENV KESTRA_PYTHON KESTRA_PDF_PART KESTRA_CMAKE_BUILD_DIR KESTRA_TOOL
PATH=$HOME/.local/bin:$PATH
pyenv_root=${PYENV_ROOT:-$real_home/.pyenv}
if [ -d "$pyenv_root/shims" ]; then
    export PYENV_ROOT=$pyenv_root
    PATH=$pyenv_root/shims:$PATH
fi
export PATH
echo "python3 on the PATH: $(command -v python3) ($(python3 --version 2>&1))"

# extract DOC: the marked blocks of DOC, each as a line "KIND FILE LINE"
# (FILE "-" for a block to run) followed by its lines and a line holding
# the byte 1 alone.
extract() {
    awk -v doc="$1" '
        match($0, /^```[A-Za-z0-9_+-]+ doc-test(:[^ ]+)? *$/) {
            info = substr($0, 4); sub(/ +$/, "", info)
            split(info, parts, " ")
            kind = parts[1]; file = "-"
            if (index(parts[2], ":")) file = substr(parts[2], index(parts[2], ":") + 1)
            printf "%s %s %d\n", kind, file, NR
            inside = 1; next
        }
        inside && /^``` *$/ { printf "%c\n", 1; inside = 0; next }
        inside { print }
        END { if (inside) { print "unterminated doc-test block in " doc > "/dev/stderr"; exit 1 } }
    ' "$1"
}

failed=0
ran=0

# check_output WHERE BODY: a console block, "$ COMMAND" and the standard
# output it shows, run once the document's commands have (so that it may
# show what they made); the output must be as shown, but for the seconds of
# the tool's closing line, which vary. The exit status is not judged: the
# block may show a report of damage.
check_output() {
    local command expected actual
    command=$(printf '%s' "$2" | sed -n '1s/^\$ //p')
    expected=$(printf '%s' "$2" | sed 1d)
    if [ -z "$command" ]; then
        echo "FAIL $1: a console block marked doc-test must start with \"\$ COMMAND\""
        failed=$((failed + 1))
        return
    fi
    echo "== $1: \$ $command"
    ran=$((ran + 1))
    actual=$(cd "$work/kestra" && bash -o pipefail -c "$command" 2>/dev/null || true)
    local seconds='s/[0-9]+(\.[0-9]+)? s$/N s/'
    if [ "$(printf '%s\n' "$actual" | sed -E "$seconds")" != "$(printf '%s\n' "$expected" | sed -E "$seconds")" ]; then
        echo "FAIL $1: the output differs from what the document shows:"
        diff <(printf '%s\n' "$expected") <(printf '%s\n' "$actual") | sed 's/^/   /'
        failed=$((failed + 1))
    fi
}
cd "$work/kestra"
for doc in "$@"; do
    [ -f "$doc" ] || { echo "FAIL $doc: no such document"; failed=$((failed + 1)); continue; }
    blocks=0
    # The document's files first, so that a command may use a file that
    # the text shows after it ("example.py below"); then its commands.
    for pass in files commands outputs; do
        while IFS=' ' read -r kind file start; do
            body=
            while IFS= read -r line; do
                [ "$line" = $'\001' ] && break
                body+=$line$'\n'
            done
            where="$doc:$start"
            if [ $pass = files ]; then
                blocks=$((blocks + 1))
                if [ "$file" != "-" ]; then
                    mkdir -p "$(dirname "$file")"
                    printf '%s' "$body" > "$file"
                    echo "== $where: wrote $file"
                elif [ "$kind" != sh ] && [ "$kind" != console ]; then
                    echo "FAIL $where: a $kind block marked doc-test must name its file (doc-test:FILE)"
                    failed=$((failed + 1))
                fi
                continue
            fi
            if [ $pass = outputs ]; then
                [ "$kind" = console ] && check_output "$where" "$body"
                continue
            fi
            [ "$file" = "-" ] && [ "$kind" = sh ] || continue
            echo "== $where:"
            printf '%s' "$body" | sed 's/^/   $ /'
            ran=$((ran + 1))
            if ! (cd "$work/kestra" && bash -e -o pipefail -c "$body"); then
                echo "FAIL $where: the block above failed"
                failed=$((failed + 1))
            fi
        done < <(extract "$doc")
    done
    if [ $blocks -eq 0 ]; then
        echo "FAIL $doc: no block marked doc-test"
        failed=$((failed + 1))
    fi
done
echo "$ran blocks run, $failed failed"
[ $failed -eq 0 ]
