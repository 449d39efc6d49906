#!/bin/sh
# Copies an embedded Kovra database (its container directory) into a dated, compressed archive
# and keeps the newest ones. The copy holds the database's own lock, so it runs only while no
# process has the database open, and no process can open it until the copy is done.
# Usage: kovra-backup.sh <container, e.g. /srv/tavik/app/data/app.kovc> <backup directory> [keep]
set -eu

if [ $# -lt 2 ] || [ $# -gt 3 ]; then
  echo "usage: kovra-backup.sh <container> <backup directory> [how many to keep, default 14]" >&2
  exit 2
fi
container=${1%/}
dest=$2
keep=${3:-14}
case $keep in '' | *[!0-9]* | 0) echo "kovra-backup: keep must be a number above 0" >&2; exit 2 ;; esac
if [ ! -f "$container/kovra.toml" ]; then
  echo "kovra-backup: $container is not a Kovra container (no kovra.toml)" >&2
  exit 1
fi

umask 077
mkdir -p "$dest"
name=$(basename "$container" .kovc)-$(date -u +%Y%m%dT%H%M%SZ).tar.gz
part="$dest/.$name.part"
trap 'rm -f "$part"' EXIT

# The lock a server takes on the database; 75 when a server holds it.
status=0
flock --nonblock --conflict-exit-code 75 "$container/kovra.lock" \
  tar -C "$(dirname "$container")" --exclude=kovra.lock -czf "$part" "$(basename "$container")" ||
  status=$?
if [ "$status" -eq 75 ]; then
  echo "kovra-backup: $container is open in a running process; stop the server first" >&2
  exit 1
elif [ "$status" -ne 0 ]; then
  echo "kovra-backup: copying $container failed" >&2
  exit 1
fi

# Durable before it counts: the archive, then its directory entry.
sync "$part"
mv "$part" "$dest/$name"
sync "$dest"
trap - EXIT
echo "kovra-backup: $dest/$name"

# The newest `keep` archives of this database stay.
ls -1t "$dest/$(basename "$container" .kovc)"-*.tar.gz | tail -n "+$((keep + 1))" |
  while IFS= read -r old; do rm -f "$old"; done
