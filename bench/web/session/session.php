<?php
// The session counter page of counter.tavik: the same two Redis commands per request (GET of the
// record, then the compare-and-set EVAL), one command per round trip on the worker's persistent
// connection. REDIS_PORT names the server.
const CAS = "local cur = redis.call('GET', KEYS[1]) local expected = tonumber(ARGV[1]) " .
  "if not cur then if expected ~= 0 then return 0 end else " .
  "local ok, rec = pcall(cjson.decode, cur) " .
  "if not ok or type(rec) ~= 'table' or tonumber(rec['version']) ~= expected then return 0 end " .
  "end redis.call('SET', KEYS[1], ARGV[2], 'EX', ARGV[3]) return 1";
function command($r, array $args) {
  $out = "*" . count($args) . "\r\n";
  foreach ($args as $a) $out .= "$" . strlen($a) . "\r\n" . $a . "\r\n";
  fwrite($r, $out);
  $line = fgets($r);
  if ($line[0] === '$') {
    $n = (int)substr($line, 1);
    if ($n < 0) return null;
    $data = "";
    while (strlen($data) < $n + 2) $data .= fread($r, $n + 2 - strlen($data));
    return substr($data, 0, $n);
  }
  return rtrim(substr($line, 1), "\r\n");
}
$r = pfsockopen("127.0.0.1", (int)getenv("REDIS_PORT"));
$cookie = $_COOKIE["TAVIK_SESSION_ID"] ?? "";
$id = preg_match('/^[0-9a-f]{32}$/', $cookie) ? $cookie : bin2hex(random_bytes(16));
$key = "tavik:session:$id";
$cur = command($r, ["GET", $key]);
$rec = $cur === null ? null : json_decode($cur, true);
$now = time();
$n = ($rec["data"]["n"] ?? 0) + 1;
$expected = $rec ? $rec["version"] : 0;
$next = ["id" => $id, "version" => $expected + 1, "created_at" => $rec ? $rec["created_at"] : $now,
  "last_activity" => $now, "data" => ["n" => $n], "flash" => new stdClass()];
command($r, ["EVAL", CAS, "1", $key, (string)$expected, json_encode($next), "7200"]);
header("Content-Type: application/json; charset=utf-8");
header("Set-Cookie: TAVIK_SESSION_ID=$id; Path=/; Max-Age=7200; HttpOnly; SameSite=Lax");
echo json_encode(["n" => $n]);
