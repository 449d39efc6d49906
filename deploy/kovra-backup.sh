#!/bin/sh
# Takes an online backup of a Kovra database with `kovra backup` while the application runs,
# checks it with `kovra verify`, and deletes this database's backups older than the days kept.
# A container that a running `tavik serve` (or `kovra serve`) holds is backed up through the
# owner-only socket that process serves in it, so this runs as the same system user as the
# server, with a login of the database that has admin on '*'.
#
# Usage: kovra-backup.sh <container, e.g. /srv/tavik/app/data/app.kovc> <backup directory> [days]
#
# Secrets, never on a command line: the login's password and the backups' passphrase come from
# the files kovra-password and kovra-backup-passphrase in $CREDENTIALS_DIRECTORY (systemd's
# LoadCredential=), else from KOVRA_PASSWORD and KOVRA_BACKUP_PASSPHRASE. KOVRA_USER names the
# login (default root); KOVRA_BIN the program (default kovra on the PATH).
set -eu

if [ $# -lt 2 ] || [ $# -gt 3 ]; then
  echo "usage: kovra-backup.sh <container> <backup directory> [days to keep, default 14]" >&2
  exit 2
fi
container=${1%/}
dest=$2
days=${3:-14}
case $days in '' | *[!0-9]* | 0) echo "kovra-backup: days must be a number above 0" >&2; exit 2 ;; esac
kovra=${KOVRA_BIN:-kovra}
user=${KOVRA_USER:-root}
if [ ! -f "$container/kovra.toml" ]; then
  echo "kovra-backup: $container is not a Kovra container (no kovra.toml)" >&2
  exit 1
fi

set --
creds=${CREDENTIALS_DIRECTORY:-}
if [ -n "$creds" ] && [ -f "$creds/kovra-password" ]; then
  set -- "$@" --password-file "$creds/kovra-password"
fi
if [ -n "$creds" ] && [ -f "$creds/kovra-backup-passphrase" ]; then
  set -- "$@" --backup-passphrase-file "$creds/kovra-backup-passphrase"
fi

umask 077
mkdir -p "$dest"
base=$(basename "$container" .kovc)
file="$dest/$base-$(date -u +%Y%m%dT%H%M%SZ).kvz"

# kovra backup writes the file under a temporary name and renames it once whole and on disk.
"$kovra" backup -u "$user" "$@" "$container" "$file"
if [ -n "$creds" ] && [ -f "$creds/kovra-backup-passphrase" ]; then
  "$kovra" verify --backup-passphrase-file "$creds/kovra-backup-passphrase" "$file" >/dev/null
else
  "$kovra" verify "$file" >/dev/null
fi
echo "kovra-backup: $file"

# Only once this backup is whole: the backups of the last `days` days stay.
find "$dest" -maxdepth 1 -type f -name "$base-*.kvz" -mtime "+$((days - 1))" -print |
  while IFS= read -r old; do
    rm -f "$old"
    echo "kovra-backup: removed $old"
  done
