# bash completion for vyrbinlog(1): commands (and the command after "help"),
# each command's options, the values of -o and --follow=, and files.
#
# Installed as share/bash-completion/completions/vyrbinlog, where
# bash-completion loads it on the first TAB after "vyrbinlog"; it needs
# nothing from bash-completion itself.

# The options of a command, as its --help lists them.
_vyrbinlog_options()
{
    case $1 in
    dump)
        echo "-o --output --schema -t --type -S --since -U --until --desc -b --boot --clock" \
             "--jump-threshold -n --lines --merge --max-bytes --local -f --follow -F --cursor-file" \
             "-h --help --version"
        ;;
    check)
        echo "-o --output --schema --jump-threshold --local -h --help --version"
        ;;
    stats)
        echo "-o --output --schema -t --type -S --since -U --until --desc --local -h --help --version"
        ;;
    boots)
        echo "-o --output --schema --jump-threshold --local -h --help --version"
        ;;
    schema)
        echo "--c-header --clickhouse --database -h --help --version"
        ;;
    esac
}

# Fills COMPREPLY for the word COMP_WORDS[COMP_CWORD].
_vyrbinlog()
{
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=
    [ "$COMP_CWORD" -gt 0 ] && prev=${COMP_WORDS[COMP_CWORD - 1]}
    COMPREPLY=()

    # "=" is a word of its own in COMP_WORDS: "--output=js" arrives as
    # "--output" "=" "js", and "--output=" as "--output" "=".
    local attached=
    if [ "$cur" = "=" ]; then
        cur=
        attached=1
    elif [ "$prev" = "=" ] && [ "$COMP_CWORD" -gt 1 ]; then
        prev=${COMP_WORDS[COMP_CWORD - 2]}
        attached=1
    fi

    local commands="dump check stats boots schema help"
    if [ "$COMP_CWORD" -eq 1 ]; then
        COMPREPLY=($(compgen -W "$commands --help --version" -- "$cur"))
        return 0
    fi
    # "vyrbinlog help COMMAND": one command name, then nothing.
    if [ "${COMP_WORDS[1]}" = help ]; then
        [ "$COMP_CWORD" -eq 2 ] && COMPREPLY=($(compgen -W "${commands% help}" -- "$cur"))
        return 0
    fi

    case $prev in
    -o|--output)
        COMPREPLY=($(compgen -W "short json" -- "$cur"))
        return 0
        ;;
    --follow)
        # --follow takes a value only after "=": "--follow FILE" follows FILE.
        if [ -n "$attached" ]; then
            COMPREPLY=($(compgen -W "descriptor name" -- "$cur"))
            return 0
        fi
        ;;
    --clock)
        COMPREPLY=($(compgen -W "stored corrected" -- "$cur"))
        return 0
        ;;
    -S|--since|-U|--until)
        COMPREPLY=($(compgen -W "now today yesterday" -- "$cur"))
        return 0
        ;;
    -t|--type|-n|--lines|--desc|--max-bytes|-b|--boot|--jump-threshold|--database)
        return 0
        ;;
    esac

    # Options until "--", then files only.
    local i
    for ((i = 2; i < COMP_CWORD; i++)); do
        [ "${COMP_WORDS[i]}" = "--" ] && break
    done
    if [ "$i" -eq "$COMP_CWORD" ] && [ -z "$attached" ] && [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$(_vyrbinlog_options "${COMP_WORDS[1]}")" -- "$cur"))
        return 0
    fi
    compopt -o filenames 2>/dev/null
    local IFS=$'\n'
    COMPREPLY=($(compgen -f -- "$cur"))
    return 0
}

complete -F _vyrbinlog vyrbinlog
