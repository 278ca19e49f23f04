#!/bin/sh
# Prints the manual page's section on each command, made from the command's
# own help, for help2man --include: pimgr-commands.sh PIMGR > FILE.h2m
set -eu
pimgr=$1
echo '[COMMANDS]'
for command in scan check info list quarantine new; do
    printf '.SS "pimgr %s"\n.nf\n' "$command"
    # roff: a backslash is \e, and a line may not begin with a dot or a quote.
    "$pimgr" help "$command" | sed -e 's/\\/\\e/g' -e "s/^[.']/\\\\\\&&/"
    printf '.fi\n'
done
