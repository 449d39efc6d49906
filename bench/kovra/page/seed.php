<?php
// The same 100,000 items as seed.tavik, in SQLite: php seed.php FILE
$db = new PDO('sqlite:' . $argv[1], null, null, [PDO::ATTR_ERRMODE => PDO::ERRMODE_EXCEPTION]);
$db->exec('CREATE TABLE items (id INTEGER PRIMARY KEY, grp INTEGER NOT NULL, name TEXT NOT NULL, price INTEGER NOT NULL)');
$db->exec('CREATE INDEX idx_grp ON items (grp)');
$db->beginTransaction();
$ins = $db->prepare('INSERT INTO items (id, grp, name, price) VALUES (?, ?, ?, ?)');
for ($id = 1; $id <= 100000; $id++) {
  $ins->execute([$id, $id % 5000 + 1, "Item <$id> & \"co\"", $id * 7 % 997]);
}
$db->commit();
echo 'rows in group 1: ', $db->query('SELECT COUNT(*) FROM items WHERE grp = 1')->fetchColumn(), "\n";
