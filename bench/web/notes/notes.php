<?php
// The notes app's home page and its form's post (bench/web/notes/app, a fixed copy of the notes
// example), over PDO SQLite: a persistent connection, the database in WAL mode (set by seed.php)
// and every commit synced (synchronous=FULL), as Kovra syncs one.
function e($s) { return strtr($s, ['&' => '&amp;', '<' => '&lt;', '>' => '&gt;', '"' => '&#34;', "'" => '&#39;']); }
$db = new PDO("sqlite:" . getenv("NOTES_DB"), null, null, [PDO::ATTR_PERSISTENT => true]);
$db->setAttribute(PDO::ATTR_ERRMODE, PDO::ERRMODE_EXCEPTION);
$db->exec("PRAGMA synchronous=FULL");
if ($_SERVER["REQUEST_METHOD"] === "POST" && $_SERVER["REQUEST_URI"] === "/notes") {
  $topic = trim($_POST["topic"] ?? "");
  $body = trim($_POST["body"] ?? "");
  if ($topic === "" || $body === "") {
    http_response_code(400);
    echo "konu ve not gerekli";
    return;
  }
  $db->prepare("INSERT INTO notes (topic, body) VALUES (?, ?)")->execute([$topic, $body]);
  header("Location: /", true, 303);
  return;
}
$rows = $db->query("SELECT topic, body FROM notes ORDER BY id DESC LIMIT 50")->fetchAll(PDO::FETCH_ASSOC);
$list = "";
if (count($rows) == 0) {
  $list = "<p>Henuz not yok.</p>";
} else {
  $list = "<ul class=\"notes\">\n";
  foreach ($rows as $row) {
    $href = "/topics/" . str_replace("+", "%20", urlencode($row["topic"]));
    $list .= "<li><a href=\"" . e($href) . "\">" . e($row["topic"]) . "</a>: " . e($row["body"]) . "</li>\n";
  }
  $list .= "</ul>";
}
header("Content-Type: text/html; charset=utf-8");
echo "<!doctype html>\n<html lang=\"tr\">\n<head>\n<meta charset=\"utf-8\">\n",
  "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>Notlar</title>\n",
  "</head>\n<body>\n<header><h1>Notlar</h1><nav><a href=\"/\">Notlar</a></nav></header>\n",
  "<main><form method=\"post\" action=\"/notes\"><input name=\"topic\" placeholder=\"konu\" maxlength=\"40\" required> ",
  "<textarea name=\"body\" placeholder=\"not\" maxlength=\"2000\" required></textarea> <button>Ekle</button></form>\n",
  $list, "</main>\n</body>\n</html>\n";
