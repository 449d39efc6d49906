<?php
// The SQLite twin of seed.tavik: php seed.php <file> <count>.
[$_, $file, $count] = $argv;
$db = new PDO("sqlite:$file");
$db->setAttribute(PDO::ATTR_ERRMODE, PDO::ERRMODE_EXCEPTION);
$db->exec("PRAGMA journal_mode=WAL");  // kept in the file: every later connection uses it
$db->exec("CREATE TABLE IF NOT EXISTS notes (id INTEGER PRIMARY KEY AUTOINCREMENT, " .
  "topic TEXT NOT NULL, body TEXT NOT NULL, created TEXT DEFAULT CURRENT_TIMESTAMP)");
$db->exec("CREATE INDEX IF NOT EXISTS notes_topic ON notes(topic)");
$insert = $db->prepare("INSERT INTO notes (topic, body) VALUES (?, ?)");
$db->beginTransaction();
for ($i = 1; $i <= $count; $i++) {
  $insert->execute(["konu" . ($i % 20), "not $i: <b>kalin</b> & \"tirnak\""]);
}
$db->commit();
echo "seeded $count\n";
