// The same routes as main.tavik, on Node's http module; CLUSTER=1 forks WORKERS workers.
const http = require('http');
const cluster = require('cluster');
const os = require('os');
const port = Number(process.env.PORT || 3000);
const esc = (s) => s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;')
  .replace(/"/g, '&#34;').replace(/'/g, '&#39;');
function page() {
  const title = 'Items';
  let items = '';
  for (let i = 1; i <= 20; i++) items += `<li id="item-${i}">` + esc(`Item <${i}> & "co" 'x'`) + '</li>\n';
  return '<!doctype html>\n<html lang="tr">\n<head>\n<meta charset="utf-8">\n<title>' + esc(title) +
    '</title>\n</head>\n<body>\n<h1>' + esc(title) + '</h1>\n<ul>\n' + items + '</ul>\n</body>\n</html>\n';
}
if (process.env.CLUSTER === '1' && cluster.isPrimary) {
  for (let i = 0; i < Number(process.env.WORKERS || os.cpus().length); i++) cluster.fork();
} else {
  http.createServer((req, res) => {
    if (req.url === '/const') {
      res.writeHead(200, {'Content-Type': 'text/html; charset=utf-8'});
      res.end('ok\n');
      return;
    }
    res.writeHead(200, {'Content-Type': 'text/html; charset=utf-8'});
    res.end(page());
  }).listen(port, '127.0.0.1');
}
