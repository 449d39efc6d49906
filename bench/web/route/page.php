<?php
// The same routes as main.tavik.
if ($_SERVER["REQUEST_URI"] === "/const") {
  header("Content-Type: text/html; charset=utf-8");
  echo "ok\n";
  return;
}
function esc($s) {
  return str_replace("'", "&#39;", str_replace('"', "&#34;", str_replace(">", "&gt;",
    str_replace("<", "&lt;", str_replace("&", "&amp;", $s)))));
}
$title = "Items";
$items = "";
for ($i = 1; $i <= 20; $i++) {
  $items .= "<li id=\"item-$i\">" . esc("Item <$i> & \"co\" 'x'") . "</li>\n";
}
header("Content-Type: text/html; charset=utf-8");
echo "<!doctype html>\n<html lang=\"tr\">\n<head>\n<meta charset=\"utf-8\">\n<title>" . esc($title) .
  "</title>\n</head>\n<body>\n<h1>" . esc($title) . "</h1>\n<ul>\n" . $items . "</ul>\n</body>\n</html>\n";
