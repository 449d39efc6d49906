<?php
// The same page as main.tavik: the 20 items of one group, from SQLite through PDO.
function e($s) {
  return strtr($s, ['&' => '&amp;', '<' => '&lt;', '>' => '&gt;', '"' => '&#34;', "'" => '&#39;']);
}
$g = $_GET['g'] ?? '1';
$db = new PDO('sqlite:__DB__', null, null, [PDO::ATTR_ERRMODE => PDO::ERRMODE_EXCEPTION]);
$st = $db->prepare('SELECT id, name, price FROM items WHERE grp = ? ORDER BY id');
$st->execute([(int)$g]);
$items = '';
foreach ($st->fetchAll(PDO::FETCH_ASSOC) as $row) {
  $items .= "<li id=\"item-{$row['id']}\">\n" . e($row['name']) . "\n{$row['price']}</li>\n";
}
header('Content-Type: text/html; charset=utf-8');
echo "<!doctype html>\n<html lang=\"tr\">\n<head>\n<meta charset=\"utf-8\">\n",
  "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>", e("Group $g"),
  "</title>\n</head>\n<body>\n<ul>\n", $items, "</ul>\n</body>\n</html>\n";
