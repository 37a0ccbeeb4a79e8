# SPDX-License-Identifier: MIT
# bash completion for qz-noise: options, the values of --mode and --format,
# directories for the options that take one, files otherwise.

_qz_noise() {
    local cur prev word i
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}
    COMPREPLY=()

    # After "--" every word is a file.
    for ((i = 1; i < COMP_CWORD; i++)); do
        if [[ ${COMP_WORDS[i]} == -- ]]; then
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -f -- "$cur")
            return 0
        fi
    done

    # A value with colons (4:2:0) comes split at them, since COMP_WORDBREAKS
    # holds ':': join it back after --sampling and answer with what follows
    # its last colon, which is all bash replaces.
    for ((i = COMP_CWORD; i > 1; i--)); do
        [[ ${COMP_WORDS[i]} =~ ^[0-9:]*$ ]] || break
    done
    if [[ ${COMP_WORDS[i]} == --sampling ]] && ((i < COMP_CWORD - 1)); then
        local joined= k
        for ((k = i + 1; k <= COMP_CWORD; k++)); do joined+=${COMP_WORDS[k]}; done
        mapfile -t COMPREPLY < <(compgen -W '4:4:4 4:2:2 4:2:0' -- "$joined")
        if [[ $COMP_WORDBREAKS == *:* && $joined == *:* ]]; then
            COMPREPLY=("${COMPREPLY[@]#"${joined%:*}":}")
        fi
        return 0
    fi

    # "--name=value": complete the value as for "--name value". Bash splits
    # the word at "=" itself (COMP_WORDBREAKS holds it), or hands it over
    # whole, and then the answers must start with "--name=" again.
    local option=$prev value=$cur prefix=
    if [[ $cur == --*=* ]]; then
        option=${cur%%=*}
        value=${cur#*=}
        prefix=$option=
    elif [[ $cur == = && $prev == --* ]]; then
        value=
    elif [[ $prev == = && $COMP_CWORD -ge 2 ]]; then
        option=${COMP_WORDS[COMP_CWORD-2]}
    fi

    case $option in
        --mode)
            # The kinds as the tool itself lists them, "VALUE NAME" a line.
            local modes
            modes=$("$1" --list-modes 2>/dev/null | awk '{ print $2 }')
            [[ -n $modes ]] || modes='standard brightness'
            mapfile -t COMPREPLY < <(compgen -P "$prefix" -W "$modes" -- "$value")
            return 0
            ;;
        --format)
            # The formats the tool writes, as it lists them, "NAME EXTENSION..." a line.
            local formats
            formats=$("$1" --list-formats 2>/dev/null | awk '{ print $1 }')
            [[ -n $formats ]] || formats='bmp ppm pam png jpeg tiff webp heic avif jxl'
            mapfile -t COMPREPLY < <(compgen -P "$prefix" -W "$formats" -- "$value")
            return 0
            ;;
        --settings-dir | -o | --output-dir)
            [[ -z $prefix ]] && compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -P "$prefix" -d -- "$value")
            return 0
            ;;
        --strength | --quality | --max-pixels | --max-memory | --seed | -j | --jobs | --page)
            return 0  # a number: nothing to offer
            ;;
        --sampling)
            mapfile -t COMPREPLY < <(compgen -P "$prefix" -W '4:4:4 4:2:2 4:2:0' -- "$value")
            return 0
            ;;
        --compression | --effort)
            mapfile -t COMPREPLY < <(compgen -P "$prefix" -W '0 1 2 3 4 5 6 7 8 9' -- "$value")
            return 0
            ;;
    esac

    if [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W '--settings-dir --strength --mode --list-modes
            -o --output-dir --format --list-formats -j --jobs --quality --sampling --compression --effort --strip
            --max-pixels --max-memory --seed --continue-sequence --page -n --no-clobber -p
            --preserve-timestamps -q --quiet -v --verbose -h --help --version --' -- "$cur")
        return 0
    fi
    compopt -o filenames 2>/dev/null
    mapfile -t COMPREPLY < <(compgen -f -- "$cur")
    return 0
}
complete -F _qz_noise qz-noise
