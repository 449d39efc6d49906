<?php
// The same page as main.tavik and its layout.
function e($s) { return strtr($s, ['&' => '&amp;', '<' => '&lt;', '>' => '&gt;', '"' => '&#34;', "'" => '&#39;']); }
$title = e("Belge & <sayfa>");
$body = "<article>\n";
for ($i = 1; $i <= 5; $i++) {
  $body .= "<p>\n" . e("Paragraf $i: <b> & \"tirnak\"") . "\n</p>\n";
}
$body .= "</article>";
header("Content-Type: text/html; charset=utf-8");
echo "<!doctype html>\n<html lang=\"tr\">\n<head>\n<meta charset=\"utf-8\">\n",
  "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>", $title,
  "</title>\n<link rel=\"stylesheet\" href=\"/static/site.css\">\n",
  "<meta name=\"description\" content=\"Bir belge sayfasi\">\n</head>\n<body>\n",
  "<header><h1>", $title, "</h1><nav><a href=\"/\">Home</a> <a href=\"/about\">About</a></nav></header>\n",
  "<main>", $body, "</main>\n<footer>Tavik benchmark page</footer>\n</body>\n</html>\n";
