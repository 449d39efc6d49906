# The comparison programs, each in Tavikdil, PHP, Python and Lua, printing the same output.
# Sourced by compare.sh and alloc.sh: `write_programs DIR` writes them all into DIR.
# Peers are written as their own users write them: PHP appends with .=, Python and Lua build
# long text through a list and one join, since repeated concatenation is quadratic there.

# Names of the suite's programs, in the order the tables list them; start only prints a word,
# so its row is the floor that process start puts under every other row.
PROGRAMS=(start concat matrix loop loopfn methods fib words sort_nat template)
# Turns of the chained-append program in the growth table.
CONCAT_TURNS=(20000 100000 1000000)

# concat.* take their turn count from @N@.
write_concat() {
  local dir=$1 n=$2
  cat >"$dir/concat$n.tavik" <<SRC
package b
use out
\$a = []
\$s = ""
\$i = 0
while \$i < $n
    \$a.add(\$i)
    \$s = \$s + "x" + \$i
    \$i = \$i + 1
end while
out(\$s.length, \$a.length)
SRC
  cat >"$dir/concat$n.php" <<SRC
<?php
\$a = []; \$s = ""; \$i = 0;
while (\$i < $n) { \$a[] = \$i; \$s .= "x" . \$i; \$i = \$i + 1; }
echo strlen(\$s), " ", count(\$a), "\n";
SRC
  cat >"$dir/concat$n.py" <<SRC
a = []
parts = []
i = 0
while i < $n:
    a.append(i)
    parts.append("x" + str(i))
    i = i + 1
s = "".join(parts)
print(len(s), len(a))
SRC
  cat >"$dir/concat$n.lua" <<SRC
local a, parts, i = {}, {}, 0
while i < $n do a[#a + 1] = i; parts[#parts + 1] = "x" .. i; i = i + 1 end
local s = table.concat(parts)
print(#s .. " " .. #a)
SRC
}

# The word-count input: about 1 MB of words from a fixed vocabulary, one blank between words.
write_words() {
  awk 'BEGIN {
    split("alpha bravo charlie delta echo foxtrot golf hotel india juliet kilo lima mike " \
          "november oscar papa quebec romeo sierra tango uniform victor whiskey xray yankee " \
          "zulu amber basalt cedar dune ember fjord glade heron iris jasper kestrel lotus " \
          "marble nectar", v, " ")
    x = 12345; len = 0; n = 0
    while (len < 1048576) {
      x = (x * 69069 + 1) % 4294967296
      w = v[int(x / 65536) % 40 + 1]
      printf "%s%s", (n ? " " : ""), w
      len += length(w) + (n ? 1 : 0); n++
    }
  }' >"$1/words.txt"
}

write_programs() {
  local dir=$1
  local n
  for n in "${CONCAT_TURNS[@]}"; do write_concat "$dir" "$n"; done
  # The suite's row is the 100,000-turn case.
  for ext in tavik php py lua; do cp "$dir/concat100000.$ext" "$dir/concat.$ext"; done
  write_words "$dir"

  cat >"$dir/start.tavik" <<'SRC'
package b
use out
out("ok")
SRC
  echo '<?php echo "ok\n";' >"$dir/start.php"
  echo 'print("ok")' >"$dir/start.py"
  echo 'print("ok")' >"$dir/start.lua"

  cat >"$dir/matrix.tavik" <<'SRC'
package b
use out
$n = 200
$a = []
$b = []
$i = 0
while $i < $n
    $ra = []
    $rb = []
    $j = 0
    while $j < $n
        $ra.add($i + $j)
        $rb.add($i - $j)
        $j = $j + 1
    end while
    $a.add($ra)
    $b.add($rb)
    $i = $i + 1
end while
$c = []
$total = 0
$i = 0
while $i < $n
    $ai = $a[$i]
    $ci = []
    $j = 0
    while $j < $n
        $s = 0
        $k = 0
        while $k < $n
            $s = $s + $ai[$k] * $b[$k][$j]
            $k = $k + 1
        end while
        $ci.add($s)
        $total = $total + $s
        $j = $j + 1
    end while
    $c.add($ci)
    $i = $i + 1
end while
out($c[0][0], $c[199][199], $total)
SRC
  cat >"$dir/matrix.php" <<'SRC'
<?php
$n = 200; $a = []; $b = [];
for ($i = 0; $i < $n; $i++) {
    $ra = []; $rb = [];
    for ($j = 0; $j < $n; $j++) { $ra[] = $i + $j; $rb[] = $i - $j; }
    $a[] = $ra; $b[] = $rb;
}
$c = []; $total = 0;
for ($i = 0; $i < $n; $i++) {
    $ai = $a[$i]; $ci = [];
    for ($j = 0; $j < $n; $j++) {
        $s = 0;
        for ($k = 0; $k < $n; $k++) { $s = $s + $ai[$k] * $b[$k][$j]; }
        $ci[] = $s; $total = $total + $s;
    }
    $c[] = $ci;
}
echo $c[0][0], " ", $c[199][199], " ", $total, "\n";
SRC
  cat >"$dir/matrix.py" <<'SRC'
n = 200
a = [[i + j for j in range(n)] for i in range(n)]
b = [[i - j for j in range(n)] for i in range(n)]
c = []
total = 0
for i in range(n):
    ai = a[i]
    ci = []
    for j in range(n):
        s = 0
        for k in range(n):
            s = s + ai[k] * b[k][j]
        ci.append(s)
        total = total + s
    c.append(ci)
print(c[0][0], c[199][199], total)
SRC
  cat >"$dir/matrix.lua" <<'SRC'
local n = 200
local a, b = {}, {}
for i = 0, n - 1 do
  local ra, rb = {}, {}
  for j = 0, n - 1 do ra[j + 1] = i + j; rb[j + 1] = i - j end
  a[i + 1], b[i + 1] = ra, rb
end
local c, total = {}, 0
for i = 1, n do
  local ai, ci = a[i], {}
  for j = 1, n do
    local s = 0
    for k = 1, n do s = s + ai[k] * b[k][j] end
    ci[j] = s
    total = total + s
  end
  c[i] = ci
end
print(c[1][1] .. " " .. c[200][200] .. " " .. total)
SRC

  cat >"$dir/loop.tavik" <<'SRC'
package b
use out
$sum = 0
$i = 0
while $i < 1000000
    $sum = $sum + $i
    $i = $i + 1
end while
out($sum)
SRC
  cat >"$dir/loop.php" <<'SRC'
<?php
$sum = 0; $i = 0;
while ($i < 1000000) { $sum = $sum + $i; $i = $i + 1; }
echo $sum, "\n";
SRC
  cat >"$dir/loop.py" <<'SRC'
s = 0
i = 0
while i < 1000000:
    s = s + i
    i = i + 1
print(s)
SRC
  cat >"$dir/loop.lua" <<'SRC'
local sum, i = 0, 0
while i < 1000000 do sum = sum + i; i = i + 1 end
print(sum)
SRC

  cat >"$dir/loopfn.tavik" <<'SRC'
package b
use out
func total($n)
    $sum = 0
    $i = 0
    while $i < $n
        $sum = $sum + $i
        $i = $i + 1
    end while
    return $sum
end func
out(total(1000000))
SRC
  cat >"$dir/loopfn.php" <<'SRC'
<?php
function total($n) { $sum = 0; $i = 0; while ($i < $n) { $sum = $sum + $i; $i = $i + 1; } return $sum; }
echo total(1000000), "\n";
SRC
  cat >"$dir/loopfn.py" <<'SRC'
def total(n):
    s = 0
    i = 0
    while i < n:
        s = s + i
        i = i + 1
    return s
print(total(1000000))
SRC
  cat >"$dir/loopfn.lua" <<'SRC'
local function total(n)
  local sum, i = 0, 0
  while i < n do sum = sum + i; i = i + 1 end
  return sum
end
print(total(1000000))
SRC

  cat >"$dir/methods.tavik" <<'SRC'
package b
use out
dynamic class Counter
    $n as int64 = 0
    $step as int64 = 2
    func add($k)
        self.n = self.n + $k * self.step
        return self
    end func
end class
$c = new Counter()
$i = 0
while $i < 100000
    $c.add($i)
    $i = $i + 1
end while
out($c.n)
SRC
  cat >"$dir/methods.php" <<'SRC'
<?php
class Counter {
    public $n = 0; public $step = 2;
    function add($k) { $this->n = $this->n + $k * $this->step; return $this; }
}
$c = new Counter(); $i = 0;
while ($i < 100000) { $c->add($i); $i = $i + 1; }
echo $c->n, "\n";
SRC
  cat >"$dir/methods.py" <<'SRC'
class Counter:
    def __init__(self):
        self.n = 0
        self.step = 2
    def add(self, k):
        self.n = self.n + k * self.step
        return self
c = Counter()
i = 0
while i < 100000:
    c.add(i)
    i = i + 1
print(c.n)
SRC
  cat >"$dir/methods.lua" <<'SRC'
local Counter = {}
Counter.__index = Counter
function Counter.new() return setmetatable({n = 0, step = 2}, Counter) end
function Counter:add(k) self.n = self.n + k * self.step return self end
local c, i = Counter.new(), 0
while i < 100000 do c:add(i); i = i + 1 end
print(c.n)
SRC

  cat >"$dir/fib.tavik" <<'SRC'
package b
use out
func fib($n)
    if $n < 2 then
        return $n
    end if
    return fib($n - 1) + fib($n - 2)
end func
out(fib(30))
SRC
  cat >"$dir/fib.php" <<'SRC'
<?php
function fib($n) { if ($n < 2) { return $n; } return fib($n - 1) + fib($n - 2); }
echo fib(30), "\n";
SRC
  cat >"$dir/fib.py" <<'SRC'
def fib(n):
    if n < 2:
        return n
    return fib(n - 1) + fib(n - 2)
print(fib(30))
SRC
  cat >"$dir/fib.lua" <<'SRC'
local function fib(n) if n < 2 then return n end return fib(n - 1) + fib(n - 2) end
print(fib(30))
SRC

  cat >"$dir/words.tavik" <<'SRC'
package b
use out, fs
$counts = {}
for $w in fs.read("words.txt").split(" ")
    if $counts.has($w) then
        $counts[$w] = $counts[$w] + 1
    else
        $counts[$w] = 1
    end if
end for
for $k in $counts.keys.sort()
    out($k, $counts[$k])
end for
SRC
  cat >"$dir/words.php" <<'SRC'
<?php
$counts = [];
foreach (explode(" ", file_get_contents("words.txt")) as $w) {
    if (isset($counts[$w])) { $counts[$w] = $counts[$w] + 1; } else { $counts[$w] = 1; }
}
ksort($counts, SORT_STRING);
foreach ($counts as $k => $v) { echo $k, " ", $v, "\n"; }
SRC
  cat >"$dir/words.py" <<'SRC'
with open("words.txt") as f:
    text = f.read()
counts = {}
for w in text.split(" "):
    if w in counts:
        counts[w] = counts[w] + 1
    else:
        counts[w] = 1
for k in sorted(counts):
    print(k, counts[k])
SRC
  cat >"$dir/words.lua" <<'SRC'
local f = assert(io.open("words.txt", "rb"))
local text = f:read("a")
f:close()
local counts = {}
for w in text:gmatch("[^ ]+") do counts[w] = (counts[w] or 0) + 1 end
local keys = {}
for k in pairs(counts) do keys[#keys + 1] = k end
table.sort(keys)
for _, k in ipairs(keys) do print(k .. " " .. counts[k]) end
SRC

  # sort_nat: 200,000 numbers and 200,000 texts, each array sorted in its natural order.
  cat >"$dir/sort_nat.tavik" <<'SRC'
package b
use out
$a = []
$t = []
$x = 12345
$i = 0
while $i < 200000
    $x = ($x * 1103515245 + 12345) % 2147483648
    $a.add($x % 1000000)
    $t.add("k" + ($x % 100000))
    $i = $i + 1
end while
$s = $a.sort()
$u = $t.sort()
out($s[0], $s[100000], $s[199999], $u[0], $u[100000], $u[199999])
SRC
  cat >"$dir/sort_nat.php" <<'SRC'
<?php
$a = []; $t = []; $x = 12345;
for ($i = 0; $i < 200000; $i++) {
  $x = ($x * 1103515245 + 12345) % 2147483648;
  $a[] = $x % 1000000;
  $t[] = "k" . ($x % 100000);
}
sort($a); sort($t, SORT_STRING);
echo $a[0], " ", $a[100000], " ", $a[199999], " ", $t[0], " ", $t[100000], " ", $t[199999], "\n";
SRC
  cat >"$dir/sort_nat.py" <<'SRC'
a, t, x = [], [], 12345
for i in range(200000):
    x = (x * 1103515245 + 12345) % 2147483648
    a.append(x % 1000000)
    t.append("k" + str(x % 100000))
s, u = sorted(a), sorted(t)
print(s[0], s[100000], s[199999], u[0], u[100000], u[199999])
SRC
  cat >"$dir/sort_nat.lua" <<'SRC'
local a, t, x = {}, {}, 12345
for i = 1, 200000 do
  x = (x * 1103515245 + 12345) % 2147483648
  a[i] = x % 1000000
  t[i] = "k" .. (x % 100000)
end
table.sort(a); table.sort(t)
print(a[1] .. " " .. a[100001] .. " " .. a[200000] .. " " .. t[1] .. " " .. t[100001] .. " " .. t[200000])
SRC

  cat >"$dir/template.tavik" <<'SRC'
package b
use out, json
$rows = []
$i = 0
while $i < 100000
    $rows.add({id: $i, name: "n" + ($i * 7919) % 100003, score: ($i * 37) % 1000})
    $i = $i + 1
end while
$sorted = $rows.sort(func($x, $y)
    if $x.score != $y.score then
        return $x.score < $y.score
    end if
    return $x.id < $y.id
end func)
$html = `<table>`
for $r in $sorted
    $html = $html + `<tr><td>`$r.id`</td><td>`$r.name`</td><td>`$r.score`</td></tr>`
end for
$html = $html + `</table>`
$names = []
for $r in $rows
    $names.add($r.name)
end for
$names = $names.sort()
$text = json.encode($sorted)
$back = json.decode($text)
$same = "differ"
if json.encode($back) == $text then
    $same = "same"
end if
out($html.length, $text.length, $back.length, $back[0].id, $back[99999].name, $names[0], $names[99999], $same)
SRC
  cat >"$dir/template.php" <<'SRC'
<?php
$rows = [];
for ($i = 0; $i < 100000; $i++) {
    $rows[] = ["id" => $i, "name" => "n" . ($i * 7919) % 100003, "score" => ($i * 37) % 1000];
}
$sorted = $rows;
usort($sorted, fn($x, $y) => ($x["score"] <=> $y["score"]) ?: ($x["id"] <=> $y["id"]));
$h = fn($v) => htmlspecialchars((string)$v, ENT_QUOTES);
$html = "<table>";
foreach ($sorted as $r) {
    $html .= "<tr><td>" . $h($r["id"]) . "</td><td>" . $h($r["name"]) . "</td><td>" . $h($r["score"]) . "</td></tr>";
}
$html .= "</table>";
$names = array_column($rows, "name");
sort($names, SORT_STRING);
$text = json_encode($sorted);
$back = json_decode($text, true);
$same = json_encode($back) === $text ? "same" : "differ";
echo strlen($html), " ", strlen($text), " ", count($back), " ", $back[0]["id"], " ", $back[99999]["name"], " ", $names[0], " ", $names[99999], " ", $same, "\n";
SRC
  cat >"$dir/template.py" <<'SRC'
import html
import json
rows = [{"id": i, "name": "n" + str((i * 7919) % 100003), "score": (i * 37) % 1000} for i in range(100000)]
srt = sorted(rows, key=lambda r: (r["score"], r["id"]))
esc = html.escape
parts = ["<table>"]
for r in srt:
    parts.append("<tr><td>" + esc(str(r["id"])) + "</td><td>" + esc(r["name"]) + "</td><td>" + esc(str(r["score"])) + "</td></tr>")
parts.append("</table>")
page = "".join(parts)
names = sorted(r["name"] for r in rows)
text = json.dumps(srt, separators=(",", ":"))
back = json.loads(text)
same = "same" if json.dumps(back, separators=(",", ":")) == text else "differ"
print(len(page), len(text), len(back), back[0]["id"], back[99999]["name"], names[0], names[99999], same)
SRC
  cat >"$dir/template.lua" <<'SRC'
-- Lua has no JSON in its standard library: a small encoder and decoder for this data.
local escapes = {["<"] = "&lt;", [">"] = "&gt;", ["&"] = "&amp;", ['"'] = "&#34;", ["'"] = "&#39;"}
local function esc(v) return (tostring(v):gsub("[<>&\"']", escapes)) end

local function encode(v, out)
  local t = type(v)
  if t == "table" then
    if v[1] ~= nil or next(v) == nil then
      out[#out + 1] = "["
      for i, x in ipairs(v) do
        if i > 1 then out[#out + 1] = "," end
        encode(x, out)
      end
      out[#out + 1] = "]"
    else
      local keys = {}
      for k in pairs(v) do keys[#keys + 1] = k end
      table.sort(keys)
      out[#out + 1] = "{"
      for i, k in ipairs(keys) do
        if i > 1 then out[#out + 1] = "," end
        out[#out + 1] = '"' .. k .. '":'
        encode(v[k], out)
      end
      out[#out + 1] = "}"
    end
  elseif t == "string" then
    out[#out + 1] = '"' .. v:gsub('[%c"\\]', function(c) return string.format("\\u%04x", c:byte()) end) .. '"'
  else
    out[#out + 1] = tostring(v)
  end
end
local function to_json(v) local out = {} encode(v, out) return table.concat(out) end

local function decode(s)
  local pos = 1
  local value
  local function skip() pos = s:find("[^ \t\r\n]", pos) or #s + 1 end
  value = function()
    skip()
    local c = s:sub(pos, pos)
    if c == "{" then
      local o = {}
      pos = pos + 1; skip()
      if s:sub(pos, pos) == "}" then pos = pos + 1 return o end
      while true do
        local k = value(); skip()
        pos = pos + 1
        o[k] = value(); skip()
        local d = s:sub(pos, pos); pos = pos + 1
        if d == "}" then return o end
      end
    elseif c == "[" then
      local a = {}
      pos = pos + 1; skip()
      if s:sub(pos, pos) == "]" then pos = pos + 1 return a end
      while true do
        a[#a + 1] = value(); skip()
        local d = s:sub(pos, pos); pos = pos + 1
        if d == "]" then return a end
      end
    elseif c == '"' then
      local e = s:find('"', pos + 1, true)
      local str = s:sub(pos + 1, e - 1)
      pos = e + 1
      return str
    else
      local e = s:find("[,%]}%s]", pos) or #s + 1
      local num = math.tointeger(tonumber(s:sub(pos, e - 1))) or tonumber(s:sub(pos, e - 1))
      pos = e
      return num
    end
  end
  return value()
end

local rows = {}
for i = 0, 99999 do
  rows[#rows + 1] = {id = i, name = "n" .. (i * 7919) % 100003, score = (i * 37) % 1000}
end
local sorted = table.move(rows, 1, #rows, 1, {})
table.sort(sorted, function(x, y)
  if x.score ~= y.score then return x.score < y.score end
  return x.id < y.id
end)
local parts = {"<table>"}
for _, r in ipairs(sorted) do
  parts[#parts + 1] = "<tr><td>" .. esc(r.id) .. "</td><td>" .. esc(r.name) .. "</td><td>" .. esc(r.score) .. "</td></tr>"
end
parts[#parts + 1] = "</table>"
local page = table.concat(parts)
local names = {}
for i, r in ipairs(rows) do names[i] = r.name end
table.sort(names)
local text = to_json(sorted)
local back = decode(text)
local same = to_json(back) == text and "same" or "differ"
print(#page .. " " .. #text .. " " .. #back .. " " .. back[1].id .. " " .. back[100000].name .. " " ..
      names[1] .. " " .. names[100000] .. " " .. same)
SRC
}
