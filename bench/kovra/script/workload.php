<?php
// The PHP twin of workload.tavik: PDO SQLite in WAL mode, synchronous=FULL, a 16 MiB page
// cache, statements prepared once, each batch of inserts in one transaction.
//   ROWS=100000 MODE=full|in_order|scrambled DB=/abs/path.sqlite php workload.php
$n = (int)getenv('ROWS');
$mode = getenv('MODE');
$db = new PDO('sqlite:' . getenv('DB'), null, null, [PDO::ATTR_ERRMODE => PDO::ERRMODE_EXCEPTION]);
$db->exec('PRAGMA journal_mode=WAL');
$db->exec('PRAGMA synchronous=FULL');
$db->exec('PRAGMA cache_size=-16384');
$db->exec('CREATE TABLE users (id INTEGER PRIMARY KEY, email TEXT NOT NULL UNIQUE, name TEXT NOT NULL, age INTEGER NOT NULL)');

function email($id) { return 'user' . (10000000 + $id) . '@example.com'; }
function ms() { return intdiv(hrtime(true), 1000000); }
function report($phase, $t0, $answer) { echo $phase, ' ', ms() - $t0, ' ', $answer, "\n"; }
function one($st, $args) { $st->execute($args); $r = $st->fetch(PDO::FETCH_ASSOC); $st->closeCursor(); return $r; }

$count = $db->prepare('SELECT COUNT(*) FROM users');
$step = $mode === 'in_order' ? 1 : 7919;
$t = ms();
$ins = $db->prepare('INSERT INTO users (id, email, name, age) VALUES (?, ?, ?, ?)');
for ($i = 0; $i < $n;) {
  $end = min($i + 100000, $n);
  $db->beginTransaction();
  for (; $i < $end; $i++) {
    $id = $i * $step % $n + 1;
    $ins->execute([$id, email($id), "name $id", $id % 90 + 10]);
  }
  $db->commit();
}
report('insert', $t, one($count, [])['COUNT(*)']);
if ($mode !== 'full') exit(0);

$t = ms();
$sum = 0;
$byId = $db->prepare('SELECT * FROM users WHERE id = ?');
for ($i = 0; $i < $n; $i++) $sum += one($byId, [$i * 104729 % $n + 1])['age'];
report('pk_read', $t, $sum);

$t = ms();
$sum = 0;
$byEmail = $db->prepare('SELECT * FROM users WHERE email = ?');
for ($i = 0; $i < 10000; $i++) $sum += one($byEmail, [email($i * 15485863 % $n + 1)])['id'];
report('email_read', $t, $sum);

$t = ms();
$sum = 0;
$range = $db->prepare('SELECT * FROM users WHERE id >= ? AND id < ?');
for ($k = 0; $k < 10; $k++) {
  $lo = $k * intdiv($n, 10) + 1;
  $range->execute([$lo, $lo + 10000]);
  foreach ($range->fetchAll(PDO::FETCH_ASSOC) as $row) $sum += $row['age'];
}
report('range', $t, $sum);

$t = ms();
$sum = 0;
$upd = $db->prepare('UPDATE users SET age = ? WHERE id >= ? AND id < ?');
for ($k = 0; $k < 3; $k++) {
  $lo = $k * intdiv($n, 3) + 1;
  $upd->execute([20 + $k, $lo, $lo + 10000]);
  $sum += $upd->rowCount();
}
report('update', $t, $sum);

$t = ms();
for ($i = 1; $i <= 300; $i++) $ins->execute([$n + $i, email($n + $i), "late $i", $i % 90]);
report('commit', $t, one($count, [])['COUNT(*)']);

$t = ms();
$sum = 0;
$byEmailPage = $db->prepare('SELECT * FROM users WHERE email > ? ORDER BY email LIMIT 20');
$byIdPage = $db->prepare('SELECT * FROM users WHERE id < ? ORDER BY id DESC LIMIT 20');
for ($i = 0; $i < 500; $i++) {
  $byEmailPage->execute([email($i * 7919 % $n + 1)]);
  foreach ($byEmailPage->fetchAll(PDO::FETCH_ASSOC) as $row) $sum += $row['id'];
  $byIdPage->execute([$i * 7919 % $n + 1]);
  foreach ($byIdPage->fetchAll(PDO::FETCH_ASSOC) as $row) $sum += $row['age'];
}
report('pages', $t, $sum);

$t = ms();
$sum = one($count, [])['COUNT(*)'];
$countRange = $db->prepare('SELECT COUNT(*) FROM users WHERE id >= ? AND id < ?');
for ($i = 0; $i < 1000; $i++) {
  $lo = $i * 7919 % $n + 1;
  $countRange->execute([$lo, $lo + 100]);
  $sum += $countRange->fetchColumn();
  $countRange->closeCursor();
}
report('count', $t, $sum);

$t = ms();
$lo = intdiv($n, 2) + 1;
$del = $db->prepare('DELETE FROM users WHERE id >= ? AND id < ?');
$del->execute([$lo, $lo + 10000]);
$sum = $del->rowCount();
$delEmail = $db->prepare('DELETE FROM users WHERE email = ?');
for ($i = 0; $i < 100; $i++) {
  $delEmail->execute([email($i * 15485863 % intdiv($n, 2) + 1)]);
  $sum += $delEmail->rowCount();
}
report('delete', $t, $sum);
