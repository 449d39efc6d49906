<?php
// The same page as main.tavik and its layout.
// The escaping of html_document.escape, byte for byte.
function e($s) { return strtr($s, ['&' => '&amp;', '<' => '&lt;', '>' => '&gt;', '"' => '&#34;', "'" => '&#39;']); }
$title = "Items";
$items = "";
for ($i = 1; $i <= 20; $i++) {
  $items .= "<li id=\"item-$i\">\n" . e("Item <$i> & \"co\"") . "\n</li>\n";
}
header("Content-Type: text/html; charset=utf-8");
echo "<!doctype html>\n<html lang=\"tr\">\n<head>\n<meta charset=\"utf-8\">\n",
  "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>", e($title),
  "</title>\n<link rel=\"stylesheet\" href=\"/static/site.css\">\n</head>\n<body>\n",
  "<header><h1>", e($title), "</h1><nav><a href=\"/\">Home</a> <a href=\"/about\">About</a></nav></header>\n",
  "<main><ul>\n", $items, "</ul></main>\n<footer>Tavik benchmark page</footer>\n</body>\n</html>\n";
