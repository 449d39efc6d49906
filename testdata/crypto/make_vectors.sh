#!/usr/bin/env bash
# Writes the digest and cipher vectors beside this script with the openssl command-line tool.
# Run once; the files are kept, so the tests compare against the tool, not against ourselves.
set -euo pipefail
cd "$(dirname "$0")"

hex() { od -An -v -tx1 | tr -d ' \n'; }

# Cases are written input|key with printf %b escapes.
# digests.tsv: input (hex), key (hex), md5, sha256, hmac-sha256, hmac-sha512
{
  while IFS='|' read -r input key; do
    printf '%s\t%s\t%s\t%s\t%s\t%s\n' \
      "$(printf '%b' "$input" | hex)" "$(printf '%b' "$key" | hex)" \
      "$(printf '%b' "$input" | openssl dgst -md5 -r | cut -d' ' -f1)" \
      "$(printf '%b' "$input" | sha256sum | cut -d' ' -f1)" \
      "$(printf '%b' "$input" | openssl dgst -sha256 -mac HMAC -macopt "hexkey:$(printf '%b' "$key" | hex)" -r | cut -d' ' -f1)" \
      "$(printf '%b' "$input" | openssl dgst -sha512 -mac HMAC -macopt "hexkey:$(printf '%b' "$key" | hex)" -r | cut -d' ' -f1)"
  done <<'CASES'
|k
abc|key
The quick brown fox jumps over the lazy dog|key
\x00\x01\x02\xff|\x00
g\xc3\xbczel \xc5\x9fifre|anahtar-\xc3\xa7ok-uzun-anahtar-anahtar-anahtar-anahtar-anahtar-anahtar-anahtar-anahtar-anahtar-anahtar-anahtar-anahtar
line one\nline two\n|k\tv
a key longer than either hash's block|kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk
CASES
} >digests.tsv

# cipher.tsv: key text, iv text, plain text (hex), encrypted text. The AES key and IV are the
# leading 32 and 16 hexadecimal digits of the SHA-256 of the key and iv texts, as ASCII.
{
  while IFS='|' read -r key iv plain; do
    k=$(printf '%s' "$key" | sha256sum | cut -c1-32 | tr -d '\n' | hex)
    v=$(printf '%s' "$iv" | sha256sum | cut -c1-16 | tr -d '\n' | hex)
    enc=$(printf '%b' "$plain" | openssl enc -aes-256-cbc -K "$k" -iv "$v" -a -A | tr -d '\n' | base64 -w0)
    printf '%s\t%s\t%s\t%s\n' "$key" "$iv" "$(printf '%b' "$plain" | hex)" "$enc"
  done <<'CASES'
secret|vector|
secret|vector|hello
secret|vector|0123456789abcdef
gizli anahtar|baslangic|The quick brown fox jumps over the lazy dog
k|i|\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10
CASES
} >cipher.tsv
